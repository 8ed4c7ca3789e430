#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/platform.hpp"
#include "support/loopback.hpp"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(TcpAccepts, TrueWhileSomethingListensFalseOnceItStops) {
    test::LoopbackListener listener;
    EXPECT_TRUE(tcp_accepts("127.0.0.1", listener.port(), 400ms));
    listener.close();
    EXPECT_FALSE(tcp_accepts("127.0.0.1", listener.port(), 400ms));
}

TEST(TcpAccepts, GivesUpWhenTheConnectionIsNeverAnswered) {
    // A listener that never accepts, with its queue full: the system drops
    // further connection attempts instead of refusing them, so only the
    // timeout can end the probe (without it, connect waits for minutes).
    test::LoopbackListener listener(/*backlog=*/0);
    std::vector<test::Socket> queued;
    for (int i = 0; i < 4; ++i) queued.push_back(test::connect_without_waiting(listener.port()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tcp_accepts("127.0.0.1", listener.port(), 400ms));
    // Not a timing figure: only proof that the probe did not wait on the
    // system's own connect timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    for (auto s : queued) test::close_socket(s);
}

TEST(TcpAccepts, RejectsWhatIsNotAnIpv4Address) {
    EXPECT_FALSE(tcp_accepts("localhost", 9, 400ms));
}

}  // namespace
}  // namespace orvane::platform
