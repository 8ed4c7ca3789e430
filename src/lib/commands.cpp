#include "commands.hpp"

#include <atomic>
#include <limits>
#include <system_error>
#include <thread>

#include "commands/ai/engine.hpp"
#include "commands/ai/model_listing.hpp"
#include "commands/ai/offline_model_json.hpp"
#include "commands/ai/pull_status.hpp"
#include "commands/ai/system_ram.hpp"
#include "commands/ai/workers.hpp"
#if ORVANE_DOCUMENTS
#include "commands/documents/documents.hpp"
#endif
#include "chat_file_commands.hpp"
#include "commands/chats/backups.hpp"
#include "commands/chats/chat_files.hpp"
#include "opener.hpp"
#include "window_commands.hpp"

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
        {"spawn_orvane_server",
         {optional_string("model"),
          optional_integer("ctx_size", ai::min_ctx_size, ai::max_ctx_size),
          optional_integer("threads", ai::min_threads, ai::max_threads),
          optional_string("context_memory"), optional_string("device"),
          optional_integer("gpu_layers", ai::min_gpu_layers, ai::max_gpu_layers)},
         [](const Args& a, Env&) {
             return reply(ai::spawn_orvane_server(a.optional("model"),
                                                  {.ctx_size = a.integer("ctx_size"),
                                                   .threads = a.integer("threads"),
                                                   .context_memory = a.optional("context_memory"),
                                                   .device = a.optional("device"),
                                                   .gpu_layers = a.integer("gpu_layers")}));
         }},
        {"pull_model", {required_string("model")},
         [](const Args& a, Env&) { return reply(ai::pull_model(a.string("model"))); }},
        {"get_system_ram", {}, [](const Args&, Env&) { return reply(ai::get_system_ram()); }},
        {"get_gpus", {}, [](const Args&, Env&) { return reply(ai::get_gpus()); }},
        {"toggle_spotlight", {}, [](const Args&, Env& env) { return reply(toggle_spotlight(env.windows)); }},
        {"request_attention", {}, [](const Args&, Env& env) { return reply(request_attention(env.windows)); }},
        {"open_models_folder", {}, [](const Args&, Env&) { return reply(ai::open_models_folder()); }},
        {"pull_status", {required_string("model")},
         [](const Args& a, Env&) { return reply(ai::pull_status(a.string("model"))); }},
        {"get_workers", {}, [](const Args&, Env&) { return reply(ai::get_workers()); }},
        {"set_workers", {required_list("workers")},
         [](const Args& a, Env&) { return reply(ai::set_workers(a.list("workers"))); }},
        // Seconds at most, spent on another computer's answer.
        {"check_worker", {required_string("address")}, nullptr, nullptr,
         [](const Args& a) { return reply(ai::check_worker(a.string("address"))); }},
        {"export_chats_file", {required_string("kind"), required_string("name")},
         [](const Args& a, Env& env) { return export_chats_file(env.windows, a.string("kind"), a.string("name")); }},
        {"import_chats_file", {}, [](const Args&, Env& env) { return import_chats_file(env.windows); }},
        {"write_chats_file", {required_string("handle"), required_string("text")},
         [](const Args& a, Env&) { return reply(chats::write_part(a.string("handle"), a.string("text"))); }},
        {"finish_chats_file", {required_string("handle")},
         [](const Args& a, Env&) { return reply(chats::finish_write(a.string("handle"))); }},
        {"cancel_chats_file", {required_string("handle")},
         [](const Args& a, Env&) {
             chats::cancel(a.string("handle"));
             return reply(success());
         }},
        {"read_chats_file", {required_string("handle")},
         [](const Args& a, Env&) { return reply(chats::read_part(a.string("handle"))); }},
        {"list_backups", {},
         [](const Args&, Env&) {
             const std::string folder = chats::backups_folder();
             return reply(Json{{"folder", folder}, {"backups", chats::list_backups(folder)}});
         }},
        {"begin_backup", {optional_integer("fewer_allowed", 0, 1)},
         [](const Args& a, Env&) {
             return reply(chats::begin_backup(chats::backups_folder(), chats::today(), a.integer("fewer_allowed") == 1));
         }},
        {"open_backup", {required_string("name")},
         [](const Args& a, Env&) { return reply(chats::open_backup(chats::backups_folder(), a.string("name"))); }},
#if ORVANE_DOCUMENTS
        {"add_document_folder", {required_string("path")},
         [](const Args& a, Env&) {
             return reply(documents::commands::add_document_folder(a.string("path")));
         }},
        // By id (what the page sends: a path that is not UTF-8 cannot come
        // back from it unchanged), or by path, as before.
        {"remove_document_folder",
         {optional_integer("id", 1, std::numeric_limits<std::int64_t>::max()),
          optional_string("path")},
         [](const Args& a, Env&) {
             if (const auto id = a.integer("id"))
                 return reply(documents::commands::remove_document_folder(*id));
             if (const auto path = a.optional("path"))
                 return reply(documents::commands::remove_document_folder(*path));
             return reply(Result<Unit>(Error{"remove_document_folder needs the folder's id or path"}));
         }},
        {"index_documents", {optional_integer("rebuild", 0, 1)},
         [](const Args& a, Env&) {
             return reply(documents::commands::index_documents(a.integer("rebuild") == 1));
         }},
        {"document_status", {},
         [](const Args&, Env&) { return reply(documents::commands::document_status()); }},
        {"search_documents",
         {required_string("query"), optional_string("embedding"),
          optional_integer("limit", 1, documents::commands::max_search_limit)},
         [](const Args& a, Env&) {
             return reply(documents::commands::search_documents(
                 a.string("query"), a.optional("embedding"), a.integer("limit")));
         }},
#endif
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

// Puts the argument `spec` declares into `args`, or returns the text the
// call is refused with.
std::optional<std::string> extract(const ArgSpec& spec, const Json& from, const std::string& command,
                                   Args& args) {
    const std::string key(spec.name);
    const auto invalid = [&](const std::string& why) {
        return "invalid args `" + key + "` for command `" + command + "`: " + why;
    };
    const auto member = from.find(key);
    const bool optional = spec.type != ArgType::required_string && spec.type != ArgType::required_list;
    if (member == from.end() || (optional && member->is_null())) {
        if (!optional) return "command " + command + " missing required key " + key;
        if (spec.type == ArgType::optional_integer) {
            args.set_integer(spec.name, std::nullopt);
        } else {
            args.set(spec.name, std::nullopt);
        }
        return std::nullopt;
    }
    if (spec.type == ArgType::required_list) {
        if (!member->is_array()) return invalid(type_mismatch(*member, "a sequence"));
        args.set_list(spec.name, *member);
        return std::nullopt;
    }
    if (spec.type != ArgType::optional_integer) {
        if (!member->is_string()) return invalid(type_mismatch(*member, "a string"));
        args.set(spec.name, member->get<std::string>());
        return std::nullopt;
    }
    if (!member->is_number_integer()) return invalid(type_mismatch(*member, "an integer"));
    // One too large for a signed 64-bit value is out of bounds, not wrapped.
    const bool fits = !member->is_number_unsigned() ||
                      member->get<std::uint64_t>() <=
                          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto value = member->get<std::int64_t>();
    if (!fits || value < spec.min || value > spec.max)
        return invalid("invalid value: " + describe(*member) + ", expected an integer from " +
                       std::to_string(spec.min) + " to " + std::to_string(spec.max));
    args.set_integer(spec.name, value);
    return std::nullopt;
}

}  // namespace

std::span<const Command> table() { return rows(); }

const std::string& Args::string(std::string_view name) const {
    return *values_.find(name)->second;
}

const std::optional<std::string>& Args::optional(std::string_view name) const {
    return values_.find(name)->second;
}

std::optional<std::int64_t> Args::integer(std::string_view name) const {
    return integers_.find(name)->second;
}

const Json& Args::list(std::string_view name) const { return lists_.find(name)->second; }

std::string type_mismatch(const Json& found, std::string_view expected) {
    return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

namespace {

void send(const Reply& result, shell::Responder& responder) {
    if (result) {
        responder.resolve(result.value());
    } else {
        responder.reject(result.error().message);
    }
}

std::atomic<int> background_calls{0};

// Detached: a call still under way when the program ends has nobody left to
// answer. Its reply goes through the responder, which the shell carries
// over to its own loop.
void run_in_background(Background body, Args args, shell::Responder responder) {
    if (background_calls.fetch_add(1) >= max_background_calls) {
        background_calls.fetch_sub(1);
        responder.reject("too many calls under way; try again when one has answered");
        return;
    }
    try {
        std::thread([body, args = std::move(args), responder = std::move(responder)]() mutable {
            Reply result = [&]() -> Reply {
                try {
                    return body(args);
                } catch (const std::exception& e) {
                    return Error{e.what()};
                }
            }();
            send(result, responder);
            background_calls.fetch_sub(1);
        }).detach();
    } catch (const std::system_error& e) {
        // No thread to be had: said, not hung. The responder was moved only
        // if the thread started.
        background_calls.fetch_sub(1);
        if (!responder.replied()) responder.reject(std::string("the call could not start: ") + e.what());
    }
}

}  // namespace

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
        if (auto refused = extract(spec, call.args, call.name, args)) {
            call.responder.reject(*refused);
            return true;
        }
    }

    if (command->guard) {
        if (auto refused = command->guard(args)) {
            call.responder.reject(*refused);
            return true;
        }
    }

    if (command->background) {
        run_in_background(command->background, std::move(args), std::move(call.responder));
        return true;
    }
    Env env{windows};
    send(command->body(args, env), call.responder);
    return true;
}

}  // namespace orvane::commands
