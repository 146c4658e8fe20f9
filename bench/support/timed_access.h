#pragma once

// What the benchmarks on the emulated board measure CPU time with: the process's CPU time, and a
// cable access layer that adds the time spent inside every call of the cable it wraps to a
// counter, the emulator's own CPU time.

#include "jtag/cable_port.h"

#include <chrono>
#include <memory>
#include <vector>

#include <time.h>

namespace benchsupport {

/// @return CPU seconds the process has used.
inline double processCpuSeconds()
{
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/// Adds the time spent inside the wrapped cable's calls to a counter. The process has one
/// thread and the board runs on virtual time, so time inside a call is CPU time; a monotonic
/// clock read costs nanoseconds, where a CPU-time clock read is a system call that would
/// swamp what it measures.
class TimedPort : public ft::CablePort {
public:
    TimedPort(std::unique_ptr<ft::CablePort> inner, double &spent)
        : m_inner(std::move(inner))
        , m_spent(spent)
    {
    }

    void resetDevice() override
    {
        timed([&] { m_inner->resetDevice(); });
    }
    void setUSBParameters(std::uint32_t in, std::uint32_t out) override
    {
        timed([&] { m_inner->setUSBParameters(in, out); });
    }
    void setChars(std::uint8_t e, bool ee, std::uint8_t r, bool re) override
    {
        timed([&] { m_inner->setChars(e, ee, r, re); });
    }
    void setTimeouts(std::uint32_t r, std::uint32_t w) override
    {
        timed([&] { m_inner->setTimeouts(r, w); });
    }
    void setLatencyTimer(std::uint8_t ms) override
    {
        timed([&] { m_inner->setLatencyTimer(ms); });
    }
    void setBitMode(std::uint8_t mask, std::uint8_t mode) override
    {
        timed([&] { m_inner->setBitMode(mask, mode); });
    }
    std::size_t write(const std::uint8_t *data, std::size_t size) override
    {
        std::size_t n = 0;
        timed([&] { n = m_inner->write(data, size); });
        return n;
    }
    std::size_t getQueueStatus() override
    {
        std::size_t n = 0;
        timed([&] { n = m_inner->getQueueStatus(); });
        return n;
    }
    std::vector<std::uint8_t> read(std::size_t count) override
    {
        std::vector<std::uint8_t> out;
        timed([&] { out = m_inner->read(count); });
        return out;
    }
    void close() override
    {
        timed([&] { m_inner->close(); });
    }

private:
    template <class F> void timed(F f)
    {
        const auto t0 = std::chrono::steady_clock::now();
        try {
            f();
        } catch (...) {
            m_spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            throw; // rethrown unchanged: the caller sees the cable's own error
        }
        m_spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    std::unique_ptr<ft::CablePort> m_inner;
    double &m_spent;
};

class TimedAccess : public ft::CableAccess {
public:
    TimedAccess(std::unique_ptr<ft::CableAccess> inner, double &spent)
        : m_inner(std::move(inner))
        , m_spent(spent)
    {
    }
    std::unique_ptr<ft::CablePort> open(int index) override
    {
        return std::make_unique<TimedPort>(m_inner->open(index), m_spent);
    }

private:
    std::unique_ptr<ft::CableAccess> m_inner;
    double &m_spent;
};

} // namespace benchsupport
