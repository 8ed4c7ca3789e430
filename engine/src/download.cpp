#include "download.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/text.hpp"
#include "model_files.hpp"
#include "part_meta.hpp"

namespace orvane::engine {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::DataFile;

namespace {

// A transfer slower than this for this long is treated as a dropped line.
constexpr long stall_bytes_per_second = 1024;
constexpr long stall_seconds = 60;

std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' ||
                     text[e - 1] == '\n'))
        --e;
    return std::string(text.substr(b, e - b));
}

}  // namespace

// 64 hexadecimal digits, optionally quoted: the SHA-256 the hub gives for a
// large file; anything else is no published digest.
std::string sha256_of_tag(std::string_view tag) {
    std::string value = ascii_lower(trim(tag));
    if (value.size() == 66 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, 64);
    }
    if (value.size() != 64) return "";
    for (char c : value) {
        if (hex_digit(c) < 0) return "";
    }
    return value;
}

std::string mebibytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    return text;
}

namespace {

struct Transfer final : platform::HttpReceiver {
    void header_line(std::string_view line) override;
    bool body(int status, const char* data, size_t length) override;
    void progress(uint64_t received, uint64_t total) override;

    DataFile* file = nullptr;
    std::string_view id;
    PullProgress* status = nullptr;
    const fs::path* meta = nullptr;
    Validators kept;      // of the partial file on disk
    uint64_t offset = 0;  // bytes kept from before this request
    uint64_t written = 0;
    bool body_started = false;
    bool to_file = false;
    // Of the response being read (a redirect chain brings several).
    std::optional<uint64_t> range_start;
    std::optional<uint64_t> range_total;
    std::optional<uint64_t> content_length;
    std::string etag;
    std::string last_modified;
    // Published on any response of the chain (the hub's redirect carries it).
    std::string sha256;
    std::string failure;   // why writing stopped
    bool restart = false;  // what is on disk cannot be continued
    int last_percent = -1;
    Clock::time_point last_line{};
    Clock::time_point last_status{};
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

void Transfer::header_line(std::string_view line) {
    auto& t = *this;
    auto value_of = [&](std::string_view name) { return trim(line.substr(name.size())); };
    if (starts_with_ignoring_case(line, "http/")) {
        t.range_start.reset();
        t.range_total.reset();
        t.content_length.reset();
        t.etag.clear();
        t.last_modified.clear();
    } else if (starts_with_ignoring_case(line, "content-range:")) {
        const std::string value = value_of("content-range:");
        uint64_t first = 0, last = 0, total = 0;
        if (std::sscanf(value.c_str(), "bytes %" SCNu64 "-%" SCNu64 "/%" SCNu64, &first, &last,
                        &total) == 3) {
            t.range_start = first;
            t.range_total = total;
        } else if (std::sscanf(value.c_str(), "bytes */%" SCNu64, &total) == 1) {
            t.range_total = total;
        }
    } else if (starts_with_ignoring_case(line, "content-length:")) {
        t.content_length = std::strtoull(value_of("content-length:").c_str(), nullptr, 10);
    } else if (starts_with_ignoring_case(line, "etag:")) {
        const std::string value = value_of("etag:");
        // A weak tag cannot guard a range request.
        if (!starts_with_ignoring_case(value, "w/")) t.etag = value;
    } else if (starts_with_ignoring_case(line, "last-modified:")) {
        t.last_modified = value_of("last-modified:");
    } else if (starts_with_ignoring_case(line, "x-linked-etag:")) {
        // The hub's SHA-256 of a large file, on the answer that redirects to it.
        if (auto digest = sha256_of_tag(value_of("x-linked-etag:")); !digest.empty()) {
            t.sha256 = digest;
        }
    }
}

// Whether the rest the server offers belongs to the file the partial came
// from: every validator both sides know must agree.
bool same_file(const Transfer& t) {
    if (!t.range_total || t.range_total != t.kept.size) return false;
    if (!t.kept.etag.empty() && !t.etag.empty() && t.etag != t.kept.etag) return false;
    if (!t.kept.last_modified.empty() && !t.last_modified.empty() &&
        t.last_modified != t.kept.last_modified) {
        return false;
    }
    if (!t.kept.sha256.empty() && !t.sha256.empty() && t.sha256 != t.kept.sha256) return false;
    return true;
}

bool Transfer::body(int status, const char* data, size_t length) {
    auto& t = *this;
    if (!t.body_started) {
        t.body_started = true;
        if (status == 206) {
            if (t.range_start != t.offset) {
                t.failure = "the server sent another part of the file than was asked for";
                t.restart = true;
                return false;
            }
            if (!same_file(t)) {
                t.failure = "the file on the hub changed since the partial download";
                t.restart = true;
                return false;
            }
        } else if (status >= 200 && status < 300) {
            // The whole file instead of the rest (the hub's file changed, or it
            // ignores ranges): start again from its first byte.
            if (t.offset > 0) {
                if (auto truncated = t.file->truncate(); !truncated) {
                    t.failure = "cannot truncate the temporary file: " + truncated.error().message;
                    return false;
                }
            }
            t.offset = 0;
            t.kept = Validators{t.etag, t.last_modified, t.content_length, t.sha256};
            if (!write_validators(*t.meta, t.kept)) {
                t.failure = "cannot write " + path_text(*t.meta);
                return false;
            }
        }
        t.to_file = status >= 200 && status < 300;
    }
    if (!t.to_file) return true;  // an error page; the status says enough
    if (auto wrote = t.file->write_at(data, length, t.offset + t.written); !wrote) {
        t.failure = "cannot write the temporary file: " + wrote.error().message;
        return false;
    }
    t.written += length;
    return true;
}

void Transfer::progress(uint64_t now, uint64_t total) {
    auto& t = *this;
    const auto at = Clock::now();
    const uint64_t have = t.offset + (t.to_file ? static_cast<uint64_t>(now) : 0);
    const std::optional<uint64_t> whole =
        t.to_file && total > 0 ? std::optional<uint64_t>(t.offset + static_cast<uint64_t>(total))
                               : t.kept.size;
    if (at - t.last_status >= std::chrono::milliseconds(250)) {
        t.status->running(have, whole);
        t.last_status = at;
    }
    if (!t.to_file) return;
    if (total > 0) {
        const int percent = static_cast<int>(have * 100 / *whole);
        if (percent == t.last_percent) return;
        if (percent != 100 && at - t.last_line < std::chrono::milliseconds(250)) return;
        t.last_percent = percent;
        std::printf("orvane: pull %.*s: %d%% (%s of %s)\n", int(t.id.size()), t.id.data(), percent,
                    mebibytes(have).c_str(), mebibytes(*whole).c_str());
    } else {
        if (at - t.last_line < std::chrono::seconds(2)) return;
        std::printf("orvane: pull %.*s: %s\n", int(t.id.size()), t.id.data(),
                    mebibytes(have).c_str());
    }
    t.last_line = at;
    std::fflush(stdout);
}

}  // namespace

Attempt download_once(platform::HttpClient& http, const std::string& address, DataFile& file,
                      std::string_view id, PullProgress& status, const fs::path& meta,
                      int& http_status) {
    Transfer t;
    t.file = &file;
    t.id = id;
    t.status = &status;
    t.meta = &meta;
    t.offset = file.size();
    auto truncate = [&]() -> std::optional<Attempt> {
        if (auto truncated = file.truncate(); !truncated) {
            return Attempt{Next::give_up, "cannot truncate: " + truncated.error().message};
        }
        return std::nullopt;
    };
    if (t.offset > 0) {
        // Without a record of what the partial file is, it cannot be told
        // apart from the start of another file: only a fresh start is safe.
        const auto kept = read_validators(meta);
        if (kept && resumable(*kept) && t.offset < *kept->size) {
            t.kept = *kept;
        } else {
            if (auto failed = truncate()) return *failed;
            t.offset = 0;
        }
    }
    platform::HttpGet request;
    request.url = address;
    // Models come over verified TLS only; plain HTTP is there for a test hub.
    request.plain_http_allowed = address.rfind("http://", 0) == 0;
    request.user_agent = "orvane/0.1.0";
    request.connect_timeout = std::chrono::seconds(30);
    request.stall_bytes_per_second = stall_bytes_per_second;
    request.stall_time = std::chrono::seconds(stall_seconds);
    if (t.offset > 0) {
        request.range_from = t.offset;
        // The server itself sends the whole file instead of the rest when its
        // file is no longer the one named here.
        const std::string& validator = t.kept.etag.empty() ? t.kept.last_modified : t.kept.etag;
        request.headers.push_back("If-Range: " + validator);
        std::printf("orvane: pull %.*s: resuming after %s\n", int(id.size()), id.data(),
                    mebibytes(t.offset).c_str());
        std::fflush(stdout);
    }
    const platform::HttpOutcome outcome = http.get(request, t);
    http_status = outcome.status;
    const bool progressed = t.written > 0;
    const std::string http_text = "HTTP " + std::to_string(http_status) + " from " + address;
    status.running(file.size(), t.kept.size);

    if (t.restart) {
        if (auto failed = truncate()) return *failed;
        return {Next::retry, t.failure, true};
    }
    if (!t.failure.empty()) return {Next::give_up, t.failure};
    if (http_status == 416) {
        // Nothing left after our offset: the file on the hub is no longer the
        // one we have the start of. Begin again.
        if (auto failed = truncate()) return *failed;
        return {Next::retry, http_text, true};
    }
    if (http_status >= 400 && http_status < 500 && http_status != 408 && http_status != 429) {
        return {Next::give_up, http_text};
    }
    if (http_status >= 500 || http_status == 408 || http_status == 429) {
        return {Next::retry, http_text, progressed};
    }
    if (!outcome.completed) {
        return {outcome.permanent ? Next::give_up : Next::retry, outcome.error, progressed};
    }
    if (http_status < 200 || http_status >= 300) return {Next::give_up, http_text};
    if (t.kept.size && file.size() != *t.kept.size) {
        return {Next::retry, "the transfer ended before the end of the file", progressed};
    }
    return {Next::done, ""};
}

}  // namespace orvane::engine
