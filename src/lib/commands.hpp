#pragma once

// The command bridge's host side: the table of commands the document may call
// and the dispatch that extracts each command's arguments and sends its reply.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell.hpp"

namespace orvane::commands {

using Json = nlohmann::ordered_json;

enum class ArgType { required_string, optional_string, optional_integer, required_list };

struct ArgSpec {
    std::string_view name;
    ArgType type;
    // The bounds of an integer, both included.
    std::int64_t min = 0;
    std::int64_t max = 0;
};

constexpr ArgSpec required_string(std::string_view name) { return {name, ArgType::required_string}; }
constexpr ArgSpec optional_string(std::string_view name) { return {name, ArgType::optional_string}; }
// A JSON list, handed to the body as it came (its entries are the body's to check).
constexpr ArgSpec required_list(std::string_view name) { return {name, ArgType::required_list}; }
// A whole JSON number from `min` to `max`; a fraction, a numeric string or a
// number out of bounds is refused before the body runs.
constexpr ArgSpec optional_integer(std::string_view name, std::int64_t min, std::int64_t max) {
    return {name, ArgType::optional_integer, min, max};
}

// The declared arguments of one call, already checked against their types.
class Args {
public:
    // A declared required string.
    const std::string& string(std::string_view name) const;
    // A declared optional string; nullopt when it was missing or null.
    const std::optional<std::string>& optional(std::string_view name) const;
    // A declared optional integer, within its bounds; nullopt when it was
    // missing or null.
    std::optional<std::int64_t> integer(std::string_view name) const;
    // A declared required list.
    const Json& list(std::string_view name) const;

    void set(std::string_view name, std::optional<std::string> value) {
        values_.insert_or_assign(std::string(name), std::move(value));
    }
    void set_integer(std::string_view name, std::optional<std::int64_t> value) {
        integers_.insert_or_assign(std::string(name), value);
    }
    void set_list(std::string_view name, Json value) { lists_.insert_or_assign(std::string(name), std::move(value)); }

private:
    std::map<std::string, std::optional<std::string>, std::less<>> values_;
    std::map<std::string, std::optional<std::int64_t>, std::less<>> integers_;
    std::map<std::string, Json, std::less<>> lists_;
};

// What a command body may reach besides its arguments.
struct Env {
    shell::Windows& windows;
};

// Success carries the JSON value; failure the error text, which becomes the
// rejection value unchanged.
using Reply = Result<Json>;
using Body = Reply (*)(const Args& args, Env& env);
// Runs after the arguments are extracted and before the body; a text refuses
// the call (plug-in commands' permission scopes).
using Guard = std::optional<std::string> (*)(const Args& args);

// A body that waits on the network runs on a thread of its own, so that the
// window never waits for a peer; it sees its arguments only, and its reply
// reaches the document through the shell's loop.
using Background = Reply (*)(const Args& args);

struct Command {
    std::string_view name;
    std::vector<ArgSpec> args;
    Body body;
    Guard guard = nullptr;
    // Instead of `body`.
    Background background = nullptr;
};

// Background calls under way at once; one more is refused until one ends.
inline constexpr int max_background_calls = 16;

// The table the host answers from.
std::span<const Command> table();

// Finds the command by its exact name and runs it, replying through the
// call's responder. Returns false, without replying, for an unknown name.
bool dispatch(std::span<const Command> commands, shell::Call& call, shell::Windows& windows);

// --- Replies: how command results become JSON ---

// Values travel as ordered JSON: members keep the order their to_json writes
// them in. On the wire (shell::encode_reply) a non-finite number becomes null
// and an integral double keeps its ".0".
inline Reply reply(Json value) { return value; }
inline Reply reply(Unit) { return Json(nullptr); }
template <typename T>
Reply reply(const T& value) {
    return Json(value);
}
template <typename T>
Reply reply(Result<T> result) {
    if (!result) return result.error();
    return reply(std::move(result).value());
}

// The text the converter gives for a member of the wrong type.
std::string type_mismatch(const Json& found, std::string_view expected);

}  // namespace orvane::commands
