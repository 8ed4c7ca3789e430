#include "platform/platform.hpp"

namespace orvane::platform {
namespace {

// Windows takes either slash; a path typed or inherited with "/" must not
// gain a second separator.
bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string join_path(std::string_view base, std::string_view name) {
    constexpr char separator = '\\';
    if (base.empty()) return std::string(name);
    std::string path(base);
    const bool base_ends = is_separator(path.back());
    const bool name_starts = !name.empty() && is_separator(name.front());
    if (base_ends && name_starts) {
        name.remove_prefix(1);
    } else if (!base_ends && !name_starts) {
        path += separator;
    }
    path += name;
    return path;
}

std::string executable_file_name(std::string_view program) { return std::string(program) + ".exe"; }

}  // namespace orvane::platform
