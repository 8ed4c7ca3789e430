#include "pull.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "model_files.hpp"

namespace orvane::engine {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Attempts in a row that make no progress before giving up; an attempt that
// got bytes to disk starts the count afresh, so a long download on a flaky
// line keeps going for as long as it advances.
constexpr int attempts_without_progress = 5;
constexpr std::chrono::seconds first_pause{1};
// A transfer slower than this for this long is treated as a dropped line.
constexpr long stall_bytes_per_second = 1024;
constexpr long stall_seconds = 60;

std::string errno_text() { return std::strerror(errno); }

std::string hub() {
    std::string address(model_sources::hub);
    if (const char* override = std::getenv("ORVANE_HUB_URL"); override && *override) {
        address = override;
    }
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

class Curl {
public:
    Curl() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        handle_ = curl_easy_init();
    }
    ~Curl() {
        if (handle_) curl_easy_cleanup(handle_);
        curl_global_cleanup();
    }
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
    CURL* get() const { return handle_; }

private:
    CURL* handle_;
};

uint64_t file_size(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// The temporary file, locked: two pulls of one model (the interface starts a
// new process for every click) must not write into the same file.
Result<Fd> open_locked(const fs::path& part) {
    for (int tries = 0; tries < 3; ++tries) {
        Fd fd(open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (fd.get() < 0) return Error{"cannot write " + part.string() + ": " + errno_text()};
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                return Error{"another orvane process is already downloading " + part.string()};
            }
            return Error{"cannot lock " + part.string() + ": " + errno_text()};
        }
        // The holder before us may have renamed the file into place (or removed
        // it) just as we opened it; then the lock guards nothing, so start over.
        struct stat opened {
        }, named{};
        if (fstat(fd.get(), &opened) == 0 && stat(part.c_str(), &named) == 0 &&
            opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
            return fd;
        }
    }
    return Error{"cannot lock " + part.string() + ": it keeps being replaced"};
}

bool present(const fs::path& file) {
    std::error_code error;
    return fs::is_regular_file(file, error) && fs::file_size(file, error) > 0 && !error;
}

std::string mebibytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    return text;
}

struct Transfer {
    CURL* curl = nullptr;
    int fd = -1;
    std::string_view id;
    uint64_t offset = 0;  // bytes kept from before this request
    uint64_t written = 0;
    bool body_started = false;
    bool to_file = false;
    std::optional<uint64_t> range_start;
    std::optional<uint64_t> range_total;
    std::string failure;   // why writing stopped
    bool restart = false;  // what is on disk cannot be continued
    int last_percent = -1;
    Clock::time_point last_line{};
};

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // Each response of a redirect chain brings its own headers.
    if (starts_with_ignoring_case(line, "http/")) {
        t.range_start.reset();
        t.range_total.reset();
    } else if (starts_with_ignoring_case(line, "content-range:")) {
        const std::string value(line.substr(14));
        uint64_t first = 0, last = 0, total = 0;
        if (std::sscanf(value.c_str(), " bytes %" SCNu64 "-%" SCNu64 "/%" SCNu64, &first, &last,
                        &total) == 3) {
            t.range_start = first;
            t.range_total = total;
        } else if (std::sscanf(value.c_str(), " bytes */%" SCNu64, &total) == 1) {
            t.range_total = total;
        }
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!t.body_started) {
        t.body_started = true;
        long status = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 206) {
            if (t.range_start != t.offset) {
                t.failure = "the server sent another part of the file than was asked for";
                t.restart = true;
                return 0;
            }
        } else if (status >= 200 && status < 300 && t.offset > 0) {
            // The whole file instead of the rest: start again from its first byte.
            if (ftruncate(t.fd, 0) != 0) {
                t.failure = "cannot truncate the temporary file: " + errno_text();
                return 0;
            }
            t.offset = 0;
        }
        t.to_file = status >= 200 && status < 300;
    }
    if (!t.to_file) return length;  // an error page; the status says enough
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pwrite(t.fd, data + done, length - done,
                                 static_cast<off_t>(t.offset + t.written + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            t.failure = "cannot write the temporary file: " + errno_text();
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    t.written += length;
    return length;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (!t.to_file) return 0;
    const uint64_t have = t.offset + static_cast<uint64_t>(now);
    const auto at = Clock::now();
    if (total > 0) {
        const uint64_t whole = t.offset + static_cast<uint64_t>(total);
        const int percent = static_cast<int>(have * 100 / whole);
        if (percent == t.last_percent) return 0;
        if (percent != 100 && at - t.last_line < std::chrono::milliseconds(250)) return 0;
        t.last_percent = percent;
        std::printf("orvane: pull %.*s: %d%% (%s of %s)\n", int(t.id.size()), t.id.data(), percent,
                    mebibytes(have).c_str(), mebibytes(whole).c_str());
    } else {
        if (at - t.last_line < std::chrono::seconds(2)) return 0;
        std::printf("orvane: pull %.*s: %s\n", int(t.id.size()), t.id.data(),
                    mebibytes(have).c_str());
    }
    t.last_line = at;
    std::fflush(stdout);
    return 0;
}

enum class Next { done, retry, give_up };

struct Attempt {
    Next next;
    std::string reason;
    bool progressed = false;
};

bool permanent_curl_failure(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return true;
        default:
            return false;
    }
}

Attempt download_once(CURL* curl, const std::string& address, int fd, std::string_view id) {
    Transfer t;
    t.curl = curl;
    t.fd = fd;
    t.id = id;
    t.offset = file_size(fd);
    char curl_error[CURL_ERROR_SIZE] = "";
    const std::string range = std::to_string(t.offset) + "-";
    const bool plain_http_allowed = address.rfind("http://", 0) == 0;

    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    // Models come over verified TLS only; plain HTTP is there for a test hub.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, plain_http_allowed ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                     plain_http_allowed ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "orvane/0.1.0");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, stall_bytes_per_second);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall_seconds);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
    if (t.offset > 0) curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    if (t.offset > 0) {
        std::printf("orvane: pull %.*s: resuming after %s\n", int(id.size()), id.data(),
                    mebibytes(t.offset).c_str());
        std::fflush(stdout);
    }
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const bool progressed = t.written > 0;
    const std::string http = "HTTP " + std::to_string(status) + " from " + address;

    if (t.restart) {
        if (ftruncate(fd, 0) != 0) return {Next::give_up, "cannot truncate: " + errno_text()};
        return {Next::retry, t.failure, true};
    }
    if (!t.failure.empty()) return {Next::give_up, t.failure};
    if (status == 416) {
        // Nothing left after our offset: either the file was already whole, or
        // the file on the hub changed and what we have is not a prefix of it.
        if (t.range_total == t.offset) return {Next::done, ""};
        if (ftruncate(fd, 0) != 0) return {Next::give_up, "cannot truncate: " + errno_text()};
        return {Next::retry, http, true};
    }
    if (status >= 400 && status < 500 && status != 408 && status != 429) {
        return {Next::give_up, http};
    }
    if (status >= 500 || status == 408 || status == 429) return {Next::retry, http, progressed};
    if (code != CURLE_OK) {
        std::string reason = curl_error[0] ? curl_error : curl_easy_strerror(code);
        return {permanent_curl_failure(code) ? Next::give_up : Next::retry, reason, progressed};
    }
    if (status < 200 || status >= 300) return {Next::give_up, http};
    if (t.range_total && file_size(fd) != *t.range_total) {
        return {Next::retry, "the transfer ended before the end of the file", progressed};
    }
    return {Next::done, ""};
}

bool is_gguf(int fd) {
    char magic[4];
    return pread(fd, magic, sizeof magic, 0) == 4 && std::memcmp(magic, "GGUF", 4) == 0;
}

void remove_if_empty(const fs::path& part, int fd) {
    if (file_size(fd) == 0) unlink(part.c_str());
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
    return hub() + "/" + std::string(source->account) + "/" + std::string(source->repository) +
           "/resolve/main/" + std::string(source->filename);
}

Result<Unit> pull(std::string_view id) {
    if (auto checked = check_model_id(id); !checked) return checked.error();
    auto address = download_address(id);
    if (!address) return address.error();
    const auto* source = find_catalog_source(id);

    const fs::path folder = models_folder();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return Error{"cannot create " + folder.string() + ": " + error.message()};
    const fs::path final_file = folder / source->filename;
    const fs::path part = folder / (std::string(source->filename) + ".part");

    auto already = [&] {
        std::printf("orvane: %.*s is already installed at %s\n", int(id.size()), id.data(),
                    final_file.c_str());
        return success();
    };
    if (present(final_file)) return already();
    auto locked = open_locked(part);
    if (!locked) return locked.error();
    const int fd = locked.value().get();
    // Another process may have finished the same download while we waited.
    if (present(final_file)) {
        remove_if_empty(part, fd);
        return already();
    }

    std::printf("orvane: pull %.*s from %s\n", int(id.size()), id.data(), address.value().c_str());
    std::fflush(stdout);
    Curl curl;
    if (!curl.get()) return Error{"cannot start libcurl"};

    int failures = 0;
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(first_pause);
    for (;;) {
        const Attempt attempt = download_once(curl.get(), address.value(), fd, id);
        if (attempt.next == Next::done) break;
        if (attempt.next == Next::give_up) {
            // The hub has no such file: a partial copy of it is worth nothing.
            long status = 0;
            curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
            if (status == 404 || status == 410) {
                unlink(part.c_str());
            } else {
                remove_if_empty(part, fd);
            }
            return Error{"cannot download " + std::string(id) + ": " + attempt.reason};
        }
        if (attempt.progressed) {
            failures = 0;
            pause = std::chrono::duration_cast<std::chrono::milliseconds>(first_pause);
        }
        if (++failures >= attempts_without_progress) {
            remove_if_empty(part, fd);
            return Error{"cannot download " + std::string(id) + " after " +
                         std::to_string(failures) + " attempts: " + attempt.reason +
                         (file_size(fd) > 0 ? " (run the pull again to resume)" : "")};
        }
        std::printf("orvane: pull %.*s: %s; trying again in %lld ms\n", int(id.size()), id.data(),
                    attempt.reason.c_str(), static_cast<long long>(pause.count()));
        std::fflush(stdout);
        std::this_thread::sleep_for(pause);
        pause *= 2;
    }

    // A hub answering with a page instead of the file must not leave a
    // "model" that the listing counts as installed and the server cannot load.
    if (!is_gguf(fd)) {
        unlink(part.c_str());
        return Error{"cannot download " + std::string(id) + ": " + address.value() +
                     " did not send a GGUF file"};
    }
    if (fsync(fd) != 0) return Error{"cannot write " + part.string() + ": " + errno_text()};
    if (rename(part.c_str(), final_file.c_str()) != 0) {
        return Error{"cannot rename " + part.string() + ": " + errno_text()};
    }
    if (Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
        fsync(dir.get());
    }
    std::printf("orvane: pulled %.*s into %s\n", int(id.size()), id.data(), final_file.c_str());
    std::fflush(stdout);
    return success();
}

}  // namespace orvane::engine
