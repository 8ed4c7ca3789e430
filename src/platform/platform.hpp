#pragma once

// The host's only door to the operating system. Each concern is a handful of
// free functions with one implementation file per OS, chosen in CMake, so the
// command code never needs to know which system it runs on. Paths are UTF-8
// std::string; errors carry the system's own text. Nothing here caches: every
// call asks the system afresh.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"

namespace orvane::platform {

// ---- Environment -------------------------------------------------------------

// The variable's value when it is set and is valid Unicode text; nothing
// otherwise, so callers can fall through to their next choice.
std::optional<std::string> environment_text(std::string_view name);

// A command-line program's arguments after its own name, as UTF-8: on Windows
// from the wide command line (the narrow `argv` is in the system's code page,
// which cannot hold most names), and its console, when it writes to one,
// then shows UTF-8. Elsewhere `argv` as it is.
std::vector<std::string> console_program_arguments(int argc, char** argv);

// ---- Home folder -------------------------------------------------------------

// "USERPROFILE", else "HOME", else the system's own record of the user's home.
std::string home_folder();

// Where programs keep the user's data on this machine: the known folder for
// local application data on Windows, the XDG data folder elsewhere.
std::string local_application_data_folder();

// ---- Paths -------------------------------------------------------------------

// Joins with the platform separator, never doubling one already present.
std::string join_path(std::string_view base, std::string_view name);

// The file name of a program as the platform spells it ("orvane" here,
// "orvane.exe" on Windows).
std::string executable_file_name(std::string_view program);

// ---- Files and folders -------------------------------------------------------

struct FileInfo {
    bool is_regular_file = false;
    bool is_folder = false;
    std::uint64_t size = 0;
};

// The entry at `path`, following links. A dangling link or a loop is an error.
Result<FileInfo> file_info(const std::string& path);

struct FolderEntry {
    std::string name;              // as text: ill-formed bytes become U+FFFD
    bool is_regular_file = false;  // following links
    std::uint64_t size = 0;        // 0 unless is_regular_file
};

// The entries in the order the system yields them, without "." and "..".
Result<std::vector<FolderEntry>> list_folder(const std::string& path);

// A file's bytes (its first `most` only, when it has more), opened without
// keeping anyone else from reading, writing or removing it meanwhile. The error says which step failed, in the
// system's words: "cannot be opened: REASON" (a file another program holds
// shut, say) or "cannot be read: REASON".
Result<std::string> read_file(const std::string& path,
                              std::size_t most = static_cast<std::size_t>(-1));

// Creates the folder and any missing parents; an existing folder is success.
Result<Unit> create_folders(const std::string& path);

// ---- Processes ---------------------------------------------------------------

enum class ChildStreams {
    null_device,  // standard input, output and error on the null device
    inherited,    // the host's own streams
};

// Starts `program` with `args` (never through a shell) and lets it go: it
// inherits the environment and working directory, has no terminal, is never
// waited for, and outlives the host without leaving a zombie behind. A name
// without a separator is searched on PATH only, never in the working
// directory; "program not found" when the search finds nothing.
Result<Unit> start_detached(const std::string& program, const std::vector<std::string>& args,
                            ChildStreams streams = ChildStreams::null_device);

// Shows the folder in the desktop's file manager without waiting for it.
Result<Unit> open_in_file_manager(const std::string& folder);

// ---- Network -----------------------------------------------------------------

// Whether a TCP connection to the IPv4 address and port is accepted within
// `timeout`. The connection is closed at once; nothing is sent.
bool tcp_accepts(std::string_view ipv4, std::uint16_t port, std::chrono::milliseconds timeout);

// How one step of a TcpStream ended.
enum class Io { done, timed_out, closed, failed };

// A TCP connection whose every step has a deadline: for short exchanges with
// a peer that may be slow, busy or not the program it should be.
class TcpStream {
public:
    // `host` is a name or an address (IPv4, or IPv6 without brackets); each
    // address it resolves to is tried in turn within the timeout. The error
    // says why none connected ("connection refused", "timed out", ...).
    static Result<TcpStream> connect(std::string_view host, std::uint16_t port,
                                     std::chrono::milliseconds timeout);

    TcpStream(TcpStream&& other) noexcept : handle_(other.handle_) { other.handle_ = none; }
    TcpStream& operator=(TcpStream&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = none;
        }
        return *this;
    }
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream() { close(); }

    Io send_all(const void* data, std::size_t size, std::chrono::milliseconds timeout);
    // `size` bytes or nothing: `closed` when the peer ends the connection first.
    Io receive_exact(void* data, std::size_t size, std::chrono::milliseconds timeout);

private:
    explicit TcpStream(std::uintptr_t handle) : handle_(handle) {}
    void close();  // the system's part

    static constexpr std::uintptr_t none = ~std::uintptr_t{0};
    std::uintptr_t handle_ = none;
};

// ---- Memory and processors ---------------------------------------------------

struct PhysicalMemory {
    std::uint64_t total_bytes = 0;
    // What the system can hand out now, counting what it can reclaim at once.
    std::uint64_t available_bytes = 0;
};

// Nothing when the system will not say.
std::optional<PhysicalMemory> physical_memory();

// Logical processors, at least 1.
std::uint64_t logical_processor_count();

// ---- Graphics processors -----------------------------------------------------

// A GPU a model can be put on, as its Vulkan driver describes it.
struct Gpu {
    std::string name;
    std::uint64_t total_bytes = 0;  // its own memory (device-local heaps)
    std::uint64_t free_bytes = 0;   // what the driver says is left, else the total
};

// The GPUs the engine would use: software devices (which run on the
// processor) only when GGML_VK_VISIBLE_DEVICES names them, as the engine
// does. Empty without a Vulkan driver or device; never an error. The first
// call loads the driver, the later ones only read the memory figures.
std::vector<Gpu> gpus();

}  // namespace orvane::platform
