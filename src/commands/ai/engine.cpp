#include "commands/ai/engine.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "commands/ai/pull_status.hpp"
#include "models/catalog.hpp"
#include "platform/platform.hpp"

namespace orvane::ai {
namespace {

// How long the port probe waits: long enough for a loaded machine to accept,
// short enough that the window (whose thread runs the probe) stays usable.
constexpr std::chrono::milliseconds probe_timeout{400};
constexpr const char* engine_version = "0.1.0";

std::string join_all(std::initializer_list<std::string_view> parts) {
    std::string path;
    for (auto part : parts) path = platform::join_path(path, part);
    return path;
}

std::string engine_file() { return platform::executable_file_name("orvane"); }

// A value shown back to the page as it came.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// What the engine can take as a device: one printable argument, not an option.
bool is_device_name(std::string_view name) {
    if (name.empty() || name.size() > max_device_name || name.front() == '-') return false;
    return std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// In order of precedence. The first and fourth are where a user's own copy
// lives under the home folder; the two relative ones find a copy shipped
// beside the host, the parent winning; the bare name goes to the program
// search.
std::array<std::string, 5> engine_candidates() {
    const std::string home = platform::home_folder();
    const std::string file = engine_file();
    return {
        join_all({home, "Documents", "orvane", "orvane-cli", "bin", file}),
        join_all({"..", "orvane-cli", "bin", file}),
        join_all({".", "orvane-cli", "bin", file}),
        join_all({home, ".orvane", "bin", file}),
        file,
    };
}

Result<std::string> start_engine(const std::vector<std::string>& args, const std::string& not_found,
                                 const std::string& failed, const std::string& started) {
    const auto executable = find_engine_executable();
    if (!executable) return Error{not_found};
    const auto start = platform::start_detached(*executable, args);
    if (!start) return Error{failed + start.error().message};
    return started;
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const EngineStatus& status) {
    json = nlohmann::ordered_json{
        {"running", status.running},
        {"endpoint", status.endpoint},
        {"model",
         status.model ? nlohmann::ordered_json(*status.model) : nlohmann::ordered_json(nullptr)},
        {"version", status.version},
    };
}

std::optional<std::string> find_engine_executable() {
    for (auto& candidate : engine_candidates()) {
        // Any entry wins, a folder included: a broken install should say so
        // when started rather than fall through to another copy.
        if (platform::file_info(candidate).ok()) return std::move(candidate);
    }
    return std::nullopt;
}

EngineStatus engine_status_on_port(std::uint16_t port) {
    const bool running = platform::tcp_accepts("127.0.0.1", port, probe_timeout);
    return EngineStatus{
        .running = running,
        .endpoint = "http://localhost:" + std::to_string(models::engine_port()),
        .model = running ? std::optional<std::string>(models::default_model()) : std::nullopt,
        .version = engine_version,
    };
}

EngineStatus check_orvane_engine() { return engine_status_on_port(models::engine_port()); }

Result<std::string> spawn_orvane_server(const std::optional<std::string>& model,
                                        const ServeOptions& options) {
    const std::string id = model.value_or(std::string(models::default_model()));
    const std::string file = engine_file();
    std::vector<std::string> args{"serve", "--model", id, "--port", std::to_string(models::engine_port())};
    if (options.ctx_size)
        args.insert(args.end(), {"--ctx-size", std::to_string(*options.ctx_size)});
    if (options.threads) args.insert(args.end(), {"--threads", std::to_string(*options.threads)});
    if (const auto& memory = options.context_memory) {
        if (*memory != "full" && *memory != "compact")
            return Error{"context_memory must be \"full\" or \"compact\", not " + quoted(*memory)};
        args.insert(args.end(), {"--context-memory", *memory});
    }
    if (const auto& device = options.device) {
        if (!is_device_name(*device)) return Error{"device is not a device's name: " + quoted(*device)};
        args.insert(args.end(), {"--device", *device});
    }
    if (options.gpu_layers)
        args.insert(args.end(), {"--gpu-layers", std::to_string(*options.gpu_layers)});
    return start_engine(
        args, file + " binary not found. Please verify orvane-cli/bin/" + file + " exists.",
        "Failed to start orvane process: ", "Orvane server started for model " + id);
}

Result<std::string> pull_model(const std::string& model) {
    forget_finished_pull(model);
    return start_engine({"pull", model}, engine_file() + " binary not found",
                        "Failed to start pull command: ", "Pull initiated for " + model);
}

}  // namespace orvane::ai
