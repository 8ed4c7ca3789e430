/*
 * Inspects, starts and stops processes, and answers two questions about the machine: whether a
 * loopback port can be bound and how many processors may be used. Facts about other processes come
 * from /proc, where a zombie counts as ended. Two of the functions replace the current process
 * through exec and return only on failure, while run_for_output starts a child, gathers its output
 * through a pipe and reaps it. Waiting is done by polling against a steady clock, so changes to
 * the system time do not matter.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <cstdio>
#include <thread>

#include "platform/engine_system.hpp"
#include "platform/posix/posix.hpp"
#include "platform/posix/system_error.hpp"

namespace orvane::platform {

ProcessId current_process_id() { return static_cast<ProcessId>(getpid()); }

std::optional<std::string> own_executable() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return self.string();
}

bool is_executable_file(const std::string& path) { return posix::is_executable_file(path); }

std::optional<std::string> find_program(std::string_view name) { return posix::search_path(name); }

namespace {

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "pid (name) S ...": the state follows the last ')'; a zombie has ended.
    const size_t close = line.rfind(')');
    // The name may itself hold parentheses, hence the search from the end. In "42 (a) b) S 1" the
    // last ')' is followed by a space and then the state, two places on.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

std::optional<ProcessFacts> running_process(ProcessId id) {
    const auto pid = static_cast<pid_t>(id);
    // Ids of 1 and below are refused, being init or values that kill() reads as groups of
    // processes. The cast back and forth rejects an id that does not fit pid_t and would otherwise
    // name a different process.
    if (pid <= 1 || static_cast<ProcessId>(pid) != id || !running(pid)) return std::nullopt;
    ProcessFacts facts;
    // The arguments are separated by NUL bytes, so they are split there and may contain spaces or
    // line breaks.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) facts.arguments.push_back(arg);
    if (!facts.arguments.empty()) {
        // Taken from the first argument, without its folder: "/usr/bin/tool" gives "tool". The
        // process chose that argument itself, so it need not match the file being run.
        facts.image = std::filesystem::path(facts.arguments.front()).filename().string();
    }
    return facts;
}

// Asks for an orderly end first, then checks the caller's test every 20 ms. Once the grace period
// is over it sends SIGKILL and returns without waiting for the end.
void stop_process(ProcessId pid, std::chrono::milliseconds grace, const std::function<bool()>& gone) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    kill(static_cast<pid_t>(pid), SIGTERM);
    while (!gone()) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(static_cast<pid_t>(pid), SIGKILL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Result<ProcessId> hand_over_to_server(const std::string& program,
                                      const std::vector<std::string>& args, const std::string&,
                                      const std::function<bool(ProcessId)>& started) {
    // exec keeps the id: the record names the server before it exists.
    if (!started(current_process_id())) return Error{"cannot record the server"};
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of owned, which must not change or go away before the
    // exec.
    for (auto& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // On success this does not return. Reaching the next line means the exec failed, after
    // started() has already run.
    execv(argv[0], argv.data());
    return posix::system_error();
}

Result<int> run_in_foreground(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // exec throws away the process's memory, including stdio text not yet written, so it is
    // flushed first.
    std::fflush(nullptr);
    execv(argv[0], argv.data());
    return posix::system_error();
}

Result<ProgramOutput> run_for_output(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit, std::size_t max_bytes) {
    int ends[2];
    // Close-on-exec keeps both ends out of other programs the host may start meanwhile; a stray
    // writing end would hold back the end of the output.
    if (pipe2(ends, O_CLOEXEC) != 0) return posix::system_error();
    posix::UniqueFd reading(ends[0]), writing(ends[1]);
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 leaves the copy open across exec; the pipe's own ends close.
    posix_spawn_file_actions_adddup2(&actions, writing.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno, so it is passed on explicitly
    // below. The program is used as a path, without a PATH search.
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The host's writing end must close before reading starts, or read() would never report the
    // end of the output.
    writing.reset();
    if (failed != 0) return posix::system_error(failed);

    ProgramOutput result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    char buffer[4096];
    for (;;) {
        const auto remaining = left();
        if (remaining.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd watched{reading.get(), POLLIN, 0};
        // Waits at most a second at a time, which also keeps the value within an int. With 2500 ms
        // left it waits up to 1000, then works out the rest anew.
        const int ready = poll(&watched, 1, static_cast<int>(std::min<std::int64_t>(remaining.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t got = read(reading.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Output beyond max_bytes is read but dropped, so the child does not block on a full pipe.
        // With a maximum of 5000 and 4096 bytes held, 904 more are kept.
        const std::size_t room = max_bytes - std::min(max_bytes, result.output.size());
        result.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
    // Its output closed, it may still be ending (or have handed the pipe on).
    if (result.timed_out) kill(pid, SIGKILL);
    int status = 0;
    for (;;) {
        // Does not block, so the deadline still applies to a child that closed its output but runs
        // on. After a kill the loop goes on until the child is reaped, leaving no zombie.
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) break;
        if (ended == 0 && !result.timed_out && left().count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The status is filled in only for a normal exit in time; a child ended by a signal or by the
    // limit leaves it as it was.
    if (!result.timed_out && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

bool wait_for_exit(ProcessId pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running(static_cast<pid_t>(pid))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// As llama-server binds, with SO_REUSEADDR, so a closed server's lingering
// connections do not count.
bool loopback_port_free(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding alone is the test: nothing listens, and the close below gives the port back. The
    // answer holds only for this moment, as another program may take the port next.
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

ProcessorCount processors() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process is allowed to run on, which may be fewer than the machine
    // has.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
        }
    }
    if (cpus.empty()) {
        // hardware_concurrency may return 0 when it does not know, so at least one processor is
        // assumed.
        const int count = std::max(1u, std::thread::hardware_concurrency());
        for (int cpu = 0; cpu < count; ++cpu) cpus.push_back(cpu);
    }
    const int logical = static_cast<int>(cpus.size());
    // Logical processors that share a core list the same siblings.
    std::set<std::string> cores;
    for (int cpu : cpus) {
        std::ifstream siblings("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                               "/topology/thread_siblings_list");
        std::string line;
        // Without the topology files each logical processor counts as a core.
        if (!std::getline(siblings, line)) return {logical, logical};
        // If processors 0 and 2 both list "0,2" and 1 and 3 both list "1,3", the set ends with two
        // entries: four logical processors on two cores.
        cores.insert(line);
    }
    return {logical, std::max<int>(1, static_cast<int>(cores.size()))};
}

}  // namespace orvane::platform
