/*
 * Keeps a download's validators as a small text file, one "key value" pair a line, and decides
 * whether they are enough to resume. Fields left out when writing come back empty when read, which
 * is what the resume test looks at.
 */
#include "part_meta.hpp"

#include <cstdlib>
#include <fstream>

namespace orvane::engine {
namespace fs = std::filesystem;

std::optional<Validators> read_validators(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    Validators v;
    std::string line;
    while (std::getline(in, line)) {
        // Only the first space splits the line, so a date with spaces stays whole. Unknown keys
        // are ignored.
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
    // Flushing first brings out errors still hidden in the buffer, such as a full disk.
    return static_cast<bool>(out.flush());
}

bool resumable(const Validators& v) {
    return v.size && (!v.etag.empty() || !v.last_modified.empty());
}

}  // namespace orvane::engine
