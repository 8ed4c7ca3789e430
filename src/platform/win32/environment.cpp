#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

#include <shellapi.h>

namespace orvane::platform {

std::optional<std::string> environment_text(std::string_view name) {
    // The system's own block, not the C run time's copy of it: that copy is
    // taken at start-up in the ANSI code page and misses later changes.
    const std::wstring wide_name = win32::to_wide(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                     static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            // Zero is also the length of a value that is set but empty.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (length < buffer.size()) {
            const std::wstring_view value(buffer.data(), length);
            if (!win32::is_valid_utf16(value)) return std::nullopt;
            return win32::to_utf8(value);
        }
        buffer.resize(length);
    }
}

std::vector<std::string> console_program_arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(win32::to_utf8(wide[i]));
    LocalFree(wide);
    SetConsoleOutputCP(CP_UTF8);
    return args;
}

}  // namespace orvane::platform
