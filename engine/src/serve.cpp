#include "serve.hpp"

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
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "context.hpp"
#include "model_files.hpp"
#include "platform/platform.hpp"
#include "platform/posix/posix.hpp"

namespace orvane::engine {
namespace fs = std::filesystem;
using platform::posix::is_executable_file;

namespace {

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

// clang-format off
std::vector<std::string> server_arguments(const fs::path& server, const fs::path& model_file,
                                          std::string_view id, int port, ThreadCounts threads,
                                          int context_size) {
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


// ---- The server this command started on a port --------------------------
//
// ~/.orvane/serve-<port>.pid names the llama-server that `orvane serve` left
// on that port (exec keeps the pid) and the model it serves. A later serve of
// another model stops that process and takes its place; a port held by any
// other program is never touched. serve-<port>.lock orders serves that
// overlap (the interface may start one from two places at once).

struct ServedRecord {
    pid_t pid = 0;
    std::string model;
};

fs::path record_file(int port) {
    return models_folder().parent_path() / ("serve-" + std::to_string(port) + ".pid");
}

std::optional<ServedRecord> read_record(int port) {
    std::ifstream in(record_file(port));
    ServedRecord record;
    long pid = 0;
    if (!(in >> pid >> record.model) || pid <= 1) return std::nullopt;
    record.pid = static_cast<pid_t>(pid);
    return record;
}

bool write_record(int port, const ServedRecord& record) {
    const fs::path file = record_file(port);
    const fs::path temp = file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << record.pid << ' ' << record.model << '\n';
        if (!out.flush()) return false;
    }
    std::error_code error;
    fs::rename(temp, file, error);
    return !error;
}

std::vector<std::string> command_line_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    return args;
}

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // "pid (name) S ...": the state follows the last ')'; a zombie has ended.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The recorded process is still the server we started for that model and port,
// not an unrelated process that was given the same pid later.
bool is_our_server(const ServedRecord& record, int port) {
    if (!running(record.pid)) return false;
    const auto args = command_line_of(record.pid);
    auto has = [&](std::string_view flag, std::string_view value) {
        for (size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == flag && args[i + 1] == value) return true;
        }
        return false;
    };
    return has("--port", std::to_string(port)) && has("--alias", record.model);
}

// Whether a server could listen on 127.0.0.1:port now (as llama-server does,
// with SO_REUSEADDR, so a closed server's lingering connections do not count).
bool port_free(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Result<Unit> stop_server(const ServedRecord& record, int port) {
    std::fprintf(stderr, "orvane: stopping the server of %s (pid %d) on port %d\n",
                 record.model.c_str(), static_cast<int>(record.pid), port);
    auto gone = [&] { return !running(record.pid) && port_free(port); };
    kill(record.pid, SIGTERM);
    if (wait_until(gone, std::chrono::seconds(10))) return success();
    kill(record.pid, SIGKILL);
    if (wait_until(gone, std::chrono::seconds(5))) return success();
    return Error{"the server of " + engine::quoted(record.model) + " (pid " + std::to_string(record.pid) +
                 ") on port " + std::to_string(port) + " did not stop"};
}

class PortLock {
public:
    explicit PortLock(int port) {
        const fs::path file =
            models_folder().parent_path() / ("serve-" + std::to_string(port) + ".lock");
        fd_.reset(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (fd_.get() >= 0) flock(fd_.get(), LOCK_EX);
    }

private:
    platform::posix::UniqueFd fd_;
};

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
        if (is_executable_file(named)) return fs::path(named);
        return Error{std::string("ORVANE_LLAMA_SERVER names ") + named +
                     ", which is not an executable file"};
    }
    std::error_code error;
    if (const fs::path self = fs::read_symlink("/proc/self/exe", error); !error) {
        if (fs::path beside = self.parent_path() / "llama-server"; is_executable_file(beside)) {
            return beside;
        }
    }
    // Empty PATH entries would mean the current directory; a server is never
    // taken from wherever the host happened to be started.
    if (auto found = platform::posix::search_path("llama-server")) return fs::path(*found);
    return Error{
        "llama-server not found: put it beside orvane or on PATH, or name it in "
        "ORVANE_LLAMA_SERVER (engine/build-llama-server.sh in the source tree builds one)"};
}

Result<Unit> serve(std::string_view id, int port, const ServeOptions& options) {
    auto model = resolve_model_file(models_folder(), id);
    if (!model) return model.error();
    auto server = find_llama_server();
    if (!server) return server.error();

    std::error_code error;
    fs::create_directories(models_folder().parent_path(), error);
    // Held until exec: a serve that overlaps this one waits, then finds this
    // one's record and replaces or keeps it as it would a running server.
    PortLock lock(port);
    if (const auto record = read_record(port); record && is_our_server(*record, port)) {
        if (record->model == id) {
            std::fprintf(stderr, "orvane: %s is already served on port %d (pid %d)\n",
                         record->model.c_str(), port, static_cast<int>(record->pid));
            return success();
        }
        if (auto stopped = stop_server(*record, port); !stopped) return stopped.error();
    }
    if (!port_free(port)) {
        return Error{"port " + std::to_string(port) +
                     " is in use by another program, not a server started by orvane serve; "
                     "it is left alone"};
    }
    if (!write_record(port, {getpid(), std::string(id)})) {
        return Error{"cannot write " + record_file(port).string()};
    }

    std::optional<std::uint64_t> available;
    if (const auto memory = platform::physical_memory()) available = memory->available_bytes;
    const int context = options.context_size.value_or(
        choose_context(read_model_shape(model.value()), fs::file_size(model.value(), error), available));
    ThreadCounts threads = thread_counts();
    // The user's count is used for both: they asked for that many.
    if (options.threads) threads = {*options.threads, *options.threads};
    std::fprintf(stderr, "orvane: serving %.*s on port %d with a context of %d tokens and %d threads\n",
                 int(id.size()), id.data(), port, context, threads.generation);
    const auto arguments =
        server_arguments(server.value(), model.value(), id, port, threads, context);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::error_code ignored;
    fs::remove(record_file(port), ignored);
    return Error{"cannot start " + server.value().string() + ": " + std::strerror(errno)};
}

}  // namespace orvane::engine
