#pragma once

// What the SPI flash benchmarks share: a cable that costs nothing (so the program can be timed
// alone, with processCpuSeconds()), and the cost of one operation on the emulated board.

#include "bench/support/timed_access.h"
#include "emulator/jtag/emulated_cable.h"
#include "jtag/ft_binding.h"
#include "jtag/mpsse.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace benchsupport {

/// A cable that takes every write and at once holds a zero byte for every answer byte the
/// commands owe: the program runs with no emulator and no waiting behind it. A status read
/// of zeros reads idle, and every data bit reads 0.
class InstantPort : public ft::CablePort {
public:
    void resetDevice() override { m_waiting = 0; }
    void setUSBParameters(std::uint32_t, std::uint32_t) override { }
    void setChars(std::uint8_t, bool, std::uint8_t, bool) override { }
    void setTimeouts(std::uint32_t, std::uint32_t) override { }
    void setLatencyTimer(std::uint8_t) override { }
    void setBitMode(std::uint8_t, std::uint8_t) override
    {
        m_waiting = 0;
        m_counter.reset();
    }
    std::size_t write(const std::uint8_t *data, std::size_t size) override
    {
        m_waiting += m_counter.feed(data, size);
        return size;
    }
    std::size_t getQueueStatus() override { return m_waiting; }
    std::vector<std::uint8_t> read(std::size_t count) override
    {
        const std::size_t n = std::min(count, m_waiting);
        m_waiting -= n;
        return std::vector<std::uint8_t>(n, 0);
    }
    void close() override { }

private:
    mpsse::AnswerCounter m_counter;
    std::size_t m_waiting = 0;
};

class InstantAccess : public ft::CableAccess {
public:
    std::unique_ptr<ft::CablePort> open(int) override { return std::make_unique<InstantPort>(); }
};

/// What one operation cost on the emulated board.
struct Cost {
    double modelled = 0; ///< seconds on the board's clock
    double wire = 0; ///< seconds of TCK at the given rate
    emu::CableStats cable; ///< counters of the operation alone
};

inline Cost measure(emu::Board &board, vx::Clock &clock, double tckHz, const std::function<void()> &operation)
{
    const emu::CableStats before = board.stats();
    const auto t0 = clock.now();
    operation();
    Cost c;
    c.modelled = std::chrono::duration<double>(clock.now() - t0).count();
    const emu::CableStats after = board.stats();
    c.wire = static_cast<double>(after.tck - before.tck) / tckHz;
    c.cable.writes = after.writes - before.writes;
    c.cable.reads = after.reads - before.reads;
    c.cable.queuePolls = after.queuePolls - before.queuePolls;
    c.cable.latencyStalls = after.latencyStalls - before.latencyStalls;
    c.cable.bytesWritten = after.bytesWritten - before.bytesWritten;
    c.cable.bytesRead = after.bytesRead - before.bytesRead;
    return c;
}

} // namespace benchsupport
