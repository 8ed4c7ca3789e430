#pragma once

// Real-system fixtures for the host's tests: a temporary folder, environment
// and working-directory changes that undo themselves, and small file helpers.

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::test {

namespace fs = std::filesystem;

#ifdef _WIN32
// Test texts are UTF-8, the system's are UTF-16. A byte that is not part of
// well-formed UTF-8 becomes an unpaired surrogate (U+DC00 + byte), so that a
// test's "not valid text" stays not valid text on either side.
inline std::wstring wide(std::string_view text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
        wchar_t units[2];
        const int count = length == 0 || i + length > text.size()
            ? 0
            : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data() + i,
                                  static_cast<int>(length), units, 2);
        if (count <= 0) {
            out += static_cast<wchar_t>(0xDC00 + lead);
            ++i;
            continue;
        }
        out.append(units, static_cast<std::size_t>(count));
        i += length;
    }
    return out;
}

inline std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

// A path from test text (fs::path would read a narrow string in the ANSI
// code page).
inline fs::path native_path(std::string_view text) { return fs::path(wide(text)); }
inline std::string text_of(const fs::path& path) { return narrow(path.native()); }
#else
inline fs::path native_path(std::string_view text) { return fs::path(std::string(text)); }
inline std::string text_of(const fs::path& path) { return path.string(); }
#endif

// The system's own text for an error code, as the platform layer reports it.
#ifdef _WIN32
inline std::string system_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer != nullptr ? buffer : L"", length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    return narrow(text);
}
// Where Wine answers otherwise than Windows, tests name both answers.
inline bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
namespace error_code {
inline constexpr unsigned long missing = ERROR_FILE_NOT_FOUND;
inline constexpr unsigned long not_a_folder = ERROR_DIRECTORY;
inline constexpr unsigned long denied = ERROR_ACCESS_DENIED;
}  // namespace error_code
#else
inline std::string system_text(int code) { return std::strerror(code); }
namespace error_code {
inline constexpr int missing = ENOENT;
inline constexpr int not_a_folder = ENOTDIR;
inline constexpr int denied = EACCES;
}  // namespace error_code
#endif

class TempDir {
public:
    TempDir() {
        std::random_device seed;
        std::mt19937_64 random(seed());
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path candidate =
                fs::temp_directory_path() / ("orvane-test-" + std::to_string(random() % 1000000000));
            if (fs::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("cannot make a temporary folder");
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        // Tests may leave read-only or unreadable folders behind.
        for (auto it = fs::recursive_directory_iterator(path_, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(path_, ignored);
    }

    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const {
        return text_of(path_ / native_path(name));
    }

private:
    fs::path path_;
};

// Sets (or, with nullopt, unsets) a variable for the life of the object.
class ScopedEnv {
public:
#ifdef _WIN32
    // The system's block, which the platform layer and children read; the C
    // run time's copy is left alone.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(wide(name)) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
        if (length > 0) {
            std::wstring old(length, L'\0');
            old.resize(GetEnvironmentVariableW(name_.c_str(), old.data(), length));
            old_ = std::move(old);
        } else if (GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
            old_ = std::wstring();
        }
        set(value ? std::optional<std::wstring>(wide(*value)) : std::nullopt);
    }
    ~ScopedEnv() { set(old_); }

private:
    void set(const std::optional<std::wstring>& value) {
        SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
    }

    std::wstring name_;
    std::optional<std::wstring> old_;
#else
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

    std::string name_;
    std::optional<std::string> old_;
#endif

public:
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
};

class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const fs::path& folder) : old_(fs::current_path()) {
        fs::current_path(folder);
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
    ~ScopedWorkingDirectory() {
        std::error_code ignored;
        fs::current_path(old_, ignored);
    }

private:
    fs::path old_;
};

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + text_of(path));
}

// False when the system refuses the name.
inline bool try_write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A file of that size that takes no disk space.
inline void make_sparse_file(const fs::path& path, std::uintmax_t size) {
    write_file(path, "");
    fs::resize_file(path, size);
}

inline void make_executable(const fs::path& path, const std::string& content) {
    write_file(path, content);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Polls until `done` holds or the time is up; detached children report
// asynchronously, so tests wait for their traces instead of sleeping blindly.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

}  // namespace orvane::test
