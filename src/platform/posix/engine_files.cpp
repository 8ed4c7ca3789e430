/*
 * Implements file locks, positional reads and writes, and durable file changes on POSIX
 * descriptors. Each lock or data file object owns one descriptor, with -1 for none, and closes it
 * in its destructor. Reads and writes carry their own offset, so they neither use nor move a
 * shared file position. Failures come back as the system's error, except where a function returns
 * a plain value or nothing.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/engine_system.hpp"
#include "platform/posix/system_error.hpp"

namespace orvane::platform {

FileLock::FileLock(const std::string& path)
    : handle_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // Without LOCK_NB this waits while another holder has the lock. The lock belongs to the open
    // file, so the close in the destructor releases it.
    if (handle_ >= 0) flock(static_cast<int>(handle_), LOCK_EX);
}

FileLock::~FileLock() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

namespace {
int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }
}  // namespace

Result<DataFile> DataFile::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return posix::system_error();
    return DataFile(fd);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
DataFile::DataFile(DataFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

DataFile& DataFile::operator=(DataFile&& other) noexcept {
    // The descriptor held here before passes to the other object, which closes it when destroyed.
    std::swap(handle_, other.handle_);
    return *this;
}

DataFile::~DataFile() {
    if (handle_ >= 0) close(fd_of(handle_));
}

Result<DataFile::Lock> DataFile::try_lock() {
    if (flock(fd_of(handle_), LOCK_EX | LOCK_NB) == 0) return Lock::taken;
    // Another holder is an expected answer here, not an error.
    if (errno == EWOULDBLOCK) return Lock::busy;
    return posix::system_error();
}

bool DataFile::is_at(const std::string& path) const {
    struct stat opened {}, named{};
    // Device and inode together identify a file, so this turns false once the path is removed or
    // another file is renamed over it. A failed stat also counts as not being there.
    return fstat(fd_of(handle_), &opened) == 0 && stat(path.c_str(), &named) == 0 &&
           opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

std::uint64_t DataFile::size() const {
    struct stat info {};
    return fstat(fd_of(handle_), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

Result<Unit> DataFile::truncate() {
    if (ftruncate(fd_of(handle_), 0) != 0) return posix::system_error();
    return success();
}

Result<std::size_t> DataFile::read_at(char* data, std::size_t size, std::uint64_t offset) const {
    for (;;) {
        // May return fewer bytes than asked for, and 0 at the end of the file; callers must look
        // at the count. Only an interrupted call is repeated.
        const ssize_t n = pread(fd_of(handle_), data, size, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return posix::system_error();
    }
}

Result<Unit> DataFile::write_at(const char* data, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        // One call may write only part. If 4096 of 10000 bytes go out, the next call starts 4096
        // further on in both data and file, with 5904 left.
        const ssize_t n =
            pwrite(fd_of(handle_), data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix::system_error();
        }
        done += static_cast<std::size_t>(n);
    }
    return success();
}

Result<Unit> DataFile::sync() {
    if (fsync(fd_of(handle_)) != 0) return posix::system_error();
    return success();
}

Result<Unit> rename_file(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) != 0) return posix::system_error();
    return success();
}

void remove_file(const std::string& path) { unlink(path.c_str()); }

// Syncing the folder makes its entries durable, such as a file just renamed into it; syncing the
// file alone does not promise that. It is best effort: failures are not reported.
void sync_folder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace orvane::platform
