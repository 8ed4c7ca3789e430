/*
 * Reads files, folder listings and file facts through POSIX calls, and creates folders through the
 * standard library. Results are gathered in full before they are returned, and a folder or file
 * opened here is closed on the ordinary return paths. Failures to open or look up a path become
 * error results, while a problem with a single folder entry leaves that entry in the list without
 * file details.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/platform.hpp"
#include "platform/posix/system_error.hpp"

namespace orvane::platform {
namespace {

FileInfo info_from(const struct stat& st) {
    FileInfo info;
    info.is_regular_file = S_ISREG(st.st_mode);
    info.is_folder = S_ISDIR(st.st_mode);
    info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return info;
}

// Lets unique_ptr close the folder on every way out of list_folder.
struct CloseDir {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

Result<FileInfo> file_info(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return posix::system_error();
    return info_from(st);
}

Result<std::string> read_file(const std::string& path, std::size_t most) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{std::string("cannot be opened: ") + std::strerror(errno)};
    std::string bytes;
    struct stat st {};
    // The size is only a hint to save reallocations. Files such as those in /proc report 0 yet
    // have content, so the loop reads until the end or the limit.
    if (fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(std::min(most, static_cast<std::size_t>(st.st_size)));
    char buffer[1 << 16];
    for (;;) {
        // The held bytes never exceed most, so the subtraction cannot wrap. With a limit of 100000
        // the loop asks for up to 65536 bytes, then for no more than what remains, and stops at 0.
        const std::size_t want = std::min(sizeof buffer, most - bytes.size());
        if (want == 0) break;
        const ssize_t got = ::read(fd, buffer, want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first, because close() may change errno.
            const int error = errno;
            ::close(fd);
            return Error{std::string("cannot be read: ") + std::strerror(error)};
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

Result<std::vector<FolderEntry>> list_folder(const std::string& path) {
    std::unique_ptr<DIR, CloseDir> dir(opendir(path.c_str()));
    if (!dir) return posix::system_error();

    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* raw = readdir(dir.get());
        // An error part-way ends the listing with what was read so far: the
        // caller shows entries, it does not promise completeness.
        if (raw == nullptr) break;
        const std::string_view name = raw->d_name;
        if (name == "." || name == "..") continue;

        FolderEntry entry;
        entry.name = to_utf8_lossy(name);
        // Following links; a dangling link or a loop is simply not a file.
        struct stat st {};
        // Looks the entry up relative to the open folder and by its raw name; the converted text
        // may no longer match the name on disk.
        if (fstatat(dirfd(dir.get()), raw->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
            entry.is_regular_file = true;
            entry.size = info_from(st).size;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<Unit> create_folders(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // create_directories returns false for a folder that already exists, so the error code decides
    // and not the return value.
    if (error) return Error{error.message()};
    return success();
}

}  // namespace orvane::platform
