#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace vx {

/// All sleeps, polls and deadlines go through a Clock, so emulator runs use virtual time.
class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    virtual ~Clock() = default;
    /// Monotonic time since an arbitrary origin.
    virtual Duration now() const = 0;
    virtual void sleep(Duration d) = 0;

    void sleepSeconds(double s)
    {
        sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)));
    }
};

/// Real time.
class SystemClock : public Clock {
public:
    Duration now() const override;
    void sleep(Duration d) override;
};

/// Time that passes only when somebody sleeps or advances it; thread-safe.
class VirtualClock : public Clock {
public:
    Duration now() const override;
    void sleep(Duration d) override { advance(d); }
    void advance(Duration d);

private:
    mutable std::mutex m_mutex;
    Duration m_now { 0 };
};

/// The process-wide clock: a SystemClock unless a program or test installs another.
Clock &defaultClock();
/// Installs @p clock as the default (nullptr restores the system clock). Not owned.
void setDefaultClock(Clock *clock);

} // namespace vx
