#pragma once

#include "emulator/jtag/tap_chain.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emu {

/// MPSSE opcodes and pin bits of the FTDI chip.
namespace mpsse {
// Shift opcode bits.
constexpr std::uint8_t WRITE_NEG = 0x01;
constexpr std::uint8_t BITMODE = 0x02;
constexpr std::uint8_t READ_NEG = 0x04;
constexpr std::uint8_t LSB = 0x08;
constexpr std::uint8_t DO_WRITE = 0x10;
constexpr std::uint8_t DO_READ = 0x20;
constexpr std::uint8_t WRITE_TMS = 0x40;

constexpr std::uint8_t SET_LOW = 0x80;
constexpr std::uint8_t GET_LOW = 0x81;
constexpr std::uint8_t SET_HIGH = 0x82;
constexpr std::uint8_t GET_HIGH = 0x83;
constexpr std::uint8_t LOOPBACK_ON = 0x84;
constexpr std::uint8_t LOOPBACK_OFF = 0x85;
constexpr std::uint8_t SET_DIVISOR = 0x86;
constexpr std::uint8_t SEND_IMMEDIATE = 0x87;
constexpr std::uint8_t WAIT_L1_HIGH = 0x88;
constexpr std::uint8_t WAIT_L1_LOW = 0x89;
constexpr std::uint8_t DIV5_OFF = 0x8A;
constexpr std::uint8_t DIV5_ON = 0x8B;
constexpr std::uint8_t THREE_PHASE_ON = 0x8C;
constexpr std::uint8_t THREE_PHASE_OFF = 0x8D;
constexpr std::uint8_t CLOCK_BITS = 0x8E;
constexpr std::uint8_t CLOCK_BYTES = 0x8F;
constexpr std::uint8_t CLOCK_UNTIL_L1_HIGH = 0x94;
constexpr std::uint8_t CLOCK_UNTIL_L1_LOW = 0x95;
constexpr std::uint8_t ADAPTIVE_ON = 0x96;
constexpr std::uint8_t ADAPTIVE_OFF = 0x97;
constexpr std::uint8_t CLOCK_BYTES_UNTIL_L1_HIGH = 0x9C;
constexpr std::uint8_t CLOCK_BYTES_UNTIL_L1_LOW = 0x9D;
constexpr std::uint8_t BAD_COMMAND = 0xFA;

// Low GPIO byte.
constexpr std::uint8_t PIN_TCK = 0x01;
constexpr std::uint8_t PIN_TDI = 0x02;
constexpr std::uint8_t PIN_TDO = 0x04;
constexpr std::uint8_t PIN_TMS = 0x08;

constexpr std::size_t MAX_COMMAND = 1 + 2 + 65536;
} // namespace mpsse

/// Where the engine's answers go: reply bytes in command order, and the send-immediate
/// command that makes the chip ship what it holds.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void reply(std::uint8_t byte) = 0;
    virtual void sendImmediate() = 0;
    /// The @p count stream bytes from @p offset (see MpsseEngine::streamBytes()) carried
    /// TDI data into a secret scan.
    virtual void secretData(std::uint64_t offset, std::size_t count)
    {
        (void)offset;
        (void)count;
    }
};

/// The chip's MPSSE command processor: an incremental parser over the byte stream the
/// host writes (commands may be split anywhere), clocking the TAP chain pin by pin.
class MpsseEngine {
public:
    MpsseEngine(TapChain &chain, ReplySink &sink);

    /// Bit-mode reset: parser state and settings back to the power-up defaults
    /// (divide-by-5 on, 3-phase, loopback and adaptive clocking off, all pins inputs).
    void reset();
    /// Executes every complete command in the stream so far; a partial one waits for more.
    void feed(const std::uint8_t *data, std::size_t size);
    /// Bytes of an incomplete command still waiting.
    std::size_t pendingBytes() const { return m_pending.size() - m_pos; }
    /// Bytes fed since the engine was made (resets do not restart the count).
    std::uint64_t streamBytes() const { return m_fed; }

    /// TCK frequency in hertz from the base clock and divisor.
    double tckHz() const;
    /// Total time TCK has run, in nanoseconds, up to and including the clock being worked
    /// through now. Derived from the TCK count on demand, so clocking costs no time arithmetic.
    double busyNs() const { return m_segmentNs + static_cast<double>(m_tck - m_segmentTck) * m_clockNs; }
    std::uint64_t tckCount() const { return m_tck; }

    std::uint8_t lowValue() const { return m_lowValue; }
    std::uint8_t lowDirection() const { return m_lowDir; }
    std::uint8_t highValue() const { return m_highValue; }
    std::uint8_t highDirection() const { return m_highDir; }
    std::uint16_t divisor() const { return m_divisor; }
    bool divideBy5() const { return m_divBy5; }
    bool threePhase() const { return m_threePhase; }
    bool adaptive() const { return m_adaptive; }
    bool loopback() const { return m_loopback; }

    /// Bits of a bit-mode read that carry no sample: 0 (default), or a seeded pattern
    /// so that tests prove the host masks them.
    void setUndefinedBitsNoise(bool on, std::uint32_t seed = 1);

    /// Commands or settings real hardware would not take (undefined opcodes, lengths out of
    /// range, clocking with adaptive or 3-phase clocking on, ...), in order.
    const std::vector<std::string> &violations() const { return m_violations; }
    void clearViolations() { m_violations.clear(); }

private:
    std::size_t commandLength(const std::uint8_t *p, std::size_t avail) const;
    void execute(const std::uint8_t *p, std::size_t size);
    void executeShift(const std::uint8_t *p);
    void executeTms(const std::uint8_t *p);
    void clockIdle(std::uint64_t clocks);
    bool clockOnce(bool tms, bool tdi);
    std::uint8_t fill();
    void violation(std::string text);
    void retime();

    TapChain &m_chain;
    ReplySink &m_sink;
    std::vector<std::uint8_t> m_pending;
    std::size_t m_pos = 0;
    std::uint64_t m_fed = 0;

    std::uint8_t m_lowValue = 0;
    std::uint8_t m_lowDir = 0;
    std::uint8_t m_highValue = 0;
    std::uint8_t m_highDir = 0;
    std::uint16_t m_divisor = 0;
    bool m_divBy5 = true;
    bool m_threePhase = false;
    bool m_adaptive = false;
    bool m_loopback = false;
    bool m_noise = false;
    std::uint32_t m_rng = 1;
    std::uint64_t m_tck = 0;
    // TCK time before the current clock setting, and the TCK count when it began.
    double m_segmentNs = 0;
    std::uint64_t m_segmentTck = 0;
    double m_clockNs = 0;
    std::vector<std::string> m_violations;
};

} // namespace emu
