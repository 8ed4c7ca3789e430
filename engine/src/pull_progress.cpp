/*
 * Turns the stages of a download into a record on disk. The three public calls all go through one
 * private write, which also remembers the last counts. A failure brings no counts of its own, so
 * it reports those.
 */
#include "pull_progress.hpp"

#include <chrono>

#include "models/pull_record.hpp"
#include "platform/engine_system.hpp"

namespace orvane::engine {

PullProgress::PullProgress(std::filesystem::path file, std::string_view id)
    : file_(std::move(file)), id_(id) {}

void PullProgress::running(std::uint64_t received, std::optional<std::uint64_t> total) {
    write("running", received, total, std::nullopt);
}

void PullProgress::done(std::uint64_t size) { write("done", size, size, std::nullopt); }

void PullProgress::failed(const std::string& reason) { write("failed", received_, total_, reason); }

void PullProgress::write(std::string_view state, std::uint64_t received,
                         std::optional<std::uint64_t> total, std::optional<std::string> error) {
    // Kept before the file is written, so a later failure reports the latest counts even if this
    // write fails. Without an earlier call they are 0 and no total.
    received_ = received;
    total_ = total;
    // A record nobody can write stops no download.
    (void)models::write_pull_record(
        file_, models::PullRecord{
                   .model = id_,
                   .state = std::string(state),
                   .received = received,
                   .total = total,
                   .error = std::move(error),
                   .pid = static_cast<std::uint64_t>(platform::current_process_id()),
                   .updated = models::record_time(std::chrono::system_clock::now()),
               });
}

}  // namespace orvane::engine
