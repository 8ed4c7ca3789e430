#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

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
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

std::optional<ProcessFacts> running_process(ProcessId id) {
    const auto pid = static_cast<pid_t>(id);
    if (pid <= 1 || static_cast<ProcessId>(pid) != id || !running(pid)) return std::nullopt;
    ProcessFacts facts;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) facts.arguments.push_back(arg);
    if (!facts.arguments.empty()) {
        facts.image = std::filesystem::path(facts.arguments.front()).filename().string();
    }
    return facts;
}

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
    for (auto& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return posix::system_error();
}

Result<int> run_in_foreground(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    execv(argv[0], argv.data());
    return posix::system_error();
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
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

ProcessorCount processors() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
        }
    }
    if (cpus.empty()) {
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
        if (!std::getline(siblings, line)) return {logical, logical};
        cores.insert(line);
    }
    return {logical, std::max<int>(1, static_cast<int>(cores.size()))};
}

}  // namespace orvane::platform
