/*
 * Checks the path a page's message takes into the shell and the rules around it. Transport cases
 * mostly pass raw text through send(), which runs deliver() with a fixed key, a recording
 * Responder and an echoing handler, then read the Outcome for the reply and for which callbacks
 * ran. Others call the parts directly: encode_reply and message_id for answers, the navigation
 * functions for where a window may go, and the run key functions for the key that messages must
 * carry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell.hpp"

using namespace orvane::shell;

namespace {

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";

// Satisfies the Windows& that deliver() takes while finding no window under any label, so these
// cases need no real one.
class NoWindows : public Windows {
public:
    Window* find(std::string_view) override { return nullptr; }
    std::vector<std::string> labels() const override { return {}; }
};

// The defaults mean that nothing happened. Since ok is false both for a refusal and for no reply
// at all, replied has to be checked to tell the two apart.
struct Outcome {
    bool replied = false;
    bool ok = false;
    Json value;
    int handler_calls = 0;
    int ready_calls = 0;
};

// Sends one raw transport message through the shell's delivery, with a
// handler that knows only "echo".
Outcome send(std::string_view text) {
    Outcome out;
    NoWindows windows;
    // The callbacks write into the local Outcome by reference and nothing here waits, so a test
    // sees what deliver() caused before it returned.
    Responder responder([&](bool ok, const Json& value) {
        out.replied = true;
        out.ok = ok;
        out.value = value;
    });
    CallHandler handler = [&](Call& call, Windows&) {
        // Counted before the name is looked at, so handler_calls shows whether dispatch was
        // reached even for a name that is then turned down.
        ++out.handler_calls;
        if (call.name != "echo") return false;
        // Sending the arguments back as the value lets a test see them as the handler received
        // them, after parsing and any replacement.
        call.responder.resolve(call.args);
        return true;
    };
    deliver(text, kKey, "main", std::move(responder), handler, windows,
            [&] { ++out.ready_calls; });
    return out;
}

// The body is the remaining members without their braces: "ready":true becomes
// {"key":"0011...","ready":true}. The key comes first.
std::string with_key(std::string body) {
    return R"({"key":")" + std::string(kKey) + "\"," + body + "}";
}

}  // namespace

TEST(BridgeTransport, RefusesEveryMessageWithoutThisRunsKeyBeforeDispatch) {
    // As long as the real key, so a check of length alone would let it through. The shortened key
    // and the key with an x added below catch a comparison that stops at the shorter of the two.
    const std::string wrong_key(kKey.size(), '0');
    const std::string messages[] = {
        R"({"cmd":"echo","args":{}})",
        R"({"key":")" + wrong_key + R"(","cmd":"echo","args":{}})",
        R"({"key":"00112233","cmd":"echo","args":{}})",
        R"({"key":null,"cmd":"echo"})",
        R"({"key":")" + std::string(kKey) + R"(x","ready":true})",
        "not json",
        R"(["echo"])",
        "",
    };
    for (const std::string& m : messages) {
        SCOPED_TRACE(m);
        const Outcome out = send(m);
        EXPECT_EQ(out.handler_calls, 0);
        EXPECT_EQ(out.ready_calls, 0);
        EXPECT_TRUE(out.replied);
        EXPECT_FALSE(out.ok);
    }
    EXPECT_EQ(send(R"({"cmd":"echo"})").value, "refused: the message does not carry this run's key");
}

TEST(BridgeTransport, HandsKeyedCallsToTheHandlerAndRejectsUnknownNames) {
    Outcome out = send(with_key(R"("cmd":"echo","args":{"a":[1,2]})"));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.value, Json::parse(R"({"a":[1,2]})"));

    // A null for the arguments reaches the handler as an empty object, so a handler need not treat
    // null as a case of its own.
    out = send(with_key(R"("cmd":"echo","args":null)"));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.value, Json::object());

    out = send(with_key(R"("cmd":"x","args":{})"));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.value, "Command x not found");

    // The name is checked before the arguments' shape.
    out = send(with_key(R"("cmd":"x","args":[1])"));
    EXPECT_EQ(out.value, "Command x not found");

    // A ready message is answered with success by its own callback and is not passed on as a call.
    out = send(with_key(R"("ready":true)"));
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.ready_calls, 1);
    EXPECT_EQ(out.handler_calls, 0);
}

TEST(BridgeTransport, ReportsTheDocumentsLeaveToCloseOnlyWithTheKey) {
    NoWindows windows;
    int closed = 0;
    // The handler and the ready callback are left empty, so the count can rise only through the
    // last callback. It must stay at 1 after the message without the key.
    const auto deliver_closed = [&](const std::string& text) {
        bool ok = false;
        deliver(text, kKey, "main", Responder([&](bool o, const Json&) { ok = o; }), {}, windows,
                {}, [&] { ++closed; });
        return ok;
    };
    EXPECT_TRUE(deliver_closed(with_key(R"("closed":true)")));
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(deliver_closed(R"({"closed":true})"));
    EXPECT_EQ(closed, 1);
}

TEST(BridgeTransport, RefusesOversizedAndDeeplyNestedMessagesBeforeParsingThem) {
    // The lists sit inside two objects, the message and its args, so nested(28) is 30 levels deep
    // and must pass, while nested(100000) must not.
    const auto nested = [](int levels) {
        return with_key(R"("cmd":"echo","args":{"a":)" + std::string(levels, '[') +
                        std::string(levels, ']') + "}");
    };
    // Brackets inside strings are text, not nesting.
    const Outcome flat = send(with_key(R"("cmd":"echo","args":{"a":")" +
                                       std::string(100000, '[') + "\"}"));
    EXPECT_TRUE(flat.ok);
    EXPECT_TRUE(send(nested(28)).ok);

    const std::pair<std::string, std::string> refused[] = {
        // Deep enough to exhaust the main thread's stack if it were copied.
        {nested(100000), "refused: the message is nested deeper than any call needs"},
        // Without the key, yet refused for its size rather than parsed first.
        {R"({"cmd":"echo","args":{"a":")" + std::string(2 << 20, 'x') + "\"}}",
         "refused: the message is larger than any call needs"},
    };
    for (const auto& [message, reason] : refused) {
        const Outcome out = send(message);
        EXPECT_EQ(out.handler_calls, 0);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.value, reason);
    }
}

TEST(BridgeTransport, ReplacesUnpairedSurrogatesInsteadOfRefusingTheMessage) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {R"(\ud800)", fffd},
        {R"(a\udfffb)", "a" + fffd + "b"},
        {R"(\ud800\ud800\udc00)", fffd + "\xF0\x90\x80\x80"},
        {R"(\udbff\u0041)", fffd + "A"},
        {R"(\\ud800)", R"(\ud800)"},  // an escaped backslash, then plain text
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [escaped, text] : cases) {
        SCOPED_TRACE(escaped);
        const Outcome out = send(with_key(R"("cmd":"echo","args":{"model":")" + escaped + "\"}"));
        // Stops on a refusal, whose value is a message string and has no "model" to look up.
        ASSERT_TRUE(out.ok) << out.value;
        EXPECT_EQ(out.value["model"], text);
    }
    // In the name too: the call reaches the handler, which does not know it.
    EXPECT_EQ(send(with_key(R"("cmd":"echo\udc00","args":{})")).value,
              "Command echo" + fffd + " not found");
}

TEST(BridgeTransport, DroppedResponderStillReplies) {
    // Starts as true so that the false checked below has to come from the responder's destructor,
    // which answers a call nobody resolved.
    bool ok = true;
    Json value;
    { Responder r([&](bool o, const Json& v) { ok = o, value = v; }); }
    EXPECT_FALSE(ok);
    EXPECT_TRUE(value.is_string());
}

namespace {
struct Sample {
    std::string name;
    double size_gb;
    double ratio;
    double missing;
};
// Json(s) finds this by argument-dependent lookup. The order of the pairs is the order the reply
// text must show.
void to_json(Json& j, const Sample& s) {
    j = Json{{"name", s.name}, {"size_gb", s.size_gb}, {"ratio", s.ratio}, {"missing", s.missing}};
}
}  // namespace

TEST(BridgeTransport, SerialisesRepliesInMemberOrderWithNullForNonFiniteNumbers) {
    // The byte FF is not UTF-8 and must come out as U+FFFD, 16.0 must keep its decimal point, and
    // NaN, which JSON cannot write, must become null.
    const Sample s{"m\xff", 16.0, 0.25, std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(encode_reply(true, Json(s)),
              R"({"ok":true,"value":{"name":"m)"
              "\xEF\xBF\xBD"
              R"(","size_gb":16.0,"ratio":0.25,"missing":null}})");
    EXPECT_EQ(encode_reply(true, Json(std::numeric_limits<double>::infinity())),
              R"({"ok":true,"value":null})");
    EXPECT_EQ(encode_reply(true, Json(nullptr)), R"({"ok":true,"value":null})");
    EXPECT_EQ(encode_reply(false, Json("no \"engine\"")),
              R"({"ok":false,"value":"no \"engine\""})");
}

TEST(BridgeTransport, RepliesCarryBackOnlyAnIdThatAScriptCountsWithExactly) {
    const std::string keyed = R"({"key":")" + std::string(kKey) + R"(","id":5,)";
    // The id is read from the opening text alone, so a message cut short after it still yields 5.
    // A null means no usable id. The upper bound is 2^53, 9007199254740992: one more has no exact
    // double, so a script could confuse it with its neighbour.
    const std::pair<std::string, Json> cases[] = {
        // As the bridge script writes them, whatever follows: the refusal of
        // a message too large, too deep or with unpaired surrogates still
        // finds its caller.
        {keyed + R"("cmd":"echo","args":{"model":"\ud800"}})", 5},
        {keyed + R"("cmd":"echo","args":{"a":")" + std::string(2 << 20, 'x') + "\"}}", 5},
        {keyed + R"("cmd":"echo","args":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 5},
        {keyed + R"("cmd":"echo",)", 5},
        {R"({ "key" : "a\"b" , "n" : null, "id" : 12 })", 12},
        {R"({"id":7,"cmd":"x"})", 7},
        // Only among the members the message opens with.
        {R"({"args":{},"id":7})", nullptr},
        {R"({"key":")" + std::string(300, 'k') + R"(","id":7})", nullptr},
        {R"({"id":07})", nullptr},
        {R"({"id":7e0})", nullptr},
        {R"({"id":0})", 0},
        {R"({"id":9007199254740992})", 9007199254740992ull},
        {R"({"id":9007199254740993})", nullptr},
        {R"({"id":-1})", nullptr},
        {R"({"id":1.5})", nullptr},
        {R"({"id":"7"})", nullptr},
        {R"({"cmd":"x"})", nullptr},
        {"[7]", nullptr},
        {"not json", nullptr},
    };
    for (const auto& [text, id] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(message_id(text), id);
    }
    EXPECT_EQ(encode_reply(false, "no", 7), R"({"id":7,"ok":false,"value":"no"})");
}

TEST(Navigation, LoadsOnlyTheAppOrigin) {
    const std::string origin = "orvane://localhost";
    const std::pair<std::string, Navigation> cases[] = {
        {"orvane://localhost/index.html", Navigation::allow},
        {"orvane://localhost", Navigation::allow},
        {"orvane://localhost/?q=1#top", Navigation::allow},
        {"about:blank", Navigation::refuse},
        {"orvane://localhost.example.com/", Navigation::refuse},
        {"orvane://localhost:8080/", Navigation::refuse},
        {"orvane://other/", Navigation::refuse},
        {"about:srcdoc", Navigation::refuse},
        {"file:///etc/passwd", Navigation::refuse},
        {"javascript:alert(1)", Navigation::refuse},
        {"data:text/html,hi", Navigation::refuse},
        {"ftp://example.com/", Navigation::refuse},
        {"http://127.0.0.1:8080/", Navigation::open_externally},
        {"HTTPS://example.com/", Navigation::open_externally},
        {"mailto:someone@example.com", Navigation::open_externally},
        {"tel:+123", Navigation::open_externally},
    };
    for (const auto& [url, verdict] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(judge_navigation(url, origin), verdict);
    }
}

TEST(Navigation, ALinkOrFormThatWouldLoadAPageOfTheAppIsRefusedUnlessItStaysInTheDocument) {
    const std::string app = "orvane://localhost";
    const std::string here = app + "/";
    constexpr auto link = NavigationCause::link_or_form;
    constexpr auto other = NavigationCause::other;
    // The same address gets a different verdict by cause: the app's root is refused from a link,
    // because following it would load the page again, but allowed for other causes. A link to
    // #notes only moves within the document.
    const struct {
        std::string url;
        NavigationCause cause;
        Navigation verdict;
    } cases[] = {
        {here + "docs/guide.md", link, Navigation::refuse},
        {here, link, Navigation::refuse},
        {here + "submitted?q=1", link, Navigation::refuse},
        {here + "#notes", link, Navigation::allow},
        {"https://example.com/", link, Navigation::open_externally},
        {"about:blank", link, Navigation::refuse},
        // The shell's own loads, a reload, history and scripts keep the plain rule.
        {here, other, Navigation::allow},
        {here + "models", other, Navigation::allow},
        {"https://example.com/", other, Navigation::open_externally},
        {"about:blank", other, Navigation::refuse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(judge_window_navigation(c.url, here, app, c.cause), c.verdict);
    }
}

TEST(Navigation, OnlyAFragmentChangeStaysInTheDocument) {
    // The part before # must match and the target must have a #, even an empty one. An identical
    // address without a fragment counts as a load, and an equal fragment does not make up for a
    // different path.
    const std::string here = "orvane://localhost/";
    EXPECT_TRUE(stays_in_document(here, here + "#notes"));
    EXPECT_TRUE(stays_in_document(here + "#a", here + "#b"));
    EXPECT_TRUE(stays_in_document(here + "#a", here + "#"));
    EXPECT_FALSE(stays_in_document(here, here));
    EXPECT_FALSE(stays_in_document(here, here + "docs/guide.md"));
    EXPECT_FALSE(stays_in_document(here, here + "?q=1#a"));
    EXPECT_FALSE(stays_in_document(here + "#a", "orvane://localhost/index.html#a"));
}

TEST(RunKey, Is128RandomBitsAsHex) {
    const auto a = make_run_key();
    const auto b = make_run_key();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value().size(), 32u);
    EXPECT_EQ(a.value().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a.value(), b.value());

    const std::string script = bridge_script(a.value(), "orvane");
    EXPECT_NE(script.find(a.value()), std::string::npos);
    EXPECT_EQ(script.find('@'), std::string::npos);
}

TEST(RunKey, WritesEachByteAsTwoDigitsHighNibbleFirst) {
    // The byte 0f must give "0f" and not "f", or the text would fall short of 32 digits. The byte
    // a5 shows the nibble order, since swapping them would give "5a".
    const unsigned char bits[16] = {0x00, 0x0f, 0xa5, 0xff, 0x10, 0x01, 0x7e, 0x80,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09};
    EXPECT_EQ(run_key_text(bits), "000fa5ff10017e800000000000000009");
}
