#include "base/clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(VirtualClock, SleepAdvancesOnlyVirtualTime)
{
    vx::VirtualClock clock;
    // Were the sleep real, the test would run into its time-out.
    clock.sleepSeconds(1000.0);
    clock.sleep(-5ns);
    EXPECT_EQ(clock.now(), 1000s);
}
