#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/sysinfo.h>
#endif

#include "platform/platform.hpp"

namespace orvane::platform {
namespace {

// The same figures as the system gives them through another door.
#ifdef _WIN32
std::uint64_t system_total_bytes() {
    PERFORMANCE_INFORMATION info{};
    info.cb = sizeof info;
    if (!GetPerformanceInfo(&info, sizeof info)) return 0;
    return static_cast<std::uint64_t>(info.PhysicalTotal) * info.PageSize;
}
std::uint64_t system_processors() {
    return GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
}
#else
std::uint64_t system_total_bytes() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}
std::uint64_t system_processors() { return static_cast<std::uint64_t>(get_nprocs()); }
#endif

TEST(PhysicalMemory, MatchesWhatTheSystemReportsElsewhere) {
    const std::uint64_t total = system_total_bytes();
    ASSERT_GT(total, 0u);

    const auto memory = physical_memory();
    ASSERT_TRUE(memory.has_value());
    // Counted in KiB on one side, in pages on another: equal to a mebibyte.
    EXPECT_EQ(memory->total_bytes / 1048576, total / 1048576);
    EXPECT_GT(memory->available_bytes, 0u);
    EXPECT_LE(memory->available_bytes, memory->total_bytes);
}

TEST(LogicalProcessorCount, IsTheOnlineProcessorCount) {
    EXPECT_EQ(logical_processor_count(), system_processors());
}

}  // namespace
}  // namespace orvane::platform
