#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platform.hpp"
#include "platform/posix/posix.hpp"
#include "platform/posix/system_error.hpp"

namespace orvane::platform {

void posix::UniqueFd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

bool posix::is_executable_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> posix::search_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest = path;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty() && folder.front() == '/') {
            std::string candidate = join_path(folder, name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

namespace {

using posix::UniqueFd;

// Keeps a descriptor clear of 0, 1 and 2: a host started with closed standard
// streams would otherwise get them back from open() or pipe(), and the child's
// dup2() onto the standard streams would clobber them.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

[[noreturn]] void write_errno_and_exit(int pipe_fd, int error_number) {
    // Nothing to do if this fails: the parent then reports success, as it
    // cannot tell otherwise.
    [[maybe_unused]] ssize_t ignored = write(pipe_fd, &error_number, sizeof error_number);
    _exit(127);
}

// Runs in the grandchild, between fork and exec: async-signal-safe calls only,
// since the host has other threads whose locks may be held.
[[noreturn]] void exec_child(const char* path, char* const* argv, int null_fd, int pipe_fd) {
    if (null_fd >= 0) {
        for (int target = 0; target <= 2; ++target) {
            if (dup2(null_fd, target) < 0) write_errno_and_exit(pipe_fd, errno);
        }
    }
    // The host's own handlers and blocked signals are none of the engine's
    // business; ignored signals would survive exec otherwise.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Sockets and files the host holds open must not live on in a process
    // that outlives it. Older kernels refuse the flag; that is only a leak.
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);

    execv(path, argv);
    write_errno_and_exit(pipe_fd, errno);
}

}  // namespace

Result<Unit> start_detached(const std::string& program, const std::vector<std::string>& args,
                            ChildStreams streams) {
    // Everything that allocates happens before fork.
    std::string path = program;
    if (program.find('/') == std::string::npos) {
        auto found = posix::search_path(program);
        if (!found) return Error{"program not found"};
        path = std::move(*found);
    }
    std::vector<std::string> owned;
    owned.reserve(args.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);

    UniqueFd null_fd;
    if (streams == ChildStreams::null_device) {
        null_fd.reset(above_standard_streams(open("/dev/null", O_RDWR | O_CLOEXEC)));
        if (null_fd.get() < 0) return posix::system_error();
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return posix::system_error();
    UniqueFd read_end(above_standard_streams(pipe_fds[0]));
    UniqueFd write_end(above_standard_streams(pipe_fds[1]));
    if (read_end.get() < 0 || write_end.get() < 0) return posix::system_error();

    // Double fork: the middle child exits at once and is reaped here, so the
    // engine is adopted by init and never becomes the host's zombie.
    const pid_t middle = fork();
    if (middle < 0) return posix::system_error();
    if (middle == 0) {
        // A new session: no controlling terminal, and no signals from the
        // host's terminal or process group.
        if (setsid() < 0) write_errno_and_exit(write_end.get(), errno);
        const pid_t child = fork();
        if (child < 0) write_errno_and_exit(write_end.get(), errno);
        if (child == 0) exec_child(path.c_str(), argv.data(), null_fd.get(), write_end.get());
        _exit(0);
    }
    write_end.reset();
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }

    // The pipe closes on a successful exec (close-on-exec) with nothing
    // written, or carries the errno of the step that failed.
    int child_error = 0;
    std::size_t got = 0;
    while (got < sizeof child_error) {
        const ssize_t n = read(read_end.get(), reinterpret_cast<char*>(&child_error) + got,
                               sizeof child_error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof child_error) return posix::system_error(child_error);
    return success();
}

}  // namespace orvane::platform
