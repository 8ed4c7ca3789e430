#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include "platform/platform.hpp"

namespace orvane::platform {
namespace {

TEST(PhysicalMemory, MatchesWhatTheKernelReportsElsewhere) {
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    const std::uint64_t kernel_total = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;

    const auto memory = physical_memory();
    ASSERT_TRUE(memory.has_value());
    // /proc/meminfo counts in KiB; sysinfo in bytes.
    EXPECT_EQ(memory->total_bytes / 1024, kernel_total / 1024);
    EXPECT_GT(memory->available_bytes, 0u);
    EXPECT_LE(memory->available_bytes, memory->total_bytes);
}

TEST(LogicalProcessorCount, IsTheOnlineProcessorCount) {
    EXPECT_EQ(logical_processor_count(), static_cast<std::uint64_t>(get_nprocs()));
}

}  // namespace
}  // namespace orvane::platform
