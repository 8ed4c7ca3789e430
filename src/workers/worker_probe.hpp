#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "workers/workers_file.hpp"

namespace orvane::workers {

// What a worker says of itself when asked over its own protocol: that it is
// there, which protocol it speaks and how much memory its devices have.
struct Report {
    enum class State {
        ready,         // answered, and lends `free_bytes`
        busy,          // took the connection but not the greeting: it serves another
                       // server (a worker serves one at a time)
        unreachable,   // no connection: not running, wrong address, a firewall
        not_a_worker,  // something else listens there, or another protocol version
    };
    State state = State::unreachable;
    std::string detail;  // why, when not ready
    std::string version;  // the protocol's, "6.0.0"
    std::uint32_t devices = 0;
    std::uint64_t free_bytes = 0;
    std::uint64_t total_bytes = 0;
};

struct ProbeTimeouts {
    std::chrono::milliseconds connect{1500};
    std::chrono::milliseconds answer{1500};
    // The whole check, the name lookup included: a peer that answers slowly,
    // or a lookup that hangs, never holds the caller longer.
    std::chrono::milliseconds whole{4000};
};

// More devices than any computer lends: a peer that says so is no worker.
inline constexpr std::uint32_t max_devices = 256;

Report probe_worker(const Address& where, ProbeTimeouts timeouts = {});

// "ready", "busy", "unreachable", "not_a_worker".
const char* state_name(Report::State state);

}  // namespace orvane::workers
