#pragma once

// What the engine needs of the operating system beyond platform.hpp: the
// server process it leaves behind, locks and positional file I/O for
// downloads, HTTP and SHA-256. One implementation per OS, chosen in CMake,
// in the library orvane_platform_engine, which only the engine links. Paths
// are UTF-8 std::string, as everywhere in this layer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvane::platform {

// ---- Processes -------------------------------------------------------------

using ProcessId = std::uint64_t;

ProcessId current_process_id();

// The full path of this process's executable, when the system will say.
std::optional<std::string> own_executable();

// A regular file this process may execute (on Windows: any regular file).
bool is_executable_file(const std::string& path);

// The first executable of that name on PATH (absolute entries only; on
// Windows after the program's own, system and Windows folders, and with
// ".exe" added to a bare name). Never the working directory.
std::optional<std::string> find_program(std::string_view name);

// What tells a running process apart from one that was given its id later.
struct ProcessFacts {
    std::string image;                   // the executable's file name, "" when unknown
    std::vector<std::string> arguments;  // the command line where the system shows it, else empty
    std::uint64_t started = 0;           // creation time where the system keeps one, else 0
};

// Nothing when no such process runs (one that has ended and awaits its
// parent counts as ended).
std::optional<ProcessFacts> running_process(ProcessId pid);

// Ends the process: asks first where the system can (SIGTERM), waits up to
// `grace`, then ends it outright. Waiting for `gone` is the caller's.
void stop_process(ProcessId pid, std::chrono::milliseconds grace,
                  const std::function<bool()>& gone);

// Runs `program` with `args` as the server that outlives this command, and
// calls `started` with its id before the server does anything, so the caller
// can record it; a false from `started` abandons the start.
//
// Where the system can, the server takes this process's place (POSIX exec: it
// keeps the id and the standard streams, and this returns only on failure).
// Elsewhere it starts detached, with no console window, standard input on the
// null device and its output appended to `log`, and this returns its id once
// it runs.
Result<ProcessId> hand_over_to_server(const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::string& log,
                                      const std::function<bool(ProcessId)>& started);

// Runs `program` with `args` in this console, as a command the user waits
// on: where the system can, it takes this process's place (POSIX exec, and
// this returns only on failure); elsewhere this waits for it and returns its
// exit status. Ctrl+C in the console ends it.
Result<int> run_in_foreground(const std::string& program, const std::vector<std::string>& args);

// What a program printed and how it ended.
struct ProgramOutput {
    std::string output;         // standard output, up to the byte limit
    std::optional<int> status;  // its exit status; nothing when it crashed or was ended
    bool timed_out = false;     // ended for running past the time limit
};

// Runs `program` with `args`, standard input and standard error on the null
// device, and collects its standard output. A program that runs past `limit`
// is ended; output beyond `max_bytes` is read and dropped. Fails only when
// the program cannot be started.
Result<ProgramOutput> run_for_output(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit, std::size_t max_bytes);

// Whether the process still runs; waits up to `limit` for it to end.
bool wait_for_exit(ProcessId pid, std::chrono::milliseconds limit);

// Whether a server could listen on 127.0.0.1:port now, binding the way
// llama-server binds on this system.
bool loopback_port_free(std::uint16_t port);

struct ProcessorCount {
    int logical = 1;  // processors this process may run on
    int cores = 1;    // physical cores among them
};

ProcessorCount processors();

// ---- Files -----------------------------------------------------------------

// An exclusive lock on a file, created when missing; held for the object's
// life. Waits for a holder to let go.
class FileLock {
public:
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::intptr_t handle_;
};

// A file opened for reading and writing at offsets, as a download writes it.
// It may be renamed or removed by name while open.
class DataFile {
public:
    enum class Lock { taken, busy };

    // Opens the file, creating it when missing.
    static Result<DataFile> open(const std::string& path);
    DataFile(DataFile&& other) noexcept;
    DataFile& operator=(DataFile&& other) noexcept;
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    ~DataFile();

    // An exclusive lock, without waiting: busy while another holds it.
    Result<Lock> try_lock();
    // Whether `path` still names this file (not one put in its place).
    bool is_at(const std::string& path) const;
    std::uint64_t size() const;
    Result<Unit> truncate();
    // Bytes read, 0 at the end.
    Result<std::size_t> read_at(char* data, std::size_t size, std::uint64_t offset) const;
    Result<Unit> write_at(const char* data, std::size_t size, std::uint64_t offset);
    Result<Unit> sync();

private:
    explicit DataFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

// Gives `from` the name `to`, replacing a file there, in one step.
Result<Unit> rename_file(const std::string& from, const std::string& to);
// Removes a file; a missing one is no error.
void remove_file(const std::string& path);
// Makes a folder's entries (a rename into it) durable, where the system
// needs that asked for.
void sync_folder(const std::string& path);

// ---- HTTP ------------------------------------------------------------------

struct HttpGet {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::uint64_t> range_from;
    // Plain http is refused (on redirects too) unless allowed.
    bool plain_http_allowed = false;
    std::string user_agent;
    std::chrono::seconds connect_timeout{30};
    // Slower than this many bytes a second for this long: a dropped line.
    long stall_bytes_per_second = 1024;
    std::chrono::seconds stall_time{60};
};

class HttpReceiver {
public:
    virtual ~HttpReceiver() = default;
    // Every header line of every response of a redirect chain, status line
    // ("HTTP/1.1 200 OK") first.
    virtual void header_line(std::string_view line) = 0;
    // The final response's body, piece by piece; false ends the transfer.
    virtual bool body(int status, const char* data, std::size_t size) = 0;
    // Bytes of the body so far and its announced length (0 when unknown).
    virtual void progress(std::uint64_t received, std::uint64_t total) = 0;
};

struct HttpOutcome {
    int status = 0;          // of the last response, 0 when none came
    bool completed = false;  // the body arrived whole
    bool permanent = false;  // a failure retrying cannot cure (bad address, TLS, redirects)
    std::string error;       // why it did not complete, when not stopped by the receiver
};

// One client kept across requests, so a retry may reuse its connection.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Nothing when the system's HTTP library cannot be started.
    bool ready() const;
    HttpOutcome get(const HttpGet& request, HttpReceiver& receiver);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One request to a server on this computer (an embedding server, say): no
// proxy, the whole answer kept. A JSON body makes it a POST, else a GET.
struct LocalAnswer {
    int status = 0;     // 0 when no answer came
    std::string body;
    std::string error;  // why no answer came
};
LocalAnswer local_request(const std::string& url, const std::string* json_body,
                          std::chrono::seconds timeout);

// ---- SHA-256 ---------------------------------------------------------------

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool ready() const;
    void update(const char* data, std::size_t size);
    // Lower-case hexadecimal.
    std::string hex_digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace orvane::platform
