/*
 * Checks how the application context is built from an asset table and what a start-up that fails
 * leaves behind. The first tests call build_context and run_with_stack directly. The failure test
 * runs each case in a child process, because the path under test ends the process; the crash hook
 * goes in before the build starts, and the parent then reads the record left in a temporary
 * folder. The last test pins the exact text of two output lines.
 */
#include "app.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "crash/crash_hook.hpp"
#include "support/system_fixtures.hpp"

using namespace orvane;

TEST(Context, NeedsTheEntryDocument) {
    const assets::Entry without[] = {{"/assets/a.js", "x"}};
    const auto failed = build_context(without);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "the asset table holds no /index.html");

    const auto built = build_context(assets::embedded());
    ASSERT_TRUE(built.ok());
    ASSERT_EQ(built.value().windows.size(), 1u);
    EXPECT_EQ(built.value().windows[0].label, "main");
    EXPECT_EQ(built.value().identity.identifier, "com.belvora.orvane");
}

TEST(Context, IsBuiltOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    // The size is read on the thread that runs the callable and kept outside it. A failed ASSERT
    // in here leaves only the lambda, so stack stays 0 and the last check fails as well.
    const auto ran = run_with_stack(8 * 1024 * 1024, [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(ran.ok());
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

// Whatever goes wrong while the context is built, start-up leaves the crash
// record and its line on standard error and ends with status 101, never
// with an abort.
TEST(Context, AnyFailureWhileBuildingIsRecordedAndEndsWithStatus101) {
    using Build = std::function<Result<AppContext>()>;
    struct Case {
        const char* name;
        Build build;
        std::string location;
    };
    const Case cases[] = {
        {"standard", [] () -> Result<AppContext> { throw std::runtime_error("secret-message-2718"); },
         "<unknown>"},
        {"not an exception class", [] () -> Result<AppContext> { throw 42; }, "<unknown>"},
        {"error value", [] () -> Result<AppContext> { return Error{"secret-message-2718"}; },
         "app.cpp\", line: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        EXPECT_EXIT(
            {
                if (chdir(folder.path().c_str()) != 0) std::_Exit(90);
                install_crash_hook();
                std::exit(build_context_on_own_thread(c.build) ? 0 : 101);
            },
            ::testing::ExitedWithCode(101),
            "Orvane panic: Failure \\{ .*\n"
            "The generated application context failed during creation");
        const std::string record = test::read_file(folder.path() / "orvane_crash.log");
        EXPECT_EQ(record.rfind("Failure { payload: <withheld>, location: ", 0), 0u) << record;
        EXPECT_NE(record.find(c.location), std::string::npos) << record;
        EXPECT_TRUE(record.ends_with(", can_unwind: true, no_stack_trace: false }")) << record;
        // The text that was thrown or returned must not reach the record, which says only that the
        // payload was withheld.
        EXPECT_EQ(record.find("secret-message"), std::string::npos);
    }
}

TEST(Output, StartupAndWindowEventLines) {
    EXPECT_EQ(startup_line({"main"}), R"(Application initialised successfully. Windows: ["main"])");
    EXPECT_EQ(startup_line({"main", "spotlight"}),
              R"(Application initialised successfully. Windows: ["main", "spotlight"])");
    EXPECT_EQ(window_event_line({"main", "Focused(true)"}), "Window main event: Focused(true)");
}
