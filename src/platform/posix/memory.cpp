/*
 * Reports the machine's memory and its processor count on Linux. physical_memory() reads the start
 * of /proc/meminfo into a stack buffer and has meminfo_bytes() pick out two lines; if either is
 * missing or malformed, there is no answer at all rather than half of one.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "platform/platform.hpp"

namespace orvane::platform {
namespace {

// The value of a "Name:   123 kB" line, in bytes.
std::optional<std::uint64_t> meminfo_bytes(std::string_view text, std::string_view name) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        // Advanced before the checks, so that continue moves on. A last line without a newline
        // puts this past the end and stops the loop.
        at = end + 1;
        // The colon must follow the name directly: "Swap" does not match "SwapTotal:".
        if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
            line[name.size()] != ':') {
            continue;
        }
        line.remove_prefix(name.size() + 1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        std::uint64_t kib = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kib);
        // Guards the multiplication against wrapping. Parsing stops at the first non-digit, so
        // "16384 kB" gives 16384 and then 16777216 bytes.
        if (error != std::errc{} || kib > std::numeric_limits<std::uint64_t>::max() / 1024) {
            return std::nullopt;
        }
        return kib * 1024;
    }
    return std::nullopt;
}

}  // namespace

std::optional<PhysicalMemory> physical_memory() {
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The two lines come first; the whole file is well under this.
    char buffer[8192];
    std::size_t got = 0;
    // A read may return only part of the file, so this goes on until the end, an error or a full
    // buffer.
    while (got < sizeof buffer) {
        const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);

    const std::string_view text(buffer, got);
    const auto total = meminfo_bytes(text, "MemTotal");
    const auto available = meminfo_bytes(text, "MemAvailable");
    if (!total || !available) return std::nullopt;
    return PhysicalMemory{*total, *available};
}

// sysconf() gives -1 on failure; the answer is at least 1, so callers may divide by it.
std::uint64_t logical_processor_count() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::uint64_t>(online) : 1;
}

}  // namespace orvane::platform
