// orvane: the local engine the desktop host starts.
//   orvane serve --model ID --port N   serve one model over HTTP on 127.0.0.1:N
//                [--ctx-size N] [--threads N]   the context and threads, else chosen
//                [--context-memory full|compact]  the context in 16 or 8 bits
//                [--embeddings]                 its embeddings instead of chat
//                [--device auto|cpu|NAME] [--gpu-layers auto|N]
//                                               the GPU and the layers on it, else chosen
//   orvane devices [--json]            the GPUs llama-server can use
//   orvane pull ID                     download a catalog model into the models folder
//   orvane stop                        stop the servers `serve` left running
//   orvane worker [--host ADDR] --port N
//                                      lend this computer to a server on another one
//   orvane index [--add FOLDER]... [--rebuild] [--text-only]
//                [--embed-model ID] [--embed-port N]
//                                      index the document folders the host added
//   orvane search QUESTION [--limit N] [...]   the best chunks for a question
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_files.hpp"
#include "platform/platform.hpp"
#include "pull.hpp"
#include "serve.hpp"
#include "worker.hpp"
#if ORVANE_DOCUMENTS
#include "documents.hpp"
#endif

namespace {

constexpr int usage_status = 2;

// Each command's lines of the usage, in the order the whole usage lists them.
struct CommandUsage {
    std::string_view name;
    std::string_view lines;
};
constexpr CommandUsage command_usages[] = {
    {"serve",
     "orvane serve --model ID --port N [--ctx-size N] [--threads N] [--embeddings]\n"
     "             [--context-memory full|compact] [--device auto|cpu|NAME] [--gpu-layers auto|N]\n"},
    {"devices", "orvane devices [--json]\n"},
    {"pull", "orvane pull ID\n"},
    {"stop", "orvane stop\n"},
    {"worker", "orvane worker [--host ADDR] --port N\n"},
#if ORVANE_DOCUMENTS
    {"index",
     "orvane index [--add FOLDER]... [--rebuild] [--text-only]\n"
     "             [--embed-model ID] [--embed-port N]\n"},
    {"search",
     "orvane search QUESTION [--limit N] [--text-only]\n"
     "             [--embed-model ID] [--embed-port N]\n"},
#endif
};

// The usage of one command, or of all when `command` is none of them.
void print_usage(std::FILE* to, std::string_view command = {}) {
    bool first = true;
    for (const auto& usage : command_usages) {
        if (!command.empty() && usage.name != command) continue;
        std::fputs(first ? "usage: " : "       ", to);
        first = false;
        // Continuation lines line up under the first.
        std::string_view lines = usage.lines;
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t end = lines.find('\n', at) + 1;
            if (at > 0) std::fputs("       ", to);
            std::fwrite(lines.data() + at, 1, end - at, to);
            at = end;
        }
    }
}

bool known_command(std::string_view command) {
    return std::any_of(std::begin(command_usages), std::end(command_usages),
                       [&](const CommandUsage& usage) { return usage.name == command; });
}

int usage() {
    print_usage(stderr);
    return usage_status;
}

bool asks_for_help(std::string_view arg) { return arg == "-h" || arg == "--help"; }

int fail(const std::string& message) {
    std::fprintf(stderr, "orvane: %s\n", message.c_str());
    return 1;
}

bool parse_port(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

// A whole number from `low` to `high`, written in decimal digits only.
std::optional<int> parse_count(std::string_view text, int low, int high) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return value;
}

int run_serve(std::vector<std::string_view> args) {
    bool embeddings = false;
    if (const auto flag = std::find(args.begin(), args.end(), "--embeddings"); flag != args.end()) {
        embeddings = true;
        args.erase(flag);
    }
    std::string_view model;
    std::string_view port_text;
    std::optional<std::string_view> context_text, threads_text, memory_text, device_text, layers_text;
    bool have_model = false, have_port = false;
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage();
        if (args[i] == "--model" && !have_model) {
            model = args[i + 1];
            have_model = true;
        } else if (args[i] == "--port" && !have_port) {
            port_text = args[i + 1];
            have_port = true;
        } else if (args[i] == "--ctx-size" && !context_text) {
            context_text = args[i + 1];
        } else if (args[i] == "--threads" && !threads_text) {
            threads_text = args[i + 1];
        } else if (args[i] == "--context-memory" && !memory_text) {
            memory_text = args[i + 1];
        } else if (args[i] == "--device" && !device_text) {
            device_text = args[i + 1];
        } else if (args[i] == "--gpu-layers" && !layers_text) {
            layers_text = args[i + 1];
        } else {
            return usage();
        }
    }
    if (!have_model || !have_port) return usage();
    int port = 0;
    if (!parse_port(port_text, port)) {
        return fail(orvane::engine::quoted(port_text) + " is not a port number (1 to 65535)");
    }
    orvane::engine::ServeOptions options;
    options.embeddings = embeddings;
    if (context_text && !(options.context_size = parse_count(*context_text, 256, 1 << 20))) {
        return fail(orvane::engine::quoted(*context_text) + " is not a context size (256 to 1048576 tokens)");
    }
    if (threads_text && !(options.threads = parse_count(*threads_text, 1, 1024))) {
        return fail(orvane::engine::quoted(*threads_text) + " is not a thread count (1 to 1024)");
    }
    if (memory_text == "compact") {
        options.context_memory = orvane::engine::ContextMemory::compact;
    } else if (memory_text && memory_text != "full") {
        return fail(orvane::engine::quoted(*memory_text) + " is not a context memory (full or compact)");
    }
    if (device_text && device_text->empty()) return fail("the device named is empty");
    auto device = orvane::engine::parse_device_request(device_text, layers_text);
    if (!device) {
        return fail(orvane::engine::quoted(layers_text.value_or("")) +
                    " is not a number of GPU layers (auto, or 0 to 999)");
    }
    options.device = std::move(*device);
    auto served = orvane::engine::serve(model, port, options);
    return served ? 0 : fail(served.error().message);
}

// The GPUs llama-server can use, one a line, or as JSON. A machine without a
// GPU driver has none, which is no failure.
int run_devices(const std::vector<std::string_view>& args) {
    bool json = false;
    for (const auto arg : args) {
        if (arg == "--json" && !json) {
            json = true;
        } else {
            return usage();
        }
    }
    auto server = orvane::engine::find_llama_server();
    if (!server) return fail(server.error().message);
    const auto listed = orvane::engine::list_devices(server.value());
    if (!listed.problem.empty()) std::fprintf(stderr, "orvane: %s\n", listed.problem.c_str());
    if (json) {
        std::printf("%s\n", orvane::engine::devices_json(listed.devices).c_str());
        return 0;
    }
    if (listed.devices.empty()) std::printf("no GPU found\n");
    for (const auto& device : listed.devices) {
        std::printf("%s: %s (%llu MiB, %llu MiB free)\n", device.id.c_str(), device.name.c_str(),
                    static_cast<unsigned long long>(device.total_bytes >> 20),
                    static_cast<unsigned long long>(device.free_bytes >> 20));
    }
    return 0;
}

int run_worker(const std::vector<std::string_view>& args) {
    std::optional<std::string_view> host, port_text;
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage();
        if (args[i] == "--host" && !host) {
            host = args[i + 1];
        } else if (args[i] == "--port" && !port_text) {
            port_text = args[i + 1];
        } else {
            return usage();
        }
    }
    if (!port_text) return usage();
    int port = 0;
    if (!parse_port(*port_text, port)) {
        return fail(orvane::engine::quoted(*port_text) + " is not a port number (1 to 65535)");
    }
    if (host && host->empty()) return fail("the address to listen on is empty");
    auto ran = orvane::engine::run_worker(host.value_or("127.0.0.1"), port);
    return ran ? ran.value() : fail(ran.error().message);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> given = orvane::platform::console_program_arguments(argc, argv);
    const std::vector<std::string_view> args(given.begin(), given.end());
    if (args.empty()) return usage();
    // Help asked for is an answer, not a mistake: on standard output, status 0.
    if (asks_for_help(args[0])) {
        print_usage(stdout);
        return 0;
    }
    if (known_command(args[0]) && std::any_of(args.begin() + 1, args.end(), asks_for_help)) {
        print_usage(stdout, args[0]);
        return 0;
    }
    if (args[0] == "serve") return run_serve({args.begin() + 1, args.end()});
    if (args[0] == "pull") {
        if (args.size() != 2) return usage();
        auto pulled = orvane::engine::pull(args[1]);
        return pulled ? 0 : fail(pulled.error().message);
    }
    if (args[0] == "worker") return run_worker({args.begin() + 1, args.end()});
    if (args[0] == "devices") return run_devices({args.begin() + 1, args.end()});
    if (args[0] == "stop") {
        if (args.size() != 1) return usage();
        auto stopped = orvane::engine::stop_servers();
        return stopped ? 0 : fail(stopped.error().message);
    }
#if ORVANE_DOCUMENTS
    if (args[0] == "index" || args[0] == "search") {
        const std::vector<std::string_view> rest(args.begin() + 1, args.end());
        auto ran = args[0] == "index" ? orvane::engine::run_index(rest)
                                      : orvane::engine::run_search(rest);
        if (!ran) return usage();
        return ran.value() ? 0 : fail(ran.value().error().message);
    }
#endif
    return usage();
}
