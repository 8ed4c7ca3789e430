#include "serve.hpp"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "context.hpp"
#include "model_files.hpp"
#include "platform/engine_system.hpp"
#include "platform/platform.hpp"
#include "served_record.hpp"
#include "worker.hpp"

namespace orvane::engine {
namespace fs = std::filesystem;
using platform::ProcessId;

namespace {

// How long a server started beside this command (not in its place) may take
// to listen before the command leaves it loading and returns.
constexpr std::chrono::seconds listen_wait{60};

// clang-format off
std::vector<std::string> server_arguments(const fs::path& model_file,
                                          std::string_view id, int port, ThreadCounts threads,
                                          int context_size, ContextMemory memory,
                                          const std::vector<std::string>& workers) {
    std::vector<std::string> args = {
        "--model", path_text(model_file),
        // Chat requests name the catalog id; /v1/models then answers with it.
        "--alias", std::string(id),
        // Loopback only: nothing on the network may drive the model.
        "--host", "127.0.0.1",
        "--port", std::to_string(port),
        "--threads", std::to_string(threads.generation),
        "--threads-batch", std::to_string(threads.batch),
        "--ctx-size", std::to_string(context_size),
        // Any page the user visits could otherwise read answers from the local
        // model. Only the interface's document may; it sends no credentials.
        "--cors-origins", std::string(interface_origin),
        "--no-cors-credentials",
        "--no-webui",
    };
    if (memory == ContextMemory::compact) {
        // 8-bit keys and values; quantized values need flash attention, which
        // "auto" may leave off.
        args.insert(args.end(), {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0", "--flash-attn", "on"});
    }
    if (!workers.empty()) {
        // The layers are spread over the workers that answered, by the
        // memory each has free.
        std::string list;
        for (const auto& address : workers) list += (list.empty() ? "" : ",") + address;
        args.insert(args.end(), {"--rpc", list});
    }
    return args;
}

// A text to embed must fit in one batch, and one slot holds the whole
// context.
void add_embedding_arguments(std::vector<std::string>& args, int context_size) {
    const std::string size = std::to_string(context_size);
    for (const char* arg : {"--embeddings", "--pooling", "mean", "--parallel", "1", "--batch-size",
                            size.c_str(), "--ubatch-size", size.c_str()}) {
        args.emplace_back(arg);
    }
}
// clang-format on

std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    return text;
}


bool port_free(int port) { return platform::loopback_port_free(static_cast<std::uint16_t>(port)); }

template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Result<Unit> stop_server(const ServedRecord& record, int port) {
    std::fprintf(stderr, "orvane: stopping the server of %s (pid %llu) on port %d\n",
                 record.model.c_str(), static_cast<unsigned long long>(record.pid), port);
    auto gone = [&] { return !platform::running_process(record.pid) && port_free(port); };
    platform::stop_process(record.pid, std::chrono::seconds(10), gone);
    if (wait_until(gone, std::chrono::seconds(5))) return success();
    return Error{"the server of " + engine::quoted(record.model) + " (pid " +
                 std::to_string(record.pid) + ") on port " + std::to_string(port) +
                 " did not stop"};
}

}  // namespace

ThreadCounts thread_counts() {
    const auto count = platform::processors();
    // Hyper-threads share one core's arithmetic units and only add contention
    // to matrix work, so count cores, not logical processors. Generation
    // waits on every thread at each step, so one thread stalled by the
    // window's own work stalls them all: leave a processor free for it.
    // Prompt processing is short and bursty and may use every core.
    const int spare = count.logical - 1;
    return {std::max(1, std::min(count.cores, spare)), count.cores};
}

Result<fs::path> find_llama_server() {
    if (const char* named = std::getenv("ORVANE_LLAMA_SERVER"); named && *named) {
        if (platform::is_executable_file(named)) return path_from(named);
        return Error{std::string("ORVANE_LLAMA_SERVER names ") + named +
                     ", which is not an executable file"};
    }
    const std::string file = platform::executable_file_name("llama-server");
    if (const auto self = platform::own_executable()) {
        const fs::path beside = path_from(*self).parent_path() / path_from(file);
        if (platform::is_executable_file(path_text(beside))) return beside;
    }
    // Empty PATH entries would mean the current directory; a server is never
    // taken from wherever the host happened to be started.
    if (auto found = platform::find_program("llama-server")) return path_from(*found);
    return Error{
        "llama-server not found: put it beside orvane or on PATH, or name it in "
        "ORVANE_LLAMA_SERVER (engine/build-llama-server.sh in the source tree builds one)"};
}

Result<Unit> serve(std::string_view id, int port, const ServeOptions& options) {
    auto model = resolve_model_file(models_folder(), id);
    if (!model) return model.error();
    auto server = find_llama_server();
    if (!server) return server.error();

    const fs::path home = models_folder().parent_path();
    std::error_code error;
    fs::create_directories(home, error);
    // Held until the server runs: a serve that overlaps this one waits, then
    // finds this one's record and replaces or keeps it as it would a running
    // server.
    platform::FileLock lock(path_text(home / path_from("serve-" + std::to_string(port) + ".lock")));
    if (const auto record = read_served_record(port); record && is_our_server(*record, port)) {
        if (record->model == id) {
            std::fprintf(stderr, "orvane: %s is already served on port %d (pid %llu)\n",
                         record->model.c_str(), port, static_cast<unsigned long long>(record->pid));
            return success();
        }
        if (auto stopped = stop_server(*record, port); !stopped) return stopped.error();
    }
    if (!port_free(port)) {
        return Error{"port " + std::to_string(port) +
                     " is in use by another program, not a server started by orvane serve; "
                     "it is left alone"};
    }

    std::optional<std::uint64_t> available;
    if (const auto memory = platform::physical_memory()) available = memory->available_bytes;
    const std::uint64_t model_bytes = fs::file_size(model.value(), error);
    // Checked once the port is ours: a server this one replaces lets go of
    // the workers it held (a worker serves one server at a time).
    // An embedding server is small and beside the chat model's, which holds
    // the workers: it never asks for them.
    const WorkerPool pool = options.embeddings ? WorkerPool{} : gather_workers();
    if (available && !pool.left_out.empty() && model_bytes > *available + pool.free_bytes) {
        std::string missing;
        for (const auto& worker : pool.left_out) missing += (missing.empty() ? "" : "; ") + worker;
        return Error{"model " + quoted(id) + " (" + gigabytes(model_bytes) +
                     ") does not fit in this computer's free memory (" + gigabytes(*available) + ")" +
                     (pool.addresses.empty() ? "" : " with the workers that answered (" +
                                                        gigabytes(pool.free_bytes) + ")") +
                     " without the workers left out: " + missing};
    }
    if (available) *available += pool.free_bytes;
    const auto shape = read_model_shape(model.value());
    ContextMemory memory = options.context_memory;
    if (memory == ContextMemory::compact && !takes_compact_context(shape)) {
        std::fprintf(stderr, "orvane: %.*s keeps its context in full precision: its attention heads do not "
                             "divide into 8-bit blocks\n", int(id.size()), id.data());
        memory = ContextMemory::full;
    }
    const int context = options.context_size.value_or(choose_context(shape, model_bytes, available, memory));
    ThreadCounts threads = thread_counts();
    // The user's count is used for both: they asked for that many.
    if (options.threads) threads = {*options.threads, *options.threads};
    std::fprintf(stderr, "orvane: serving %.*s on port %d with a context of %d tokens%s and %d threads (%d reading)\n",
                 int(id.size()), id.data(), port, context,
                 memory == ContextMemory::compact ? " (8-bit)" : "", threads.generation, threads.batch);
    std::fflush(stderr);

    const fs::path log = home / path_from("serve-" + std::to_string(port) + ".log");
    bool recorded = false;
    auto arguments = server_arguments(model.value(), id, port, threads, context, memory,
                                      pool.addresses);
    if (options.embeddings) add_embedding_arguments(arguments, context);
    auto started = platform::hand_over_to_server(
        path_text(server.value()), arguments, path_text(log),
        [&](ProcessId pid) {
            ServedRecord record{pid, std::string(id), 0, ""};
            if (const auto facts = platform::running_process(pid); facts && facts->arguments.empty()) {
                record.started = facts->started;
                record.image = facts->image;
            }
            recorded = write_served_record(port, record);
            return recorded;
        });
    std::error_code ignored;
    if (!started) {
        if (!recorded) return Error{"cannot write " + path_text(served_record_file(port))};
        fs::remove(served_record_file(port), ignored);
        return Error{"cannot start " + path_text(server.value()) + ": " + started.error().message};
    }

    // The server runs beside this command: wait until it listens, so that a
    // server that cannot start is reported here, with its log.
    const ProcessId pid = started.value();
    const auto deadline = std::chrono::steady_clock::now() + listen_wait;
    while (!platform::tcp_accepts("127.0.0.1", static_cast<std::uint16_t>(port),
                                  std::chrono::milliseconds(200))) {
        if (!platform::running_process(pid)) {
            fs::remove(served_record_file(port), ignored);
            return Error{"llama-server ended before it listened on port " + std::to_string(port) +
                         "; its output is in " + path_text(log)};
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "orvane: llama-server (pid %llu) listens on port %d; its output goes to %s\n",
                 static_cast<unsigned long long>(pid), port, path_text(log).c_str());
    return success();
}

Result<Unit> stop_servers() {
    const fs::path home = models_folder().parent_path();
    std::error_code error;
    std::vector<int> ports;
    for (fs::directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
        const std::string name = path_text(it->path().filename());
        int port = 0;
        char rest = 0;
        if (name.rfind("serve-", 0) == 0 &&
            std::sscanf(name.c_str() + 6, "%d.pi%c", &port, &rest) == 2 && rest == 'd' &&
            name == "serve-" + std::to_string(port) + ".pid") {
            ports.push_back(port);
        }
    }
    std::string failures;
    for (const int port : ports) {
        platform::FileLock lock(
            path_text(home / path_from("serve-" + std::to_string(port) + ".lock")));
        const auto record = read_served_record(port);
        if (record && is_our_server(*record, port)) {
            if (auto stopped = stop_server(*record, port); !stopped) {
                failures += (failures.empty() ? "" : "; ") + stopped.error().message;
                continue;
            }
        }
        std::error_code ignored;
        fs::remove(served_record_file(port), ignored);
    }
    if (!failures.empty()) return Error{failures};
    return success();
}

}  // namespace orvane::engine
