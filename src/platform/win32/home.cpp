#include <shlobj.h>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace orvane::platform {
namespace {

std::optional<std::string> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::string> folder;
    if (SUCCEEDED(result) && path != nullptr && *path != L'\0') folder = win32::to_utf8(path);
    CoTaskMemFree(path);
    return folder;
}

}  // namespace

std::string home_folder() {
    // An empty value names no folder: joining onto it would make every path
    // relative to wherever the host happens to run.
    for (const char* name : {"USERPROFILE", "HOME"}) {
        if (auto value = environment_text(name); value && !value->empty()) return *value;
    }
    if (auto profile = known_folder(FOLDERID_Profile)) return *profile;
    // Absolute, and the same on every call.
    return "C:\\";
}

std::string local_application_data_folder() {
    if (auto folder = known_folder(FOLDERID_LocalAppData)) return *folder;
    return join_path(join_path(home_folder(), "AppData"), "Local");
}

}  // namespace orvane::platform
