#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/engine_system.hpp"
#include "pull_progress.hpp"

namespace orvane::engine {

// What a pull does after one request.
enum class Next { done, retry, give_up };

struct Attempt {
    Next next;
    std::string reason;
    bool progressed = false;  // bytes reached the disk
};

// One request for the model at `address` into `file`: the rest of it when
// the partial file on disk is described by `meta` and the hub still serves
// that same file (If-Range), else the whole file from its first byte.
// Progress goes to `status` and to standard output; `http_status` is the
// last answer's status.
Attempt download_once(platform::HttpClient& http, const std::string& address,
                      platform::DataFile& file, std::string_view id, PullProgress& status,
                      const std::filesystem::path& meta, int& http_status);

// 64 hexadecimal digits, optionally quoted: the SHA-256 the hub gives for a
// large file; "" for anything else.
std::string sha256_of_tag(std::string_view tag);

// "12.5 MiB", for progress lines.
std::string mebibytes(std::uint64_t bytes);

}  // namespace orvane::engine
