#include "pull.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "download.hpp"
#include "model_files.hpp"
#include "models/pull_record.hpp"
#include "part_meta.hpp"
#include "platform/engine_system.hpp"
#include "pull_progress.hpp"

namespace orvane::engine {
namespace fs = std::filesystem;
using platform::DataFile;

namespace {

// Attempts in a row that make no progress before giving up; an attempt that
// got bytes to disk starts the count afresh, so a long download on a flaky
// line keeps going for as long as it advances.
constexpr int attempts_without_progress = 5;
constexpr std::chrono::seconds first_pause{1};
// How often the record is rewritten while nothing else changes, so that a
// reader can tell a live pull from one whose process is gone.
constexpr std::chrono::seconds status_heartbeat{2};

std::chrono::milliseconds first_retry_pause() {
    if (const char* text = std::getenv("ORVANE_PULL_RETRY_MS"); text && *text) {
        return std::chrono::milliseconds(std::strtol(text, nullptr, 10));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(first_pause);
}

std::string hub() {
    std::string address(models::hub());
    if (const char* override = std::getenv("ORVANE_HUB_URL"); override && *override) {
        address = override;
    }
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

}  // namespace

fs::path status_file(const fs::path& folder, std::string_view id) {
    return models::pull_record_path(path_text(folder), id);
}

namespace {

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

Result<Pulled> pull_into(std::string_view id, const fs::path& folder, PullProgress& status,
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
        for (const auto& entry : models::catalog_models()) {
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

    PullProgress status(status_file(folder, id), id);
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
