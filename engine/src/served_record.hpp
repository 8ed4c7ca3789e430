#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/engine_system.hpp"

namespace orvane::engine {

// ~/.orvane/serve-<port>.pid names the llama-server that `orvane serve` left
// on that port and the model it serves. A later serve of another model stops
// that process and takes its place; a port held by any other program is never
// touched. serve-<port>.lock orders serves that overlap (the interface may
// start one from two places at once).
//
// Where the server takes this command's place (exec keeps the pid), its
// command line tells it apart from an unrelated process given the same pid
// later. Where it runs beside the command, the record also keeps its
// creation time and image: the pid and that time name one process for good.

struct ServedRecord {
    platform::ProcessId pid = 0;
    std::string model;
    std::uint64_t started = 0;  // 0: not recorded
    std::string image;
};

// ~/.orvane/serve-<port>.pid
std::filesystem::path served_record_file(int port);

std::optional<ServedRecord> read_served_record(int port);

// Replaces the record whole; false when it could not be written.
bool write_served_record(int port, const ServedRecord& record);

// The recorded process is still the server we started for that model and port,
// not an unrelated process that was given the same pid later.
bool is_our_server(const ServedRecord& record, int port);

}  // namespace orvane::engine
