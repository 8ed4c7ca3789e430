#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::engine {

// The pull record (models/pull_record.hpp) of this process's pull: each call
// replaces it whole, stamped with this process and the time.
class PullProgress {
public:
    PullProgress(std::filesystem::path file, std::string_view id);

    void running(std::uint64_t received, std::optional<std::uint64_t> total);
    void done(std::uint64_t size);
    void failed(const std::string& reason);

private:
    void write(std::string_view state, std::uint64_t received, std::optional<std::uint64_t> total,
               std::optional<std::string> error);

    std::filesystem::path file_;
    std::string id_;
    std::uint64_t received_ = 0;
    std::optional<std::uint64_t> total_;
};

}  // namespace orvane::engine
