#include "serve.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "model_files.hpp"

namespace orvane::engine {
namespace fs = std::filesystem;

namespace {

// Context per conversation: a whole catalog model's training context would
// reserve many gigabytes of cache on an ordinary machine, while the interface
// asks for at most 2048 new tokens after the conversation so far.
constexpr int context_size = 8192;

std::vector<int> allowed_cpus() {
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
    return cpus;
}

// Hyper-threads share one core's arithmetic units and only add contention to
// matrix work, so count cores, not logical processors.
int physical_cores(const std::vector<int>& cpus) {
    std::set<std::string> cores;
    for (int cpu : cpus) {
        std::ifstream siblings("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                               "/topology/thread_siblings_list");
        std::string line;
        if (!std::getline(siblings, line)) return static_cast<int>(cpus.size());
        cores.insert(line);
    }
    return std::max<int>(1, static_cast<int>(cores.size()));
}

bool executable_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

// clang-format off
std::vector<std::string> server_arguments(const fs::path& server, const fs::path& model_file,
                                          std::string_view id, int port, ThreadCounts threads) {
    return {
        server.string(),
        "--model", model_file.string(),
        // Chat requests name the catalog id; /v1/models then answers with it.
        "--alias", std::string(id),
        // Loopback only: nothing on the network may drive the model.
        "--host", "127.0.0.1",
        "--port", std::to_string(port),
        "--threads", std::to_string(threads.generation),
        "--threads-batch", std::to_string(threads.batch),
        "--ctx-size", std::to_string(context_size),
        // Any page the user visits could otherwise read answers from the local
        // model. Only the interface's document may; it sends no credentials.
        "--cors-origins", std::string(interface_origin),
        "--no-cors-credentials",
        "--no-webui",
    };
}
// clang-format on

}  // namespace

ThreadCounts thread_counts() {
    const auto cpus = allowed_cpus();
    const int cores = physical_cores(cpus);
    // Generation waits on every thread at each step, so one thread stalled by
    // the window's own work stalls them all: leave a processor free for it.
    // Prompt processing is short and bursty and may use every core.
    const int spare = static_cast<int>(cpus.size()) - 1;
    return {std::max(1, std::min(cores, spare)), cores};
}

Result<fs::path> find_llama_server() {
    if (const char* named = std::getenv("ORVANE_LLAMA_SERVER"); named && *named) {
        if (executable_file(named)) return fs::path(named);
        return Error{std::string("ORVANE_LLAMA_SERVER names ") + named +
                     ", which is not an executable file"};
    }
    std::error_code error;
    if (const fs::path self = fs::read_symlink("/proc/self/exe", error); !error) {
        if (fs::path beside = self.parent_path() / "llama-server"; executable_file(beside)) {
            return beside;
        }
    }
    // Empty PATH entries would mean the current directory; a server is never
    // taken from wherever the host happened to be started.
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            const size_t colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            if (dir.empty() || dir.front() != '/') continue;
            if (fs::path candidate = fs::path(dir) / "llama-server"; executable_file(candidate)) {
                return candidate;
            }
        }
    }
    return Error{
        "llama-server not found: put it beside orvane or on PATH, or name it in "
        "ORVANE_LLAMA_SERVER (engine/build-llama-server.sh in the source tree builds one)"};
}

Error serve(std::string_view id, int port) {
    auto model = resolve_model_file(models_folder(), id);
    if (!model) return model.error();
    auto server = find_llama_server();
    if (!server) return server.error();

    const auto arguments =
        server_arguments(server.value(), model.value(), id, port, thread_counts());
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return Error{"cannot start " + server.value().string() + ": " + std::strerror(errno)};
}

}  // namespace orvane::engine
