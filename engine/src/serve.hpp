#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "context.hpp"
#include "devices.hpp"

namespace orvane::engine {

// The page's own origin: the one origin the server lets read its answers.
inline constexpr std::string_view interface_origin = "orvane://localhost";

struct ThreadCounts {
    int generation;
    int batch;
};

// Threads for this machine, from the processors this process may run on.
ThreadCounts thread_counts();

// llama-server: $ORVANE_LLAMA_SERVER, else beside this executable, else the
// first one on PATH.
Result<std::filesystem::path> find_llama_server();

// Resolves the model and hands over to llama-server, after stopping a server
// that an earlier serve left on the port for another model. Where the system
// can, llama-server takes this process's place; elsewhere it starts detached
// and this returns once it listens (or after a minute of loading).
// Returns success without starting anything when that earlier server already
// serves this model; returns an error when the server cannot start, or when
// the port is held by a program that is not ours (which is left alone).
// What the user set for a serve; absent: chosen for the model and machine.
struct ServeOptions {
    std::optional<int> context_size;
    std::optional<int> threads;
    // How the context's keys and values are kept: 16-bit floats, or 8-bit
    // blocks that take about half the memory (and need flash attention).
    ContextMemory context_memory = ContextMemory::full;
    // Serve the model's embeddings (/v1/embeddings, mean pooled) instead of
    // chat.
    bool embeddings = false;
    // The GPU and how many layers go there; by default the GPU with the most
    // free memory, as many layers as fit.
    DeviceRequest device;
};

Result<Unit> serve(std::string_view id, int port, const ServeOptions& options = {});

// Stops every server that `serve` left running, on any port, with the same
// checks as a replacement (a process that is not that server is left alone),
// and forgets their records: for an uninstaller, which cannot remove a
// program that runs.
Result<Unit> stop_servers();

}  // namespace orvane::engine
