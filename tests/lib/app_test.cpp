#include "app.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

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
    const auto ran = run_with_stack(8 * 1024 * 1024, [&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(ran.ok());
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(Output, StartupAndWindowEventLines) {
    EXPECT_EQ(startup_line({"main"}), R"(Application initialised successfully. Windows: ["main"])");
    EXPECT_EQ(startup_line({"main", "spotlight"}),
              R"(Application initialised successfully. Windows: ["main", "spotlight"])");
    EXPECT_EQ(window_event_line({"main", "Focused(true)"}), "Window main event: Focused(true)");
}
