#include "base/clock.h"

#include <atomic>
#include <thread>

namespace vx {

Clock::Duration SystemClock::now() const
{
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

void SystemClock::sleep(Duration d)
{
    if (d > Duration::zero())
        std::this_thread::sleep_for(d);
}

Clock::Duration VirtualClock::now() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
}

void VirtualClock::advance(Duration d)
{
    if (d <= Duration::zero())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_now += d;
}

namespace {
SystemClock g_systemClock;
std::atomic<Clock *> g_clock { nullptr };
} // namespace

Clock &defaultClock()
{
    Clock *c = g_clock.load();
    return c ? *c : g_systemClock;
}

void setDefaultClock(Clock *clock)
{
    g_clock.store(clock);
}

} // namespace vx
