#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace orvane::ai {

// The answer to the port probe. The served model is not asked for: `model` is
// the default model whenever something answers.
struct EngineStatus {
    bool running = false;
    std::string endpoint;
    std::optional<std::string> model;
    std::string version;
};

void to_json(nlohmann::ordered_json& json, const EngineStatus& status);

// The first engine candidate that exists on disk, as written (relative ones
// stay relative to the working directory), or nothing.
std::optional<std::string> find_engine_executable();

EngineStatus check_orvane_engine();
// The same probe against any loopback port (tests cannot count on 8080).
EngineStatus engine_status_on_port(std::uint16_t port);

// What the engine is started with besides the model; each left out lets the
// engine choose.
struct ServeOptions {
    std::optional<std::int64_t> ctx_size{};  // tokens of context
    std::optional<std::int64_t> threads{};
    // "full" or "compact" (the context in 8-bit blocks).
    std::optional<std::string> context_memory{};
    // "auto", "cpu" (the processor only) or a GPU as the engine names it.
    std::optional<std::string> device{};
    std::optional<std::int64_t> gpu_layers{};  // layers put on the GPU
};

// The values a caller may ask for; the command bridge refuses others before
// anything starts.
inline constexpr std::int64_t min_ctx_size = 256;
inline constexpr std::int64_t max_ctx_size = 1 << 20;
inline constexpr std::int64_t min_threads = 1;
inline constexpr std::int64_t max_threads = 1024;
inline constexpr std::int64_t min_gpu_layers = 0;
inline constexpr std::int64_t max_gpu_layers = 999;
// A device name longer than this is no device's.
inline constexpr std::size_t max_device_name = 256;

// Start the engine detached and return at once; success means only that the
// process was created. A context memory or device it cannot pass on is
// refused before anything starts.
Result<std::string> spawn_orvane_server(const std::optional<std::string>& model,
                                        const ServeOptions& options = {});
Result<std::string> pull_model(const std::string& model);

}  // namespace orvane::ai
