#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/platform.hpp"

namespace orvane::platform {
namespace {

// The account database's answer, for sessions started without HOME (services,
// some launchers).
std::optional<std::string> account_home() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
            return std::nullopt;
        }
        return std::string(found->pw_dir);
    }
}

}  // namespace

std::string home_folder() {
    // An empty value names no folder: joining onto it would make every path
    // relative to wherever the host happens to run.
    for (const char* name : {"USERPROFILE", "HOME"}) {
        if (auto value = environment_text(name); value && !value->empty()) return *value;
    }
    if (auto home = account_home()) return *home;
    // The one folder that exists on every system; what is made under it is
    // at least absolute and the same on every call.
    return "/";
}

std::string local_application_data_folder() {
    // A relative value is to be ignored, as the XDG rules say.
    if (auto value = environment_text("XDG_DATA_HOME"); value && value->starts_with('/')) {
        return *value;
    }
    return join_path(join_path(home_folder(), ".local"), "share");
}

}  // namespace orvane::platform
