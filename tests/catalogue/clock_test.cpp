/*
 * Measures with the real steady clock that `VirtualClock` adds up sleeps without waiting, and that
 * a negative sleep changes nothing.
 */
#include "catalogue/clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(VirtualClock, SleepAdvancesOnlyVirtualTime)
{
    vx::VirtualClock clock;
    const auto start = std::chrono::steady_clock::now();
    clock.sleepSeconds(100.0);
    clock.sleep(-5ns);
    EXPECT_EQ(clock.now(), 100s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}
