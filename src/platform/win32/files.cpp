#include <algorithm>

#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace orvane::platform {
namespace {

std::uint64_t size_of(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// Opens the entry itself for nothing but its attributes; the system follows
// links (symbolic links and junctions) on the way, so a dangling one fails.
Result<FileInfo> open_and_describe(const std::wstring& path) {
    win32::UniqueHandle handle(CreateFileW(path.c_str(), 0,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                           nullptr));
    if (!handle.valid()) return win32::system_error();
    BY_HANDLE_FILE_INFORMATION data{};
    if (!GetFileInformationByHandle(handle.get(), &data)) return win32::system_error();
    FileInfo info;
    info.is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Devices answer too (a path like "NUL"); only disk files are files.
    info.is_regular_file = !info.is_folder && GetFileType(handle.get()) == FILE_TYPE_DISK;
    if (info.is_regular_file) info.size = size_of(data.nFileSizeHigh, data.nFileSizeLow);
    return info;
}

}  // namespace

Result<FileInfo> file_info(const std::string& path) {
    return open_and_describe(win32::to_wide(path));
}

Result<std::string> read_file(const std::string& path, std::size_t most) {
    win32::UniqueHandle file(CreateFileW(win32::to_wide(path).c_str(), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) return Error{"cannot be opened: " + win32::system_text(GetLastError())};
    std::string bytes;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size)) bytes.reserve(std::min(most, static_cast<std::size_t>(size.QuadPart)));
    char buffer[1 << 16];
    for (;;) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, most - bytes.size()));
        if (want == 0) return bytes;
        if (!ReadFile(file.get(), buffer, want, &got, nullptr)) {
            return Error{"cannot be read: " + win32::system_text(GetLastError())};
        }
        if (got == 0) return bytes;
        bytes.append(buffer, got);
    }
}

Result<std::vector<FolderEntry>> list_folder(const std::string& path) {
    std::wstring folder = win32::to_wide(path);
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';

    // A file where the folder should be fails as "not a folder" on its own
    // terms, the way the listing of a missing path fails as missing.
    const DWORD attributes = GetFileAttributesW(folder.substr(0, folder.size() - 1).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return win32::system_error(ERROR_DIRECTORY);
    }

    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileExW((folder + L"*").c_str(), FindExInfoBasic, &data,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    std::vector<FolderEntry> entries;
    if (find == INVALID_HANDLE_VALUE) {
        // A drive's root may hold nothing at all, not even "." and "..".
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return entries;
        return win32::system_error();
    }
    do {
        const std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        FolderEntry entry;
        entry.name = win32::to_utf8(name);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // The entry describes the link; what counts is where it leads.
            auto target = open_and_describe(folder + std::wstring(name));
            if (target.ok() && target.value().is_regular_file) {
                entry.is_regular_file = true;
                entry.size = target.value().size;
            }
        } else if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            entry.is_regular_file = true;
            entry.size = size_of(data.nFileSizeHigh, data.nFileSizeLow);
        }
        entries.push_back(std::move(entry));
        // An error part-way ends the listing with what was read so far: the
        // caller shows entries, it does not promise completeness.
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return entries;
}

Result<Unit> create_folders(const std::string& path) {
    const std::wstring wide = win32::to_wide(path);
    if (CreateDirectoryW(wide.c_str(), nullptr)) return success();
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return success();
        }
        return win32::system_error(error);
    }
    if (error != ERROR_PATH_NOT_FOUND) return win32::system_error(error);

    // Make the parent first, then try again.
    const std::size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut == 0) return win32::system_error(error);
    std::string parent = path.substr(0, cut);
    // "C:" alone is the drive's current folder, not its root.
    if (parent.size() == 2 && parent[1] == ':') return win32::system_error(error);
    if (auto made = create_folders(parent); !made) return made;
    if (CreateDirectoryW(wide.c_str(), nullptr)) return success();
    error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return create_folders(path);  // made meanwhile
    return win32::system_error(error);
}

}  // namespace orvane::platform
