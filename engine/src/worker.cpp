/*
 * Covers both sides of sharing a computer's memory for inference. On the lending side it finds the
 * RPC server program, prints how to reach it and runs it in the foreground. On the serving side it
 * probes the listed workers and gathers those that are ready into a pool. The serve command passes
 * the pool's addresses to llama-server and adds its free bytes to this computer's own when it
 * sizes the model and context.
 */
#include "worker.hpp"

#include <cstdio>
#include <cstdlib>

#include "model_files.hpp"
#include "platform/engine_system.hpp"
#include "platform/platform.hpp"
#include "serve.hpp"
#include "workers/worker_probe.hpp"
#include "workers/workers_file.hpp"

namespace orvane::engine {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view rpc_program = "ggml-rpc-server";

// Units of 1024^3 bytes with one decimal: 1610612736 bytes give "1.5 GB".
std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    return text;
}

// Compares the text without resolving names. The result picks the message to print; the program is
// given the host unchanged either way.
bool is_loopback(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

Result<fs::path> find_rpc_server() {
    // An empty variable counts as unset. One that names an unusable file is an error, not a reason
    // to search on, so a mistyped path does not quietly start another program.
    if (const char* named = std::getenv("ORVANE_RPC_SERVER"); named && *named) {
        if (platform::is_executable_file(named)) return path_from(named);
        return Error{std::string("ORVANE_RPC_SERVER names ") + named + ", which is not an executable file"};
    }
    const std::string file = platform::executable_file_name(rpc_program);
    auto beside = [&](const fs::path& program) -> std::optional<fs::path> {
        const fs::path candidate = program.parent_path() / path_from(file);
        if (platform::is_executable_file(path_text(candidate))) return candidate;
        return std::nullopt;
    };
    if (const auto self = platform::own_executable()) {
        if (auto found = beside(path_from(*self))) return *found;
    }
    // Reached when nothing lies beside this executable. Failing to find llama-server is no error
    // here; the search goes on to PATH.
    if (const auto server = find_llama_server()) {
        if (auto found = beside(server.value())) return *found;
    }
    if (auto found = platform::find_program(rpc_program)) return path_from(*found);
    return Error{std::string(rpc_program) +
                 " not found: put it beside orvane or on PATH, or name it in ORVANE_RPC_SERVER "
                 "(engine/build-llama-server.sh in the source tree builds one beside llama-server)"};
}

Result<int> run_worker(std::string_view host, int port) {
    auto program = find_rpc_server();
    if (!program) return program.error();
    // A host with a colon is an IPv6 address and needs brackets to set it apart from the port:
    // "::1" and 5000 give "[::1]:5000". This form is for the messages; the program gets host and
    // port separately.
    const std::string address = (host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]"
                                                                           : std::string(host)) +
                                ":" + std::to_string(port);
    std::string lends;
    if (const auto memory = platform::physical_memory()) lends = " (" + gigabytes(memory->available_bytes) + " of memory free)";
    std::fprintf(stderr, "orvane: this computer lends its memory and processor on %s%s\n", address.c_str(),
                 lends.c_str());
    if (is_loopback(host)) {
        std::fprintf(stderr,
                     "orvane: it listens on loopback only, for a server on this computer; to lend it to "
                     "another computer, start it with --host and this computer's address\n");
    } else {
        std::fprintf(stderr,
                     "orvane: on the main computer, add %s under Settings, Inference, Other computers\n"
                     "orvane: warning: the worker's protocol has no authentication: anyone who can reach "
                     "this address can use this computer's memory and processor. Use it on a trusted "
                     "network only.\n",
                     address.c_str());
    }
    std::fflush(stderr);
    return platform::run_in_foreground(path_text(program.value()),
                                       {"--host", std::string(host), "--port", std::to_string(port)});
}

WorkerPool gather_workers() {
    WorkerPool pool;
    auto list = workers::read_workers(workers::workers_file());
    // An unreadable list does not stop a serve: the pool comes back empty with the reason in
    // list_error, and the model is placed on this computer alone.
    if (!list) {
        pool.list_error = list.error().message;
        std::fprintf(stderr, "orvane: no other computers are used: %s\n", pool.list_error.c_str());
        return pool;
    }
    for (const auto& worker : list.value()) {
        const std::string shown =
            worker.name.empty() ? worker.address : worker.name + " (" + worker.address + ")";
        // Workers are probed one after another, and one that is not ready does not keep the rest
        // out.
        const auto report = workers::probe_worker(worker.where);
        if (report.state == workers::Report::State::ready) {
            pool.addresses.push_back(worker.address);
            pool.free_bytes += report.free_bytes;
            std::fprintf(stderr, "orvane: worker %s lends %s\n", shown.c_str(),
                         gigabytes(report.free_bytes).c_str());
        } else {
            // The reason is kept with the name because serve quotes these entries when the model
            // does not fit without the workers left out.
            pool.left_out.push_back(shown + ": " + report.detail);
            std::fprintf(stderr, "orvane: worker %s is left out: %s\n", shown.c_str(), report.detail.c_str());
        }
    }
    std::fflush(stderr);
    return pool;
}

}  // namespace orvane::engine
