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
#include "devices.hpp"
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

// What the server is told of the context's memory, beside the model.
std::vector<std::string> context_memory_arguments(ContextMemory memory) {
    // 8-bit keys and values; quantized values need flash attention, which
    // "auto" may leave off.
    if (memory == ContextMemory::compact) return {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0", "--flash-attn", "on"};
    return {};
}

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
    for (auto& argument : context_memory_arguments(memory)) args.push_back(std::move(argument));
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


// How long llama.cpp's own fitting may take to say how many layers fit.
constexpr std::chrono::seconds fit_limit{60};

// Where the model goes: the server's arguments for it and the line that says
// so.
struct Placement {
    std::vector<std::string> arguments;
    std::string line;
    bool on_gpu = false;
};

Placement on_processor(std::string_view reason) {
    return {{"--device", "none", "--gpu-layers", "0"}, placement_line(std::nullopt, 0, 0, reason), false};
}

// The bytes of the context's cache, keys and values in every layer.
std::uint64_t context_cache_bytes(const std::optional<ModelShape>& shape, int context, ContextMemory memory) {
    if (!shape) return 0;
    return static_cast<std::uint64_t>(
        element_bytes(memory) * static_cast<double>(shape->layers * static_cast<std::uint64_t>(context) *
                                                    shape->kv_heads * (shape->key_length + shape->value_length)));
}


// The layers llama.cpp's own fitting puts on the device (its llama-fit-params
// beside the server, the same reckoning the server makes at start); negative
// for all of them. Nothing when it cannot say.
std::optional<int> fitted_layers(const fs::path& server, const fs::path& model, int context,
                                 ContextMemory memory, const Device& device) {
    const fs::path fitter =
        server.parent_path() / path_from(platform::executable_file_name("llama-fit-params"));
    if (!platform::is_executable_file(path_text(fitter))) return std::nullopt;
    std::vector<std::string> arguments = {"--model", path_text(model), "--ctx-size", std::to_string(context),
                                          "--device", device.id};
    for (auto& argument : context_memory_arguments(memory)) arguments.push_back(std::move(argument));
    auto ran = platform::run_for_output(path_text(fitter), arguments, fit_limit, 64 * 1024);
    if (!ran || ran.value().status != 0) return std::nullopt;
    return parse_fitted_layers(ran.value().output);
}

Placement place_model(const fs::path& server, const fs::path& model, std::uint64_t model_bytes,
                      const std::optional<ModelShape>& shape, int context, ContextMemory memory,
                      const DeviceRequest& request, bool with_workers) {
    if (with_workers) {
        // llama.cpp spreads the layers over the workers' devices and this
        // computer's by their free memory; naming a device here would leave
        // the workers out.
        return {{}, "orvane: the layers are spread over the workers and this computer's devices", false};
    }
    if (request.kind == DeviceRequest::Kind::processor) return on_processor("the processor was asked for");
    const DeviceList listed = list_devices(server);
    const DeviceChoice choice = choose_device(request, listed.devices);
    if (!choice.device) {
        return on_processor(listed.problem.empty() ? choice.reason : choice.reason + "; " + listed.problem);
    }
    const Device& device = *choice.device;
    // llama.cpp counts the output layer as one more.
    const int total = shape && shape->layers > 0 ? static_cast<int>(shape->layers) + 1 : 0;
    std::vector<std::string> arguments = {"--device", device.id};
    int layers = 0;
    if (request.gpu_layers) {
        layers = *request.gpu_layers;
        arguments.insert(arguments.end(), {"--gpu-layers", std::to_string(layers), "--fit", "off"});
    } else if (const auto fitted = fitted_layers(server, model, context, memory, device)) {
        layers = *fitted < 0 ? (total > 0 ? total : 999) : *fitted;
        // The server fits again at start, the same way, and may also keep
        // parts of a layer (a mixture of experts' weights) on the processor.
        arguments.insert(arguments.end(), {"--fit", "on"});
    } else {
        layers = total > 0 ? layers_by_size(device.free_bytes, model_bytes, total,
                                            context_cache_bytes(shape, context, memory))
                           : 0;
        arguments.insert(arguments.end(), {"--gpu-layers", std::to_string(layers), "--fit", "off"});
    }
    if (layers == 0) {
        return on_processor(device.id + " (" + device.name + ") has room for none of the model's layers (" +
                            gigabytes(device.free_bytes) + " free)");
    }
    return {std::move(arguments), placement_line(device, layers, total, ""), true};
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

    Placement placement = place_model(server.value(), model.value(), model_bytes, shape, context, memory,
                                      options.device, !pool.addresses.empty());

    const fs::path log = home / path_from("serve-" + std::to_string(port) + ".log");
    auto base_arguments =
        server_arguments(model.value(), id, port, threads, context, memory, pool.addresses);
    if (options.embeddings) add_embedding_arguments(base_arguments, context);
    std::error_code ignored;
    ProcessId pid = 0;
    for (;;) {
        std::fprintf(stderr, "%s\n", placement.line.c_str());
        std::fflush(stderr);
        auto arguments = base_arguments;
        arguments.insert(arguments.end(), placement.arguments.begin(), placement.arguments.end());
        bool recorded = false;
        auto started = platform::hand_over_to_server(
            path_text(server.value()), arguments, path_text(log),
            [&](ProcessId started_pid) {
                ServedRecord record{started_pid, std::string(id), 0, ""};
                if (const auto facts = platform::running_process(started_pid);
                    facts && facts->arguments.empty()) {
                    record.started = facts->started;
                    record.image = facts->image;
                }
                recorded = write_served_record(port, record);
                return recorded;
            });
        if (!started) {
            if (!recorded) return Error{"cannot write " + path_text(served_record_file(port))};
            fs::remove(served_record_file(port), ignored);
            return Error{"cannot start " + path_text(server.value()) + ": " + started.error().message};
        }

        // The server runs beside this command: wait until it listens, so that a
        // server that cannot start is reported here, with its log.
        pid = started.value();
        const auto deadline = std::chrono::steady_clock::now() + listen_wait;
        bool ended = false;
        while (!platform::tcp_accepts("127.0.0.1", static_cast<std::uint16_t>(port),
                                      std::chrono::milliseconds(200))) {
            if (!platform::running_process(pid)) {
                ended = true;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ended) break;
        fs::remove(served_record_file(port), ignored);
        // A GPU driver that fails while the model loads leaves the model on
        // the processor, not without an engine.
        if (placement.on_gpu) {
            placement = on_processor("llama-server ended while it loaded the model on the GPU; its output is in " +
                                     path_text(log));
            continue;
        }
        return Error{"llama-server ended before it listened on port " + std::to_string(port) +
                     "; its output is in " + path_text(log)};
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
