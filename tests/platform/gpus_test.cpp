#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.hpp"

namespace orvane::platform {
namespace {

#ifndef _WIN32
// What a process of its own finds, in one line: the first ask decides for
// the whole process, so each case runs in a child.
[[noreturn]] void report_gpus() {
    const auto first = gpus();
    const auto again = gpus();
    std::string line = std::to_string(first.size()) + " gpus;";
    bool software = false;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const Gpu& gpu = first[i];
        software = software || gpu.name.find("llvmpipe") != std::string::npos;
        line += " [" + gpu.name + "] " + (gpu.total_bytes > 0 ? "sized" : "unsized") +
                (gpu.free_bytes <= gpu.total_bytes ? " within" : " beyond") +
                (i < again.size() && again[i].name == gpu.name ? " kept;" : " lost;");
    }
    line += software ? " software shown" : " software hidden";
    std::fprintf(stderr, "%s\n", line.c_str());
    std::exit(again.size() == first.size() ? 0 : 1);
}

void set(const char* name, const char* value) {
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

TEST(Gpus, ShowASoftwareDeviceOnlyWhenNamedAndNothingWithoutADriver) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* visible;  // GGML_VK_VISIBLE_DEVICES
        const char* drivers;  // VK_ICD_FILENAMES
        const char* said;
    };
    // This machine's Vulkan driver is the software one (mesa-vulkan-drivers).
    const Case cases[] = {
        {"named, it is listed with its memory", "0", nullptr,
         R"(^1 gpus; \[llvmpipe[^]]*\] sized within kept; software shown)"},
        {"not named, it is left out", nullptr, nullptr, "software hidden"},
        {"named where no driver can be found", "0", "/nonexistent/driver.json", "^0 gpus; software hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                set("GGML_VK_VISIBLE_DEVICES", c.visible);
                set("VK_ICD_FILENAMES", c.drivers);
                report_gpus();
            },
            testing::ExitedWithCode(0), c.said);
    }
}
#else
TEST(Gpus, AnswerWithoutFailingWhereVulkanCannotStart) {
    // Under Wine without a display Vulkan cannot make an instance; on Windows
    // with a driver each GPU is listed with its memory, the same each time.
    const auto first = gpus();
    const auto again = gpus();
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i].name, again[i].name);
        EXPECT_GT(first[i].total_bytes, 0u);
        EXPECT_LE(first[i].free_bytes, first[i].total_bytes);
    }
}
#endif

}  // namespace
}  // namespace orvane::platform
