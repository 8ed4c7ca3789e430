/*
 * Keeps on disk which process serves a port and later tells whether that process is still the same
 * one. A serve writes the record when its server starts. A later serve or stop reads it and runs
 * the identity check before it stops the pid, which the system may have reused.
 */
#include "served_record.hpp"

#include <fstream>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "model_files.hpp"

namespace orvane::engine {
namespace fs = std::filesystem;
using platform::ProcessId;

fs::path served_record_file(int port) {
    return models_folder().parent_path() / path_from("serve-" + std::to_string(port) + ".pid");
}

std::optional<ServedRecord> read_served_record(int port) {
    std::ifstream in(served_record_file(port));
    ServedRecord record;
    long long pid = 0;
    // A missing file, a malformed first line or a pid of 1 or less counts as no record.
    if (!(in >> pid >> record.model) || pid <= 1) return std::nullopt;
    record.pid = static_cast<ProcessId>(pid);
    std::string key;
    while (in >> key) {
        if (key == "started") {
            in >> record.started;
        } else if (key == "image") {
            // The rest of the line is taken, since a path may hold spaces.
            std::getline(in >> std::ws, record.image);
        }
    }
    return record;
}

bool write_served_record(int port, const ServedRecord& record) {
    const fs::path file = served_record_file(port);
    fs::path temp = file;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc | std::ios::binary);
        out << record.pid << ' ' << record.model << '\n';
        if (record.started != 0) out << "started " << record.started << '\n';
        if (!record.image.empty()) out << "image " << record.image << '\n';
        if (!out.flush()) return false;
    }
    // The stream is closed by now, and the rename swaps in the finished file, so a reader does not
    // meet half a record.
    std::error_code error;
    fs::rename(temp, file, error);
    return !error;
}

bool is_our_server(const ServedRecord& record, int port) {
    const auto facts = platform::running_process(record.pid);
    if (!facts) return false;
    // Given a command line, port and alias must both match, each flag directly followed by its
    // value. Otherwise the start time and image decide, and a record without them fails.
    if (!facts->arguments.empty()) {
        const auto& args = facts->arguments;
        auto has = [&](std::string_view flag, std::string_view value) {
            for (size_t i = 0; i + 1 < args.size(); ++i) {
                if (args[i] == flag && args[i + 1] == value) return true;
            }
            return false;
        };
        return has("--port", std::to_string(port)) && has("--alias", record.model);
    }
    return record.started != 0 && facts->started == record.started && !record.image.empty() &&
           ascii_iequals(facts->image, record.image);
}

}  // namespace orvane::engine
