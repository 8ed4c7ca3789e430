#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::models {

// How a pull is getting on, kept by the engine beside the download as
// <id>.pull.json in the models folder and read by the host for the models
// page. One JSON object: "model", "state" ("running", "done" or "failed"),
// "received" and "total" bytes ("total" null while unknown), "error" (null
// unless failed), "pid" of the pulling process and "updated" (milliseconds
// since the epoch, rewritten at least every few seconds while running).
struct PullRecord {
    std::string model;
    std::string state;
    std::optional<std::uint64_t> received;
    std::optional<std::uint64_t> total;
    std::optional<std::string> error;
    std::uint64_t pid = 0;
    std::int64_t updated = 0;
};

// A running record older than this belongs to a pull whose process is gone.
inline constexpr std::chrono::seconds pull_record_stale_after{60};

// <folder>/<id>.pull.json; the folder and the id as UTF-8.
std::filesystem::path pull_record_path(std::string_view folder, std::string_view id);

// Replaces the record whole (written beside it, then renamed over it), so a
// reader never sees half of one. False when it could not be written.
bool write_pull_record(const std::filesystem::path& file, const PullRecord& record);

// Nothing when there is no record or it is not one (no object with a text
// "state"); members of the wrong type read as absent.
std::optional<PullRecord> read_pull_record(const std::filesystem::path& file);

// A record still refreshed by a running pull.
bool pull_record_live(const PullRecord& record, std::chrono::system_clock::time_point now);

std::int64_t record_time(std::chrono::system_clock::time_point time);

}  // namespace orvane::models
