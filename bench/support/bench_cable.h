#pragma once

// What the SPI flash benchmarks share: their option and image, a cable that costs nothing (so
// the program can be timed alone, with processCpuSeconds()), and the cost of one operation on
// the emulated board.

#include "base/errors.h"
#include "bench/support/timed_access.h"
#include "catalogue/cable.h"
#include "emulator/jtag/emulated_cable.h"
#include "jtag/ft_binding.h"
#include "jtag/mpsse.h"
#include "tests/support/bitstream_writer.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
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

/// Binds the instant cable and opens @p programmer on it, waiting on @p clock: the program
/// then runs alone, to be timed with processCpuSeconds(). The caller closes it and calls
/// ft::resetAccessForTests().
/// @throws vx::Error when the cable does not open
template <class Programmer> void openOnInstantCable(Programmer &programmer, vx::Clock &clock)
{
    ft::bindAccess(std::make_unique<InstantAccess>());
    programmer.setClock(&clock);
    if (!programmer.open_device({}, {}, vx::Cable(0, vx::Frequency::_15M)))
        throw vx::Error("the instant cable did not open");
}

/// Reads the benchmarks' one option, "--kib N".
/// @return N, or @p fallback without the option; no value for anything else or an N outside
///         @p least to @p most or not a multiple of @p step
inline std::optional<long> kibArgument(int argc, char **argv, long fallback, long least, long most, long step)
{
    long kib = fallback;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kib") != 0 || i + 1 >= argc)
            return std::nullopt;
        char *end = nullptr;
        kib = std::strtol(argv[++i], &end, 10);
        if (!end || *end != '\0' || kib < least || kib > most || kib % step != 0)
            return std::nullopt;
    }
    return kib;
}

/// A .bin image of @p bytes pattern bytes written to @p path; the bytes as the .bin reader
/// returns them (it forces entries 20 and 21 to FF).
inline std::vector<std::uint8_t> writeImage(const QString &path, std::size_t bytes)
{
    std::vector<std::uint8_t> img = testsupport::patternBytes(bytes, 5);
    img[20] = img[21] = 0xFF;
    testsupport::writeFile(
        path, QByteArray(reinterpret_cast<const char *>(img.data()), static_cast<int>(img.size())));
    return img;
}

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
