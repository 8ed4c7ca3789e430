#include "commands.hpp"

#include "commands/ai/engine.hpp"
#include "commands/ai/models_folder.hpp"
#include "commands/ai/offline_model_json.hpp"
#include "commands/ai/pull_status.hpp"
#include "commands/ai/system_ram.hpp"
#include "opener.hpp"
#include "window_toggle.hpp"

namespace orvane::commands {

namespace {

// Every host command and plug-in command the document may call, one row
// each: name, declared arguments, body (and, for plug-in commands, the
// permission guard). A new command is one more row; its body returns
// `reply(...)` of a value, a Result<T> or Unit, and T converts to JSON through
// its to_json. Names are matched byte for byte; an undeclared member of the
// arguments is ignored; a name missing here answers "Command <name> not found".
//
//   {"pull_model", {required_string("model")},
//    [](const Args& a, Env&) { return reply(ai::pull_model(a.string("model"))); }},
const std::vector<Command>& rows() {
    static const std::vector<Command> kRows = {
        {"get_models_directory", {}, [](const Args&, Env&) { return reply(ai::get_models_directory()); }},
        {"check_orvane_engine", {}, [](const Args&, Env&) { return reply(ai::check_orvane_engine()); }},
        {"list_offline_models", {}, [](const Args&, Env&) { return reply(ai::list_offline_models()); }},
        {"spawn_orvane_server", {optional_string("model")},
         [](const Args& a, Env&) { return reply(ai::spawn_orvane_server(a.optional("model"))); }},
        {"pull_model", {required_string("model")},
         [](const Args& a, Env&) { return reply(ai::pull_model(a.string("model"))); }},
        {"get_system_ram", {}, [](const Args&, Env&) { return reply(ai::get_system_ram()); }},
        {"toggle_spotlight", {}, [](const Args&, Env& env) { return reply(toggle_spotlight(env.windows)); }},
        {"open_models_folder", {}, [](const Args&, Env&) { return reply(ai::open_models_folder()); }},
        {"pull_status", {required_string("model")},
         [](const Args& a, Env&) { return reply(ai::pull_status(a.string("model"))); }},
        {opener::kOpenUrl,
         {required_string("url"), optional_string("with")},
         [](const Args& a, Env&) { return reply(opener::open_url(a.string("url"))); },
         opener::permit_open_url},
    };
    return kRows;
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

std::span<const Command> table() { return rows(); }

const std::string& Args::string(std::string_view name) const {
    return *values_.find(name)->second;
}

const std::optional<std::string>& Args::optional(std::string_view name) const {
    return values_.find(name)->second;
}

std::string type_mismatch(const Json& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

bool dispatch(std::span<const Command> commands, shell::Call& call, shell::Windows& windows) {
    const Command* command = nullptr;
    for (const Command& c : commands)
        if (c.name == call.name) command = &c;
    if (!command) return false;
    if (!call.args.is_object()) {
        call.responder.reject("invalid args for command `" + call.name +
                              "`: the arguments must be an object");
        return true;
    }

    Args args;
    for (const ArgSpec& spec : command->args) {
        const std::string key(spec.name);
        const auto member = call.args.find(key);
        const bool present = member != call.args.end() && !(spec.type == ArgType::optional_string && member->is_null());
        if (!present) {
            if (spec.type == ArgType::required_string) {
                call.responder.reject("command " + call.name + " missing required key " + key);
                return true;
            }
            args.set(spec.name, std::nullopt);
            continue;
        }
        if (!member->is_string()) {
            call.responder.reject("invalid args `" + key + "` for command `" + call.name +
                                  "`: " + type_mismatch(*member, "a string"));
            return true;
        }
        args.set(spec.name, member->get<std::string>());
    }

    if (command->guard) {
        if (auto refused = command->guard(args)) {
            call.responder.reject(*refused);
            return true;
        }
    }

    Env env{windows};
    Reply result = command->body(args, env);
    if (result) {
        call.responder.resolve(result.value());
    } else {
        call.responder.reject(result.error().message);
    }
    return true;
}

}  // namespace orvane::commands
