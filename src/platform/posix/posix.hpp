#pragma once

// The POSIX pieces that the Linux-only engine shares with the host's own
// POSIX files, beyond what platform.hpp offers every system.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::platform::posix {

// Owns a file descriptor and closes it.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    void reset(int fd = -1);

private:
    int fd_;
};

// A regular file (links followed) this process may execute.
bool is_executable_file(const std::string& path);

// The first executable file of that name in a folder on PATH. Only absolute
// entries count: an empty or relative one would name the working directory,
// which a bare name must never reach.
std::optional<std::string> search_path(std::string_view name);

}  // namespace orvane::platform::posix
