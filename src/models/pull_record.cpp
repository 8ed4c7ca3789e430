/*
 * Keeps the progress of one pull in a JSON file and reads it back leniently. Writing goes through
 * a temporary file; reading insists only on a text state and gives the other members defaults, and
 * pull_record_live then judges the result by state and age. Ages are worked out in record_time's
 * milliseconds, so a writer has to fill `updated` in that unit.
 */
#include "models/pull_record.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

namespace orvane::models {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Going through char8_t makes the path read the bytes as UTF-8 on every system; on Windows a plain
// char string would be taken in the native narrow encoding.
fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

fs::path pull_record_path(std::string_view folder, std::string_view id) {
    return utf8_path(folder) / utf8_path(std::string(id) + ".pull.json");
}

std::int64_t record_time(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

bool write_pull_record(const fs::path& file, const PullRecord& record) {
    const Json json{
        {"model", record.model},
        {"state", record.state},
        {"received", or_null(record.received)},
        {"total", or_null(record.total)},
        {"error", or_null(record.error)},
        {"pid", record.pid},
        {"updated", record.updated},
    };
    // A failure text may quote bytes that are not UTF-8 (a path, a server's
    // words): they are replaced rather than left to stop the write.
    const std::string text = json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    // The pid keeps two pulling processes out of each other's temporary file: for pid 42,
    // x.pull.json is written as x.pull.json.42.tmp. It lies in the same folder, so the rename need
    // not cross file systems.
    fs::path temp = file;
    temp += utf8_path("." + std::to_string(record.pid) + ".tmp");
    {
        // The inner scope closes the stream before the rename, since Windows may refuse to rename
        // a file that is still open.
        std::ofstream out(temp, std::ios::trunc | std::ios::binary);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code error;
    fs::rename(temp, file, error);
    if (error) fs::remove(temp, error);
    return !error;
}

std::optional<PullRecord> read_pull_record(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // With exceptions off, broken JSON gives a discarded value, which is no object and so fails
    // the next check.
    const Json json = Json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    const auto state = json.find("state");
    if (state == json.end() || !state->is_string()) return std::nullopt;

    // A negative or fractional number reads as absent: 0 is kept, -1 and 2.5 are not.
    auto number = [&](const char* name) -> std::optional<std::uint64_t> {
        const auto it = json.find(name);
        if (it == json.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
    };
    auto text = [&](const char* name) -> std::optional<std::string> {
        const auto it = json.find(name);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    PullRecord record;
    record.model = text("model").value_or("");
    record.state = state->get<std::string>();
    record.received = number("received");
    record.total = number("total");
    record.error = text("error");
    record.pid = number("pid").value_or(0);
    // When this is absent, `updated` stays 0, which pull_record_live takes as not live.
    if (const auto updated = json.find("updated"); updated != json.end() && updated->is_number_integer()) {
        record.updated = updated->get<std::int64_t>();
    }
    return record;
}

bool pull_record_live(const PullRecord& record, std::chrono::system_clock::time_point now) {
    if (record.state != "running" || record.updated == 0) return false;
    // The limit is 60000 ms and the comparison strict: a record 59999 ms old is live, one 60000 ms
    // old is not.
    return record_time(now) - record.updated <
           std::chrono::duration_cast<std::chrono::milliseconds>(pull_record_stale_after).count();
}

}  // namespace orvane::models
