/*
 * Joins paths with a single slash and gives a program's file name, which needs no suffix here.
 */
#include "platform/platform.hpp"

namespace orvane::platform {

std::string join_path(std::string_view base, std::string_view name) {
    constexpr char separator = '/';
    if (base.empty()) return std::string(name);
    std::string path(base);
    const bool base_ends = path.back() == separator;
    const bool name_starts = !name.empty() && name.front() == separator;
    // Both "a/" with "/b" and "a" with "b" give "a/b"; an empty name leaves "a/".
    if (base_ends && name_starts) {
        name.remove_prefix(1);
    } else if (!base_ends && !name_starts) {
        path += separator;
    }
    path += name;
    return path;
}

std::string executable_file_name(std::string_view program) { return std::string(program); }

}  // namespace orvane::platform
