#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvane::engine {

// The RPC worker program (llama.cpp's ggml-rpc-server): $ORVANE_RPC_SERVER,
// else beside this executable, else beside the llama-server `serve` runs,
// else on PATH.
Result<std::filesystem::path> find_rpc_server();

// `orvane worker`: lends this computer's memory and processor to a server on
// another computer, in the foreground, on `host` (loopback unless the user
// names an address) and `port`. Returns only when the worker ends or cannot
// start.
Result<int> run_worker(std::string_view host, int port);

// The workers in ~/.orvane/workers.json that answered, for llama-server's
// --rpc, and what they lend; the others with why they were left out.
struct WorkerPool {
    std::vector<std::string> addresses;  // host:port, as written
    std::uint64_t free_bytes = 0;
    std::vector<std::string> left_out;   // "name (address): why"
    std::string list_error;              // the list could not be read: why
};

// Checks each worker in the list, printing a line for each on standard error.
WorkerPool gather_workers();

}  // namespace orvane::engine
