#pragma once

// How a Windows process's standard stream looks from inside it: "none",
// "NUL", "console", "pipe" or the full path of a disk file.

#include <windows.h>

#include <string>

namespace orvane::test {

inline std::string describe_handle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(handle)) {
        case FILE_TYPE_CHAR: {
            DWORD mode = 0;
            return GetConsoleMode(handle, &mode) ? "console" : "NUL";
        }
        case FILE_TYPE_PIPE:
            return "pipe";
        case FILE_TYPE_DISK: {
            std::wstring path(32768, L'\0');
            path.resize(GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS));
            if (path.rfind(L"\\\\?\\", 0) == 0) path.erase(0, 4);
            const int size = static_cast<int>(path.size());
            const int length = WideCharToMultiByte(CP_UTF8, 0, path.data(), size, nullptr, 0, nullptr, nullptr);
            std::string out(static_cast<std::size_t>(length), '\0');
            WideCharToMultiByte(CP_UTF8, 0, path.data(), size, out.data(), length, nullptr, nullptr);
            return out;
        }
        default:
            return "unknown";
    }
}

}  // namespace orvane::test
