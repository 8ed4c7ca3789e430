/*
 * Drives command tables through dispatch, with windows replaced by fakes that log what was asked
 * of them. call() builds a shell::Call, hands it to dispatch and waits on a future that the
 * responder fills, so a test sees whether the name was known, whether the command succeeded and
 * the JSON it answered. Small sample tables make argument checks and the limit on background calls
 * observable; the other tests use the real table(). The counters and the future the sample bodies
 * use are shared by the whole file, so a test that reads them sets them first.
 */
#include "commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "opener.hpp"
#include "support/system_fixtures.hpp"

using namespace orvane;
using namespace orvane::commands;

namespace {

// Keeps a log of the actions asked of it, in order, and a visible flag that show and hide change,
// so a later is_visible sees their effect. Asking for the label or the visibility leaves nothing
// in the log, which lets tests compare the whole log with the actions they expect.
class FakeWindow : public shell::Window {
public:
    explicit FakeWindow(std::string label, bool visible) : label_(std::move(label)), visible_(visible) {}
    const std::string& label() const override { return label_; }
    Result<bool> is_visible() const override { return visible_; }
    // The comma operators run left to right: log, set the flag, then return the last operand.
    Result<Unit> show() override { return record("show"), visible_ = true, success(); }
    Result<Unit> hide() override { return record("hide"), visible_ = false, success(); }
    Result<Unit> focus() override { return record("focus"), success(); }
    Result<Unit> set_icon(const shell::Icon&) override { return record("set_icon"), success(); }
    Result<Unit> request_attention() override { return record("request_attention"), success(); }
    // A user who picks `answer` in the dialog (nothing: who cancels).
    Result<std::optional<std::string>> choose_file(const shell::FileDialog& dialog) override {
        // The suggested name goes into the log, so a test can tell what the dialog offered and not
        // just that it opened.
        record("choose_file " + dialog.suggested_name);
        return answer;
    }
    std::vector<std::string> calls;
    // Empty until a test sets it, so a new window acts like a user who cancels.
    std::optional<std::string> answer;

private:
    void record(std::string what) { calls.push_back(std::move(what)); }
    std::string label_;
    bool visible_;
};

// Owns its windows by value. A pointer from find, or a reference into the vector, is good only
// until the vector grows or that window is removed, so add the windows before keeping one. If two
// share a label, find returns the first; with no match it returns null.
class FakeWindows : public shell::Windows {
public:
    shell::Window* find(std::string_view label) override {
        for (auto& w : windows)
            if (w.label() == label) return &w;
        return nullptr;
    }
    std::vector<std::string> labels() const override {
        std::vector<std::string> out;
        for (const auto& w : windows) out.push_back(w.label());
        return out;
    }
    std::vector<FakeWindow> windows;
};

// What one call led to. known is the result of dispatch, and replied is what the responder reports
// right after dispatch returns. ok and value keep their defaults when the name is unknown or no
// reply came in time.
struct Outcome {
    bool known = false;
    bool replied = false;
    bool ok = false;
    Json value;
};

// Waits for the reply of a command that runs on a thread of its own.
Outcome call(std::span<const Command> commands, std::string name, Json args,
             shell::Windows& windows) {
    Outcome out;
    // Shared with the responder's lambda, so the promise still exists if a reply comes after the
    // wait below has given up. A second reply would make set_value throw std::future_error.
    auto reply = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto answer = reply->get_future();
    shell::Call c{std::move(name), std::move(args), "main",
                  shell::Responder([reply](bool ok, const Json& v) { reply->set_value({ok, v}); })};
    out.known = dispatch(commands, c, windows);
    // Read before the wait, so it shows the state at the moment dispatch returned.
    out.replied = c.responder.replied();
    // An unknown name gets no reply from dispatch, and waiting for one would use up the full 30
    // seconds.
    if (!out.known) return out;
    // The limit turns a lost reply into a test failure instead of a hang.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no reply";
        return out;
    }
    std::tie(out.ok, out.value) = answer.get();
    return out;
}

// Counts how often a body in sample_table was entered, so a test can show that a refused call
// stopped before it. The row "fails" does not count.
int body_runs = 0;

// Rows shaped like the host's: one required and one optional string.
const std::vector<Command>& sample_table() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // good.
    static const std::vector<Command> rows = {
        {"pull_model", {required_string("model")},
         [](const Args& a, Env&) {
             ++body_runs;
             return reply(Json("pulling " + a.string("model")));
         }},
        {"spawn_orvane_server", {optional_string("model")},
         [](const Args& a, Env&) {
             ++body_runs;
             // The fallback appears in the reply, which lets a test tell an absent model from a
             // given one.
             return reply(Json(a.optional("model").value_or("gemma-2b")));
         }},
        {"fails", {}, [](const Args&, Env&) -> Reply { return Error{"engine not found: orvane"}; }},
        {"sized",
         {optional_integer("ctx_size", 256, 1 << 20), optional_integer("threads", 1, 1024)},
         [](const Args& a, Env&) {
             ++body_runs;
             // An absent integer becomes JSON null, so one array shows both arguments: {"threads":
             // 1} gives [null, 1].
             const auto json = [](std::optional<std::int64_t> v) { return v ? Json(*v) : Json(); };
             return reply(Json::array({json(a.integer("ctx_size")), json(a.integer("threads"))}));
         }},
    };
    return rows;
}

}  // namespace

// Names match exactly, case included, and so do keys: "Model" does not satisfy "model". The name
// is looked up before the arguments are checked, which is why an unknown name with an array for
// arguments is still just unknown. For a required string, null is a wrong type and not a missing
// key.
TEST(Dispatch, RejectsBeforeTheBodyRuns) {
    FakeWindows windows;
    struct Case {
        std::string name;
        Json args;
        std::string text;  // empty: the name is not recognised
    };
    const Case cases[] = {
        {"pull_modelx", Json::object(), ""},
        {"Pull_Model", {{"model", "gemma-2b"}}, ""},
        {"PULL_MODEL", {{"model", "gemma-2b"}}, ""},
        {"", Json::object(), ""},
        {"pull_modelx", Json::array({1}), ""},
        {"pull_model", Json::array({"gemma-2b"}),
         "invalid args for command `pull_model`: the arguments must be an object"},
        {"spawn_orvane_server", "gemma-2b",
         "invalid args for command `spawn_orvane_server`: the arguments must be an object"},
        {"pull_model", Json::object(), "command pull_model missing required key model"},
        {"pull_model", {{"Model", "x"}}, "command pull_model missing required key model"},
        {"pull_model", {{"model", 5}},
         "invalid args `model` for command `pull_model`: invalid type: integer `5`, expected a "
         "string"},
        {"pull_model", {{"model", 1.5}},
         "invalid args `model` for command `pull_model`: invalid type: floating point `1.5`, "
         "expected a string"},
        {"pull_model", {{"model", true}},
         "invalid args `model` for command `pull_model`: invalid type: boolean `true`, expected a "
         "string"},
        {"pull_model", {{"model", nullptr}},
         "invalid args `model` for command `pull_model`: invalid type: null, expected a string"},
        {"pull_model", {{"model", Json::array({"a"})}},
         "invalid args `model` for command `pull_model`: invalid type: sequence, expected a "
         "string"},
        {"spawn_orvane_server", {{"model", Json::object()}},
         "invalid args `model` for command `spawn_orvane_server`: invalid type: map, expected a "
         "string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args.dump());
        // Set back for each case, so a body that ran by mistake is blamed on the case that caused
        // it.
        body_runs = 0;
        const Outcome out = call(sample_table(), c.name, c.args, windows);
        EXPECT_EQ(body_runs, 0);
        if (c.text.empty()) {
            EXPECT_FALSE(out.known);
            EXPECT_FALSE(out.replied);  // the shell answers "Command ... not found"
        } else {
            EXPECT_TRUE(out.known);
            EXPECT_FALSE(out.ok);
            EXPECT_EQ(out.value, c.text);
        }
    }
}

TEST(Dispatch, RunsTheBodyWithDeclaredArgumentsAndRepliesOnce) {
    FakeWindows windows;
    // A key the row does not declare, here "extra", is ignored and not refused.
    EXPECT_EQ(call(sample_table(), "pull_model", {{"model", "qwen"}, {"extra", 1}}, windows).value,
              "pulling qwen");
    // For an optional string, a missing key and an explicit null mean the same, unlike for a
    // required one.
    for (const Json& absent : {Json::object(), Json{{"model", nullptr}}}) {
        const Outcome out = call(sample_table(), "spawn_orvane_server", absent, windows);
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.value, "gemma-2b");
    }
    EXPECT_EQ(call(sample_table(), "spawn_orvane_server", {{"model", "phi"}}, windows).value, "phi");

    // Integers: null counts as absent, both bounds are inside.
    const std::pair<Json, Json> sized[] = {
        {Json::object(), Json::array({nullptr, nullptr})},
        {{{"ctx_size", nullptr}, {"threads", nullptr}}, Json::array({nullptr, nullptr})},
        {{{"ctx_size", 256}, {"threads", 1024}}, Json::array({256, 1024})},
        {{{"ctx_size", 1 << 20}}, Json::array({1 << 20, nullptr})},
        {{{"threads", 1}}, Json::array({nullptr, 1})},
    };
    for (const auto& [args, expected] : sized) {
        SCOPED_TRACE(args.dump());
        const Outcome out = call(sample_table(), "sized", args, windows);
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.value, expected);
    }

    // An Error returned by a body becomes a failed reply whose value is the message, unchanged.
    const Outcome failed = call(sample_table(), "fails", Json::object(), windows);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "engine not found: orvane");
}

// Uses the real table, and each case has to be refused while its arguments are checked, so the
// test expects no engine to be started. The type is checked before the range: 4096.5 lies within
// the bounds but is refused as a floating point number, and the string "4096" is not converted.
TEST(Dispatch, TheEngineStartRefusesAContextOrThreadCountItCannotPassOn) {
    FakeWindows windows;
    struct Case {
        Json args;
        std::string key;
        std::string why;
    };
    // The bounds are written out as text here, so a change of either range in the real table needs
    // the same change in these strings and in the cases just outside them, such as 255 and
    // 1048577.
    const std::string ctx_bounds = ", expected an integer from 256 to 1048576";
    const std::string thread_bounds = ", expected an integer from 1 to 1024";
    const Case cases[] = {
        {{{"ctx_size", "4096"}}, "ctx_size",
         "invalid type: string \"4096\", expected an integer"},
        {{{"ctx_size", 4096.5}}, "ctx_size",
         "invalid type: floating point `4096.5`, expected an integer"},
        {{{"model", "phi"}, {"threads", true}}, "threads",
         "invalid type: boolean `true`, expected an integer"},
        {{{"ctx_size", 255}}, "ctx_size", "invalid value: integer `255`" + ctx_bounds},
        {{{"ctx_size", 1048577}, {"threads", 4}}, "ctx_size",
         "invalid value: integer `1048577`" + ctx_bounds},
        {{{"threads", 0}}, "threads", "invalid value: integer `0`" + thread_bounds},
        {{{"threads", -8}}, "threads", "invalid value: integer `-8`" + thread_bounds},
        {{{"threads", 1025}}, "threads", "invalid value: integer `1025`" + thread_bounds},
        {{{"threads", std::numeric_limits<std::uint64_t>::max()}}, "threads",
         "invalid value: integer `18446744073709551615`" + thread_bounds},
    };
    // The largest unsigned 64-bit value must appear in the message as it was given. Read as a
    // signed 64-bit number it would turn into -1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const Outcome out = call(table(), "spawn_orvane_server", c.args, windows);
        EXPECT_TRUE(out.known);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.value,
                  "invalid args `" + c.key + "` for command `spawn_orvane_server`: " + c.why);
    }
}

TEST(ToggleSpotlight, RepliesNullAndLeavesTheMainWindowAlone) {
    FakeWindows windows;
    windows.windows.emplace_back("main", true);
    // With no spotlight window each call still succeeds with null, however often it is repeated.
    for (int i = 0; i < 3; ++i) {
        const Outcome out = call(table(), "toggle_spotlight", Json::object(), windows);
        EXPECT_TRUE(out.known);
        EXPECT_TRUE(out.ok);
        EXPECT_TRUE(out.value.is_null());
    }
    EXPECT_TRUE(windows.windows[0].calls.empty());
}

// The window starts visible, so the first call hides it. The second finds it hidden, shows it and
// then gives it focus. The log is not cleared in between, so the second list still begins with
// "hide".
TEST(ToggleSpotlight, TogglesASpotlightWindowWhenOneExists) {
    FakeWindows windows;
    windows.windows.emplace_back("spotlight", true);
    EXPECT_TRUE(call(table(), "toggle_spotlight", Json::object(), windows).value.is_null());
    EXPECT_EQ(windows.windows[0].calls, std::vector<std::string>({"hide"}));
    EXPECT_TRUE(call(table(), "toggle_spotlight", Json::object(), windows).value.is_null());
    EXPECT_EQ(windows.windows[0].calls, std::vector<std::string>({"hide", "show", "focus"}));
}

TEST(RequestAttention, AsksTheMainWindowOnlyAndRepliesNull) {
    FakeWindows windows;
    // The spotlight window comes first, so a command that simply took the first window would fail
    // here.
    windows.windows.emplace_back("spotlight", true);
    windows.windows.emplace_back("main", true);
    const Outcome out = call(table(), "request_attention", {{"ignored", 1}}, windows);
    EXPECT_TRUE(out.ok);
    EXPECT_TRUE(out.value.is_null());
    EXPECT_TRUE(windows.windows[0].calls.empty());
    EXPECT_EQ(windows.windows[1].calls, std::vector<std::string>({"request_attention"}));
    // Without a main window there is nobody to ask; the reply is the same.
    windows.windows.pop_back();
    EXPECT_TRUE(call(table(), "request_attention", Json::object(), windows).value.is_null());
}

TEST(Opener, RefusesAddressesOutsideItsScopeBeforeOpeningAnything) {
    FakeWindows windows;
    const std::string name(opener::kOpenUrl);
    for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x",
                                  "orvane://localhost/", "ftp://example.com", " https://x.org",
                                  "", "/relative", "http:example.com", "https:example.com",
                                  "HTTPS:example.com", "http:/example.com", "https://",
                                  "http:///etc/passwd", "https://?q", "http:\\\\host\\share"}) {
        SCOPED_TRACE(url);
        const Outcome out = call(table(), name, {{"url", url}}, windows);
        EXPECT_TRUE(out.known);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.value, "Not allowed to open url " + url +
                                 ": only http, https, mailto and tel addresses may be opened");
    }
    // The address itself would be allowed; naming a program to open it with is what gets it
    // refused.
    const Outcome with = call(table(), name, {{"url", "https://x.org"}, {"with", "sh"}}, windows);
    EXPECT_FALSE(with.ok);
    EXPECT_EQ(with.value, "Not allowed to open url https://x.org with sh: addresses open only in "
                          "the system's default handler");
    EXPECT_EQ(call(table(), name, Json::object(), windows).value,
              "command plugin:opener|open_url missing required key url");
}

// The list of other computers through the real table, in a home of its own.
TEST(Workers, TheListIsReadWrittenAndCheckedThroughTheHost) {
    FakeWindows windows;
    test::TempDir home;
    // The environment is changed before the first call, because the list is kept in
    // .orvane/workers.json under the home folder. A call made earlier could read or overwrite the
    // real list of whoever runs the test.
    test::ScopedEnv userprofile("USERPROFILE", std::nullopt);
    test::ScopedEnv home_env("HOME", home.path().string());

    // No file has been written yet, and that reads as an empty list, not as an error.
    EXPECT_EQ(call(table(), "get_workers", Json::object(), windows).value, Json::array());
    // The second entry has no name and must come back without one.
    const Json list = Json::parse(R"([{"address": "127.0.0.1:1", "name": "Attic"}, {"address": "[::1]:2"}])");
    const Outcome set = call(table(), "set_workers", {{"workers", list}}, windows);
    ASSERT_TRUE(set.ok) << set.value;
    EXPECT_EQ(call(table(), "get_workers", Json::object(), windows).value, list);

    // Refused for its type during the argument check. The next call passes a proper array and is
    // refused for the address inside it.
    const Outcome refused = call(table(), "set_workers", {{"workers", "127.0.0.1:1"}}, windows);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "invalid args `workers` for command `set_workers`: invalid type: string "
                             "\"127.0.0.1:1\", expected a sequence");
    const Outcome wrong = call(table(), "set_workers", {{"workers", Json::parse(R"([{"address": "attic"}])")}}, windows);
    EXPECT_FALSE(wrong.ok);
    EXPECT_NE(wrong.value.get<std::string>().find("'attic' is not a worker's address"), std::string::npos);
    EXPECT_EQ(call(table(), "get_workers", Json::object(), windows).value, list) << "nothing was written";

    // Nothing listens on port 1.
    const Outcome checked = call(table(), "check_worker", {{"address", "127.0.0.1:1"}}, windows);
    // A worker that cannot be reached is still a successful check: the state field carries the
    // result. Only an address that cannot be understood, as "attic" below, makes the command fail.
    ASSERT_TRUE(checked.ok) << checked.value;
    EXPECT_EQ(checked.value["state"], "unreachable");
    EXPECT_EQ(checked.value["free_bytes"], 0);
    EXPECT_FALSE(call(table(), "check_worker", {{"address", "attic"}}, windows).ok);

    const auto file = home.path() / ".orvane" / "workers.json";
    // JSON cut off in the middle. Reading reports it, and writing is refused too, so a list that
    // cannot be read is never replaced and the file keeps its bytes.
    test::write_file(file, "[{\"address\": ");
    const Outcome broken = call(table(), "get_workers", Json::object(), windows);
    EXPECT_FALSE(broken.ok);
    EXPECT_NE(broken.value.get<std::string>().find("is not a list of workers: it is not valid JSON"), std::string::npos);
    EXPECT_FALSE(call(table(), "set_workers", {{"workers", list}}, windows).ok);
    EXPECT_EQ(test::read_file(file), "[{\"address\": ");
}

// An export takes three commands: export_chats_file asks for the file and answers with a handle,
// write_chats_file adds text under that handle, and finish_chats_file ends it. The steps depend on
// one another, so the order of the calls matters.
TEST(ChatFileCommands, AnExportGoesWholeToTheFileTheUserChoseAndNowhereElse) {
    test::TempDir dir;
    FakeWindows windows;
    windows.windows.emplace_back("main", true);
    // This reference stays good because no window is added after it is taken.
    FakeWindow& main = windows.windows.front();
    const auto run = [&](std::string name, Json args) { return call(table(), std::move(name), std::move(args), windows); };

    // A name that is not a plain file name is refused before any dialog.
    for (const char* name : {"../x.md", "a/b.md", "a\\b.md", "C:x.md", ".hidden.md", "", "x.json"}) {
        // "x.json" is a plain file name, but its ending does not fit the kind "markdown", so it is
        // refused as well.
        const Outcome refused = run("export_chats_file", {{"kind", "markdown"}, {"name", name}});
        EXPECT_FALSE(refused.ok) << name;
    }
    // The name fits the kind here; it is the kind itself that is not accepted.
    EXPECT_FALSE(run("export_chats_file", {{"kind", "pdf"}, {"name", "x.pdf"}}).ok);
    EXPECT_TRUE(main.calls.empty());

    // Cancelled: null, and nothing written.
    const Outcome cancelled = run("export_chats_file", {{"kind", "markdown"}, {"name", "Chat.md"}});
    ASSERT_TRUE(cancelled.ok) << cancelled.value;
    EXPECT_TRUE(cancelled.value.is_null());
    EXPECT_EQ(main.calls, std::vector<std::string>{"choose_file Chat.md"});

    // Differs from the suggested name, so the checks below can tell that the user's choice decides
    // where the text goes.
    main.answer = dir / "Named by the user.md";
    const Outcome started = run("export_chats_file", {{"kind", "markdown"}, {"name", "Chat.md"}});
    ASSERT_TRUE(started.ok) << started.value;
    // Passed back just as it came; the test relies on nothing about its form.
    const Json handle = started.value["handle"];
    EXPECT_EQ(started.value["name"], "Named by the user.md");
    // Two writes under one handle must join in order, with no separator added. The second holds
    // letters outside ASCII, which have to arrive unchanged.
    EXPECT_TRUE(run("write_chats_file", {{"handle", handle}, {"text", "# Chat\n"}}).ok);
    EXPECT_TRUE(run("write_chats_file", {{"handle", handle}, {"text", "Привет"}}).ok);
    const Outcome finished = run("finish_chats_file", {{"handle", handle}});
    ASSERT_TRUE(finished.ok) << finished.value;
    // Binary mode, so that no line ending is converted on reading and the comparison sees the
    // bytes in the file.
    std::ifstream in(test::native_path(dir / "Named by the user.md"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "# Chat\nПривет");
    // One entry in the folder means that neither a temporary file nor a "Chat.md" was left beside
    // the chosen file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    EXPECT_FALSE(run("write_chats_file", {{"handle", "w999"}, {"text", "x"}}).ok);
}

namespace {

// A peer that answers when the test lets it.
std::shared_future<void> peer_answers;
// Atomic because several background calls raise it at the same time.
std::atomic<int> peers_asked{0};

// Its one row leaves two places null and gives a body that takes only the arguments. With no Env
// it has no windows at hand, and the test below expects it to run off the caller's thread.
const std::vector<Command>& background_table() {
    static const std::vector<Command> rows = {
        {"ask_peer", {required_string("address")}, nullptr, nullptr,
         [](const Args& a) {
             ++peers_asked;
             // Holds the call, and with it a background slot, until the test fulfils the promise
             // behind this future.
             peer_answers.wait();
             // An exception thrown here must come out as a failed reply carrying its text, not end
             // the process.
             if (a.string("address") == "broken") throw std::runtime_error("the peer sent garbage");
             return reply(Json("answered by " + a.string("address")));
         }},
    };
    return rows;
}

// A call whose reply may come from any thread.
struct Pending {
    // Has to be declared before answer, whose initializer takes the future from it; members are
    // initialized in the order they are declared.
    std::promise<std::pair<bool, Json>> reply;
    std::future<std::pair<bool, Json>> answer = reply.get_future();
    std::thread::id replied_on;
};

// The responder keeps a reference to pending, so pending must stay alive and in place until the
// reply has come.
bool start_call(Pending& pending, std::string address, shell::Windows& windows) {
    shell::Call c{"ask_peer", Json{{"address", std::move(address)}}, "main",
                  shell::Responder([&pending](bool ok, const Json& v) {
                      // Written before the promise is set, so a thread that has seen the future
                      // ready can read it without a lock.
                      pending.replied_on = std::this_thread::get_id();
                      pending.reply.set_value({ok, v});
                  })};
    const bool known = dispatch(background_table(), c, windows);
    // True here does not mean that an answer was sent: the peers may still be waiting at this
    // point.
    EXPECT_TRUE(c.responder.replied()) << "the responder went with the call";
    return known;
}

}  // namespace

TEST(Dispatch, RunsACommandThatWaitsOnAPeerOffTheCallersThreadAndBoundsHowManyWait) {
    FakeWindows windows;
    // Made ready before the first call, since the bodies wait on peer_answers as soon as they
    // start.
    std::promise<void> release;
    peer_answers = release.get_future().share();
    peers_asked = 0;

    // Every slot taken by a peer that has not answered: the caller is free at once.
    std::vector<std::unique_ptr<Pending>> waiting;
    for (int i = 0; i < max_background_calls; ++i) {
        // Each Pending has its own allocation, so growing the vector does not move one that a
        // responder still refers to.
        waiting.push_back(std::make_unique<Pending>());
        // The first peer is the one that throws, so a slot held by a failing body is tested as
        // well.
        ASSERT_TRUE(start_call(*waiting.back(), i == 0 ? "broken" : "peer-" + std::to_string(i), windows));
    }
    for (const auto& p : waiting)
        EXPECT_EQ(p->answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // One more is refused, at once, on the caller's thread.
    Pending refused;
    // start_call still returns true: the name is known, and the refusal arrives as the reply.
    ASSERT_TRUE(start_call(refused, "peer-x", windows));
    ASSERT_EQ(refused.answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    const auto [refused_ok, refused_value] = refused.answer.get();
    EXPECT_FALSE(refused_ok);
    EXPECT_EQ(refused_value, "too many calls under way; try again when one has answered");
    EXPECT_EQ(refused.replied_on, std::this_thread::get_id());

    // The future is shared, so this single call wakes all the waiting bodies.
    release.set_value();
    for (int i = 0; i < max_background_calls; ++i) {
        auto& p = *waiting[i];
        ASSERT_EQ(p.answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto [ok, value] = p.answer.get();
        EXPECT_NE(p.replied_on, std::this_thread::get_id());
        if (i == 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(value, "the peer sent garbage");
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(value, "answered by peer-" + std::to_string(i));
        }
    }
    // An equal count shows that the refused call never reached its body.
    EXPECT_EQ(peers_asked, max_background_calls);

    // The slots are free again once the replies are out.
    for (int tries = 0; tries < 100; ++tries) {
        // A reply can be seen shortly before its slot is given back, so a refusal here is not yet
        // a failure. With 100 tries 10 milliseconds apart, the slot has about a second to come
        // free.
        Pending attempt;
        ASSERT_TRUE(start_call(attempt, "peer-again", windows));
        const auto [ok, value] = attempt.answer.get();
        if (ok) {
            EXPECT_EQ(value, "answered by peer-again");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no slot came free";
}
