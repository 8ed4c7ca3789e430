#include "commands/ai/system_ram.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/sysinfo.h>
#endif

namespace orvane::ai {
namespace {

constexpr std::uint64_t MiB = 1048576;

TEST(SystemRam, WholeMebibytesFirstThenEverythingDerivedFromThem) {
    struct Case {
        std::uint64_t total, available;
        std::uint64_t used_mb, total_mb;
        double used_gb, total_gb, percentage;
    };
    const Case cases[] = {
        // 16 GiB exactly, all of it free.
        {17'179'869'184, 17'179'869'184, 0, 16384, 0.0, 16.0, 0.0},
        // A machine as the gauge usually sees one.
        {17'015'648'256, 6'442'574'400, 10083, 16227, 9.8466796875, 15.8466796875,
         62.137178776113885},
        // Less than a mebibyte in use counts as nothing.
        {17'179'869'184, 17'179'869'184 - (MiB - 1), 0, 16384, 0.0, 16.0, 0.0},
        // Memory that cannot be read.
        {0, 0, 0, 0, 0.0, 0.0, 0.0},
        // Under a mebibyte in all: no percentage of nothing.
        {MiB - 1, 0, 0, 0, 0.0, 0.0, 0.0},
        // A torn read with more available than there is: nothing in use,
        // not a wrapped-around figure.
        {8 * 1024 * MiB, 8 * 1024 * MiB + 4096, 0, 8192, 0.0, 8.0, 0.0},
        // Beyond what 32 bits can count.
        {UINT64_C(1) << 42, 0, 1 << 22, 1 << 22, 4096.0, 4096.0, 100.0},
    };
    for (const auto& c : cases) {
        const SystemRam ram = system_ram_from(c.total, c.available, 12);
        EXPECT_EQ(ram.used_ram_mb, c.used_mb) << c.total;
        EXPECT_EQ(ram.total_ram_mb, c.total_mb) << c.total;
        EXPECT_EQ(ram.used_ram_gb, c.used_gb) << c.total;
        EXPECT_EQ(ram.total_ram_gb, c.total_gb) << c.total;
        EXPECT_EQ(ram.ram_percentage, c.percentage) << c.total;
        EXPECT_EQ(ram.cpu_count, 12u);
    }
}

TEST(SystemRam, JsonMembersInOrderWithShortestRoundTripNumbers) {
    EXPECT_EQ(nlohmann::ordered_json(system_ram_from(17'015'648'256, 6'442'574'400, 8)).dump(),
              R"({"used_ram_mb":10083,"total_ram_mb":16227,"used_ram_gb":9.8466796875,)"
              R"("total_ram_gb":15.8466796875,"ram_percentage":62.137178776113885,"cpu_count":8})");
    EXPECT_EQ(nlohmann::ordered_json(system_ram_from(17'179'869'184, 17'179'869'184, 2)).dump(),
              R"({"used_ram_mb":0,"total_ram_mb":16384,"used_ram_gb":0.0,"total_ram_gb":16.0,)"
              R"("ram_percentage":0.0,"cpu_count":2})");
}

TEST(SystemRam, ReadsThisMachine) {
#ifdef _WIN32
    PERFORMANCE_INFORMATION info{};
    ASSERT_TRUE(GetPerformanceInfo(&info, sizeof info));
    const std::uint64_t total = static_cast<std::uint64_t>(info.PhysicalTotal) * info.PageSize;
    const std::uint64_t processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
#else
    struct sysinfo info {};
    ASSERT_EQ(sysinfo(&info), 0);
    const std::uint64_t total = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
    const std::uint64_t processors = static_cast<std::uint64_t>(get_nprocs());
#endif
    const SystemRam ram = get_system_ram();
    EXPECT_EQ(ram.total_ram_mb, total / MiB);
    EXPECT_LE(ram.used_ram_mb, ram.total_ram_mb);
    EXPECT_EQ(ram.cpu_count, processors);
}

}  // namespace
}  // namespace orvane::ai
