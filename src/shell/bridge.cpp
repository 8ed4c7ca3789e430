// The bridge transport's wire format and the per-run key's text and check,
// the same for every web view.

#include <cstdint>

#include "base/text.hpp"
#include "shell.hpp"

namespace orvane::shell {

namespace {

// Compares without an early exit, so the time taken says nothing about how
// much of a guessed key was right.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// No command takes more than a few short strings. These bounds are far past
// any real call; a message beyond them is refused before it is parsed, so it
// costs the main thread no more than a look at its length or one scan, and
// never a copy deep enough to exhaust the stack.
constexpr std::size_t kMaxMessageBytes = 1024 * 1024;
constexpr int kMaxNesting = 32;

int hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = hex_digit(s[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// One pass over the text before it is parsed: false when it nests deeper
// than kMaxNesting; otherwise `text` comes back with each escaped unpaired
// surrogate (which JSON.stringify writes for a lone one in a string, and which
// the parser would refuse the whole message for) replaced by U+FFFD.
bool prepare(std::string_view& text, std::string& storage) {
    std::string repaired;
    std::size_t copied = 0;
    const auto replace = [&](std::size_t at) {
        repaired.append(text.substr(copied, at - copied));
        repaired += "\\ufffd";
        copied = at + 6;
    };
    bool in_string = false;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                if (++depth > kMaxNesting) return false;
            } else if (c == '}' || c == ']') {
                --depth;
            }
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\') continue;
        if (i + 1 < text.size() && text[i + 1] == 'u') {
            const int unit = hex4(text, i + 2);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const bool paired = i + 7 < text.size() && text[i + 6] == '\\' &&
                                    text[i + 7] == 'u' && hex4(text, i + 8) >= 0xDC00 &&
                                    hex4(text, i + 8) <= 0xDFFF;
                if (paired) {
                    i += 11;
                    continue;
                }
                replace(i);
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                replace(i);
            }
            if (unit >= 0) {
                i += 5;
                continue;
            }
        }
        ++i;  // the escaped character
    }
    if (copied > 0) {
        repaired.append(text.substr(copied));
        storage = std::move(repaired);
        text = storage;
    }
    return true;
}

// Reads the id among the members a message opens with: plain strings,
// numbers and literals, up to the first member whose value is anything else.
// Bounded by the text it is given; it never copies or recurses.
class IdReader {
public:
    explicit IdReader(std::string_view text) : text_(text) {}

    Json read() {
        if (!take('{')) return nullptr;
        for (;;) {
            std::string_view name;
            if (!string(name) || !take(':')) return nullptr;
            if (name == "id") return whole_number();
            if (!skip_plain_value() || !take(',')) return nullptr;
        }
    }

private:
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        skip_space();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // A string, as it is written between its quotes.
    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
        if (at_ >= text_.size()) return false;
        out = text_.substr(start, at_ - start);
        ++at_;
        return true;
    }
    std::string_view token() {
        skip_space();
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' &&
               text_[at_] != ' ' && text_[at_] != '\t' && text_[at_] != '\n' &&
               text_[at_] != '\r')
            ++at_;
        return text_.substr(start, at_ - start);
    }
    bool skip_plain_value() {
        skip_space();
        if (at_ < text_.size() && text_[at_] == '"') {
            std::string_view ignored;
            return string(ignored);
        }
        const std::string_view t = token();
        return !t.empty() && t.find_first_of("{[\"") == std::string_view::npos;
    }
    // Only whole numbers a script counts with exactly come back as they went.
    Json whole_number() {
        const std::string_view t = token();
        if (t.empty() || t.size() > 16 || (t.size() > 1 && t.front() == '0')) return nullptr;
        std::uint64_t value = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return nullptr;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        const std::size_t end = at_;
        if (!take(',') && !take('}')) return nullptr;
        at_ = end;
        constexpr std::uint64_t kLargestExact = std::uint64_t{1} << 53;
        if (value > kLargestExact) return nullptr;
        return value;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// The bridge script writes the id within the first few dozen bytes.
constexpr std::size_t kIdWithin = 256;

}  // namespace

std::string run_key_text(const unsigned char (&bits)[16]) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bits) {
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

TransportMessage parse_message(std::string_view text, std::string_view key) {
    if (text.size() > kMaxMessageBytes)
        return RefusedMessage{"refused: the message is larger than any call needs"};
    std::string repaired;
    if (!prepare(text, repaired))
        return RefusedMessage{"refused: the message is nested deeper than any call needs"};
    const Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return RefusedMessage{"refused: not a bridge message"};
    const auto k = message.find("key");
    if (k == message.end() || !k->is_string() || !same_key(k->get_ref<const std::string&>(), key))
        return RefusedMessage{"refused: the message does not carry this run's key"};

    if (const auto r = message.find("ready"); r != message.end() && *r == true)
        return ReadyMessage{};
    if (const auto c = message.find("closed"); c != message.end() && *c == true)
        return ClosedMessage{};

    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string())
        return RefusedMessage{"refused: the message names no command"};
    InvokeMessage invoke{cmd->get<std::string>(), Json::object()};
    // Arguments that are not an object still travel: the handler refuses
    // them only once it knows the name, so an unknown one is "not found".
    if (const auto args = message.find("args"); args != message.end() && !args->is_null())
        invoke.args = *args;
    return invoke;
}

Json message_id(std::string_view text) {
    IdReader reader{text.substr(0, kIdWithin)};
    return reader.read();
}

std::string encode_reply(bool ok, const Json& value, const Json& id) {
    Json reply = Json::object();
    if (!id.is_null()) reply["id"] = id;
    reply["ok"] = ok;
    reply["value"] = value;
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void deliver(std::string_view text, std::string_view key, const std::string& label,
             Responder responder, const CallHandler& on_call, Windows& windows,
             const std::function<void()>& on_ready, const std::function<void()>& on_closed) {
    TransportMessage message = parse_message(text, key);
    if (auto* refused = std::get_if<RefusedMessage>(&message)) {
        responder.reject(refused->reason);
        return;
    }
    if (std::holds_alternative<ReadyMessage>(message)) {
        responder.resolve(nullptr);
        if (on_ready) on_ready();
        return;
    }
    if (std::holds_alternative<ClosedMessage>(message)) {
        responder.resolve(nullptr);
        if (on_closed) on_closed();
        return;
    }
    auto& invoke = std::get<InvokeMessage>(message);
    Call call{std::move(invoke.cmd), std::move(invoke.args), label, std::move(responder)};
    const bool known = on_call && on_call(call, windows);
    if (!known) call.responder.reject("Command " + call.name + " not found");
}

}  // namespace orvane::shell
