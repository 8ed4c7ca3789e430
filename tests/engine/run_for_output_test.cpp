// Running a program for what it prints, within a time limit: how `orvane`
// asks llama-server for its devices and llama.cpp's fitting for layers,
// where a GPU driver may hang or crash.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/engine_system.hpp"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunForOutput, GivesTheOutputAndStatusButNotTheErrors) {
    auto ran =
        run_for_output("/bin/sh", {"-c", "printf 'one\\ntwo'; echo noise >&2; exit 3"}, 10s, 1024);
    ASSERT_TRUE(ran.ok()) << ran.error().message;
    EXPECT_EQ(ran.value().output, "one\ntwo");
    EXPECT_EQ(ran.value().status, 3);
    EXPECT_FALSE(ran.value().timed_out);
}

TEST(RunForOutput, EndsAProgramThatRunsPastTheLimitEvenWithItsOutputClosed) {
    for (const char* script : {"printf started; sleep 30", "exec >&-; sleep 30"}) {
        SCOPED_TRACE(script);
        const auto begun = std::chrono::steady_clock::now();
        auto ran = run_for_output("/bin/sh", {"-c", script}, 300ms, 1024);
        ASSERT_TRUE(ran.ok());
        EXPECT_TRUE(ran.value().timed_out);
        EXPECT_FALSE(ran.value().status);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    }
}

TEST(RunForOutput, KeepsOnlyTheFirstBytesOfALongOutputAndSaysWhatCannotStart) {
    auto ran = run_for_output(
        "/bin/sh", {"-c", "head -c 100000 /dev/zero | tr '\\0' x; echo; exit 0"}, 10s, 10);
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran.value().output, "xxxxxxxxxx");
    EXPECT_EQ(ran.value().status, 0);
    // A crash is no exit status.
    auto crashed = run_for_output("/bin/sh", {"-c", "kill -SEGV $$"}, 10s, 10);
    ASSERT_TRUE(crashed.ok());
    EXPECT_FALSE(crashed.value().status);
    EXPECT_FALSE(crashed.value().timed_out);
    EXPECT_FALSE(run_for_output("/nonexistent/program", {}, 1s, 10).ok());
}

}  // namespace
}  // namespace orvane::platform
