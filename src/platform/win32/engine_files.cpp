/*
 * Provides the Windows side of file locking, of data files read and written at given offsets, and
 * of renaming and removing. FileLock and DataFile each own one handle, with INVALID_HANDLE_VALUE
 * for none, and both lock the same single byte far beyond the data. Reads and writes carry their
 * offset with each call, so they do not depend on a current file position. A lock lasts until its
 * handle closes.
 */
#include <utility>

#include "platform/engine_system.hpp"
#include "platform/win32/wide.hpp"

namespace orvane::platform {
namespace {

// The classes keep their handle as an integer; this pair converts it without loss,
// INVALID_HANDLE_VALUE included.
HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t stored(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Locks on Windows bar other handles from the bytes they cover; one byte far
// past any file's end serves as the lock without barring any data.
constexpr DWORD lock_offset_high = 0x7FFFFFFF;
// With the high half this is 0x7FFFFFFFFFFFFFFE, one below the largest signed 64-bit offset.
constexpr DWORD lock_offset_low = 0xFFFFFFFE;

// Waits for the lock unless flags hold LOCKFILE_FAIL_IMMEDIATELY.
bool lock_byte(HANDLE handle, DWORD flags) {
    OVERLAPPED at{};
    at.Offset = lock_offset_low;
    at.OffsetHigh = lock_offset_high;
    return LockFileEx(handle, flags, 0, 1, 0, &at) != 0;
}

// Splits the offset into halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

}  // namespace

// Blocks while another handle holds the lock. The file is created if missing and stays behind
// afterwards.
FileLock::FileLock(const std::string& path)
    : handle_(stored(CreateFileW(win32::to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))) {
    if (handle_of(handle_) != INVALID_HANDLE_VALUE) lock_byte(handle_of(handle_), LOCKFILE_EXCLUSIVE_LOCK);
}

FileLock::~FileLock() {
    // Closing the handle lets the lock go.
    if (handle_of(handle_) != INVALID_HANDLE_VALUE) CloseHandle(handle_of(handle_));
}

// OPEN_ALWAYS keeps the contents of an existing file and creates a missing one empty.
Result<DataFile> DataFile::open(const std::string& path) {
    // Shared for deletion, so that the finished file can be renamed into
    // place, or a spoiled one removed, while it is still open.
    HANDLE handle = CreateFileW(win32::to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return win32::system_error();
    return DataFile(stored(handle));
}

DataFile::DataFile(DataFile&& other) noexcept
    : handle_(std::exchange(other.handle_, stored(INVALID_HANDLE_VALUE))) {}

// The old handle moves into other and is closed when other is destroyed.
DataFile& DataFile::operator=(DataFile&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
}

DataFile::~DataFile() {
    if (handle_of(handle_) != INVALID_HANDLE_VALUE) CloseHandle(handle_of(handle_));
}

Result<DataFile::Lock> DataFile::try_lock() {
    if (lock_byte(handle_of(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) {
        return Lock::taken;
    }
    const DWORD error = GetLastError();
    // Either code means that another handle holds the byte; anything else is a real error.
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return Lock::busy;
    return win32::system_error(error);
}

// Tells whether path still names the file that is open here, which stops being so once someone
// renames or replaces it. Two handles mean the same file when volume serial and file index agree.
// A missing path, or any failed query, gives false.
bool DataFile::is_at(const std::string& path) const {
    BY_HANDLE_FILE_INFORMATION opened{}, named{};
    if (!GetFileInformationByHandle(handle_of(handle_), &opened)) return false;
    // Access 0 asks for attributes only, so no right to read the contents is needed.
    win32::UniqueHandle other(CreateFileW(win32::to_wide(path).c_str(), 0,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!other.valid() || !GetFileInformationByHandle(other.get(), &named)) return false;
    return opened.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
           opened.nFileIndexHigh == named.nFileIndexHigh &&
           opened.nFileIndexLow == named.nFileIndexLow;
}

// 0 means an empty file or a failed query alike.
std::uint64_t DataFile::size() const {
    LARGE_INTEGER size{};
    return GetFileSizeEx(handle_of(handle_), &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

// The zeroed structure sets the end of file to 0.
Result<Unit> DataFile::truncate() {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(handle_of(handle_), FileEndOfFileInfo, &end, sizeof end)) {
        return win32::system_error();
    }
    return success();
}

// May return less than asked, as one call reads at most 1 GiB to fit a DWORD; callers must loop. A
// result of 0 means the end of the file when size is not 0.
Result<std::size_t> DataFile::read_at(char* data, std::size_t size, std::uint64_t offset) const {
    OVERLAPPED at = at_offset(offset);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(handle_of(handle_), data, want, &got, &at)) {
        const DWORD error = GetLastError();
        // With an explicit offset, reading at or past the end is reported as this error instead of
        // a success with no bytes.
        if (error == ERROR_HANDLE_EOF) return std::size_t{0};
        return win32::system_error(error);
    }
    return static_cast<std::size_t>(got);
}

// Repeats until everything is written: 3 GiB takes at least three calls. After an error, an
// earlier part may already be in the file.
Result<Unit> DataFile::write_at(const char* data, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED at = at_offset(offset + done);
        DWORD wrote = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        if (!WriteFile(handle_of(handle_), data + done, want, &wrote, &at)) return win32::system_error();
        done += wrote;
    }
    return success();
}

// Until this succeeds, written data may exist only in the system's cache.
Result<Unit> DataFile::sync() {
    if (!FlushFileBuffers(handle_of(handle_))) return win32::system_error();
    return success();
}

// Replaces an existing target. Copying is not allowed by the flags, so a move to another volume
// fails.
Result<Unit> rename_file(const std::string& from, const std::string& to) {
    if (!MoveFileExW(win32::to_wide(from).c_str(), win32::to_wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return win32::system_error();
    }
    return success();
}

// Failure is ignored, so removing a missing file is fine.
void remove_file(const std::string& path) { DeleteFileW(win32::to_wide(path).c_str()); }

// MOVEFILE_WRITE_THROUGH has made the rename durable already.
void sync_folder(const std::string&) {}

}  // namespace orvane::platform
