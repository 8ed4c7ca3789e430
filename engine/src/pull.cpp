#include "pull.hpp"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "model_files.hpp"
#include "platform/engine_system.hpp"

namespace orvane::engine {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::DataFile;

namespace {

// Attempts in a row that make no progress before giving up; an attempt that
// got bytes to disk starts the count afresh, so a long download on a flaky
// line keeps going for as long as it advances.
constexpr int attempts_without_progress = 5;
constexpr std::chrono::seconds first_pause{1};
// A transfer slower than this for this long is treated as a dropped line.
constexpr long stall_bytes_per_second = 1024;
constexpr long stall_seconds = 60;
// How often the status record is rewritten while nothing else changes, so
// that a reader can tell a live pull from one whose process is gone.
constexpr std::chrono::seconds status_heartbeat{2};

std::chrono::milliseconds first_retry_pause() {
    if (const char* text = std::getenv("ORVANE_PULL_RETRY_MS"); text && *text) {
        return std::chrono::milliseconds(std::strtol(text, nullptr, 10));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(first_pause);
}

std::string hub() {
    std::string address(model_sources::hub);
    if (const char* override = std::getenv("ORVANE_HUB_URL"); override && *override) {
        address = override;
    }
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

fs::path status_file(const fs::path& folder, std::string_view id) {
    return folder / path_from(std::string(id) + ".pull.json");
}

namespace {

// The pull's progress and outcome, for the host to show: <id>.pull.json in the
// models folder, replaced whole on every write so a reader never sees half.
class StatusRecord {
public:
    StatusRecord(fs::path file, std::string_view id) : file_(std::move(file)), id_(id) {}

    void running(uint64_t received, std::optional<uint64_t> total) {
        write("running", received, total, "");
    }
    void done(uint64_t size) { write("done", size, size, ""); }
    void failed(const std::string& reason) { write("failed", received_, total_, reason); }

private:
    void write(std::string_view state, uint64_t received, std::optional<uint64_t> total,
               const std::string& error) {
        received_ = received;
        total_ = total;
        std::string text = "{\"model\":" + json_string(id_) + ",\"state\":\"" +
                           std::string(state) + "\",\"received\":" + std::to_string(received) +
                           ",\"total\":" + (total ? std::to_string(*total) : "null") +
                           ",\"error\":" + (error.empty() ? "null" : json_string(error)) +
                           ",\"pid\":" + std::to_string(platform::current_process_id()) +
                           ",\"updated\":" + std::to_string(now_ms()) + "}\n";
        fs::path temp = file_;
        temp += path_from("." + std::to_string(platform::current_process_id()) + ".tmp");
        {
            std::ofstream out(temp, std::ios::trunc | std::ios::binary);
            out << text;
            if (!out.flush()) return;  // a status nobody can read stops no download
        }
        std::error_code ignored;
        fs::rename(temp, file_, ignored);
        if (ignored) fs::remove(temp, ignored);
    }

    fs::path file_;
    std::string id_;
    uint64_t received_ = 0;
    std::optional<uint64_t> total_;
};

// What identifies the file a partial download came from, kept in FILE.part.meta
// beside it: a resume continues only a file the hub still serves unchanged.
struct Validators {
    std::string etag;           // strong entity tag, quotes included
    std::string last_modified;  // HTTP date
    std::optional<uint64_t> size;
    std::string sha256;  // lower-case hex, when the hub publishes one
};

std::optional<Validators> read_validators(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    Validators v;
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "etag") v.etag = value;
        if (key == "last-modified") v.last_modified = value;
        if (key == "size") v.size = std::strtoull(value.c_str(), nullptr, 10);
        if (key == "sha256") v.sha256 = value;
    }
    return v;
}

bool write_validators(const fs::path& file, const Validators& v) {
    std::ofstream out(file, std::ios::trunc);
    if (!v.etag.empty()) out << "etag " << v.etag << '\n';
    if (!v.last_modified.empty()) out << "last-modified " << v.last_modified << '\n';
    if (v.size) out << "size " << *v.size << '\n';
    if (!v.sha256.empty()) out << "sha256 " << v.sha256 << '\n';
    return static_cast<bool>(out.flush());
}

// A resume is safe only when the partial file can be matched to the hub's
// file by a validator the server compares for us (If-Range) and by its size.
bool resumable(const Validators& v) {
    return v.size && (!v.etag.empty() || !v.last_modified.empty());
}

std::string trim(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' ||
                     text[e - 1] == '\n'))
        --e;
    return std::string(text.substr(b, e - b));
}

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

Result<std::string> sha256_file(const DataFile& file) {
    platform::Sha256 hash;
    if (!hash.ready()) return Error{"cannot compute SHA-256"};
    std::vector<char> buffer(1 << 20);
    for (uint64_t at = 0;;) {
        auto n = file.read_at(buffer.data(), buffer.size(), at);
        if (!n) return Error{"cannot read the downloaded file: " + n.error().message};
        if (n.value() == 0) break;
        hash.update(buffer.data(), n.value());
        at += n.value();
    }
    return hash.hex_digest();
}

// The temporary file, locked: two pulls of one model (the interface starts a
// new process for every click) must not write into the same file.
Result<DataFile> open_locked(const fs::path& part) {
    const std::string name = path_text(part);
    for (int tries = 0; tries < 3; ++tries) {
        auto file = DataFile::open(name);
        if (!file) return Error{"cannot write " + name + ": " + file.error().message};
        auto lock = file.value().try_lock();
        if (!lock) return Error{"cannot lock " + name + ": " + lock.error().message};
        if (lock.value() == DataFile::Lock::busy) {
            return Error{"another orvane process is already downloading " + name};
        }
        // The holder before us may have renamed the file into place (or removed
        // it) just as we opened it; then the lock guards nothing, so start over.
        if (file.value().is_at(name)) return std::move(file.value());
    }
    return Error{"cannot lock " + name + ": it keeps being replaced"};
}

std::string mebibytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    return text;
}

struct Transfer final : platform::HttpReceiver {
    void header_line(std::string_view line) override;
    bool body(int status, const char* data, size_t length) override;
    void progress(uint64_t received, uint64_t total) override;

    DataFile* file = nullptr;
    std::string_view id;
    StatusRecord* status = nullptr;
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

enum class Next { done, retry, give_up };

struct Attempt {
    Next next;
    std::string reason;
    bool progressed = false;
};

Attempt download_once(platform::HttpClient& http, const std::string& address, DataFile& file,
                      std::string_view id, StatusRecord& status, const fs::path& meta,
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

bool is_gguf(const DataFile& file) {
    char magic[4];
    auto n = file.read_at(magic, sizeof magic, 0);
    return n && n.value() == 4 && std::memcmp(magic, "GGUF", 4) == 0;
}

void remove_if_empty(const fs::path& part, const fs::path& meta, const DataFile& file) {
    if (file.size() == 0) {
        platform::remove_file(path_text(part));
        platform::remove_file(path_text(meta));
    }
}

void remove_partial(const fs::path& part, const fs::path& meta) {
    platform::remove_file(path_text(part));
    platform::remove_file(path_text(meta));
}

struct Pulled {
    fs::path file;
    uint64_t size = 0;
};

Result<Pulled> pull_into(std::string_view id, const fs::path& folder, StatusRecord& status,
                         bool& record_owned) {
    auto address = download_address(id);
    if (!address) return address.error();
    const auto* source = find_catalog_source(id);

    const fs::path final_file = folder / path_from(source->filename);
    const fs::path part = folder / path_from(std::string(source->filename) + ".part");
    const fs::path meta = folder / path_from(std::string(source->filename) + ".part.meta");

    auto already = [&]() -> Result<Pulled> {
        std::printf("orvane: %.*s is already installed at %s\n", int(id.size()), id.data(),
                    path_text(final_file).c_str());
        std::error_code error;
        return Pulled{final_file, fs::file_size(final_file, error)};
    };
    if (present(final_file)) return already();
    auto locked = open_locked(part);
    if (!locked) {
        record_owned = false;
        return locked.error();
    }
    DataFile& file = locked.value();
    // Another process may have finished the same download while we waited.
    if (present(final_file)) {
        remove_if_empty(part, meta, file);
        return already();
    }
    status.running(0, std::nullopt);

    std::printf("orvane: pull %.*s from %s\n", int(id.size()), id.data(), address.value().c_str());
    std::fflush(stdout);
    platform::HttpClient http;
    if (!http.ready()) return Error{"cannot start the HTTP client"};

    int failures = 0;
    auto pause = first_retry_pause();
    for (;;) {
        int http_status = 0;
        const Attempt attempt =
            download_once(http, address.value(), file, id, status, meta, http_status);
        if (attempt.next == Next::done) break;
        if (attempt.next == Next::give_up) {
            // The hub has no such file: a partial copy of it is worth nothing.
            if (http_status == 404 || http_status == 410) {
                remove_partial(part, meta);
            } else {
                remove_if_empty(part, meta, file);
            }
            return Error{"cannot download " + std::string(id) + ": " + attempt.reason};
        }
        if (attempt.progressed) {
            failures = 0;
            pause = first_retry_pause();
        }
        if (++failures >= attempts_without_progress) {
            remove_if_empty(part, meta, file);
            return Error{"cannot download " + std::string(id) + " after " +
                         std::to_string(failures) + " attempts: " + attempt.reason +
                         (file.size() > 0 ? " (run the pull again to resume)" : "")};
        }
        std::printf("orvane: pull %.*s: %s; trying again in %lld ms\n", int(id.size()), id.data(),
                    attempt.reason.c_str(), static_cast<long long>(pause.count()));
        std::fflush(stdout);
        // Sleep in steps, keeping the record fresh for whoever watches it.
        for (auto slept = std::chrono::milliseconds(0); slept < pause;) {
            const auto step = std::min<std::chrono::milliseconds>(pause - slept, status_heartbeat);
            std::this_thread::sleep_for(step);
            slept += step;
            status.running(file.size(), std::nullopt);
        }
        pause *= 2;
    }

    // A hub answering with a page instead of the file must not leave a
    // "model" that the listing counts as installed and the server cannot load.
    if (!is_gguf(file)) {
        remove_partial(part, meta);
        return Error{"cannot download " + std::string(id) + ": " + address.value() +
                     " did not send a GGUF file"};
    }
    // Where the hub publishes the file's SHA-256, nothing else is installed:
    // a damaged or spliced file is removed rather than given the final name.
    const auto kept = read_validators(meta);
    if (kept && !kept->sha256.empty()) {
        std::printf("orvane: pull %.*s: checking SHA-256\n", int(id.size()), id.data());
        std::fflush(stdout);
        auto digest = sha256_file(file);
        if (!digest) return digest.error();
        if (digest.value() != kept->sha256) {
            remove_partial(part, meta);
            return Error{"cannot download " + std::string(id) +
                         ": the file does not match the hub's SHA-256 (expected " + kept->sha256 +
                         ", got " + digest.value() + "); it was removed"};
        }
    }
    const uint64_t size = file.size();
    if (auto synced = file.sync(); !synced) {
        return Error{"cannot write " + path_text(part) + ": " + synced.error().message};
    }
    if (auto renamed = platform::rename_file(path_text(part), path_text(final_file)); !renamed) {
        return Error{"cannot rename " + path_text(part) + ": " + renamed.error().message};
    }
    platform::remove_file(path_text(meta));
    platform::sync_folder(path_text(folder));
    std::printf("orvane: pulled %.*s into %s\n", int(id.size()), id.data(),
                path_text(final_file).c_str());
    std::fflush(stdout);
    return Pulled{final_file, size};
}

}  // namespace

Result<std::string> download_address(std::string_view id) {
    const auto* source = find_catalog_source(id);
    if (!source) {
        std::string known;
        for (const auto& entry : model_sources::models) {
            known += (known.empty() ? "" : ", ") + std::string(entry.id);
        }
        return Error{quoted(id) + " is not a catalog model; catalog ids: " + known};
    }
    return hub() + std::string(source->download_path);
}

Result<Unit> pull(std::string_view id) {
    if (auto checked = check_model_id(id); !checked) return checked.error();
    const fs::path folder = models_folder();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return Error{"cannot create " + path_text(folder) + ": " + error.message()};

    StatusRecord status(status_file(folder, id), id);
    bool record_owned = true;
    auto pulled = pull_into(id, folder, status, record_owned);
    if (!pulled) {
        if (record_owned) status.failed(pulled.error().message);
        return pulled.error();
    }
    status.done(pulled.value().size);
    return success();
}

}  // namespace orvane::engine
