/*
 * Reports the machine's physical memory and its processor count, which is at least 1.
 */
#include "platform/platform.hpp"
#include "platform/win32/wide.hpp"

namespace orvane::platform {

std::optional<PhysicalMemory> physical_memory() {
    MEMORYSTATUSEX status{};
    // The call fails unless the structure's size is set first.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return PhysicalMemory{status.ullTotalPhys, status.ullAvailPhys};
}

std::uint64_t logical_processor_count() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace orvane::platform
