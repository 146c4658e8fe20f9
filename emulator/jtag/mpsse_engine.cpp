/*
 * Parses the host's byte stream into MPSSE commands and turns the clocking ones into single TCK
 * cycles on the TAP chain. feed() buffers bytes, commandLength() tells whether the command at the
 * read position is complete, and execute() runs it, with answers leaving through the sink in
 * command order. Shifts, TMS moves and idle clocking all meet in clockOnce(), which shares the low
 * pin latch with the GPIO commands, so the levels one command leaves are those the next starts
 * from. Protocol slips are recorded as violations.
 */
#include "emulator/jtag/mpsse_engine.h"

#include <cstdio>

namespace emu {

namespace {

std::string hexByte(std::uint8_t b)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

/// Shift opcodes with bit 7 and bit 6 clear: 0x10-0x3F that write, read or both.
constexpr bool isDataShift(std::uint8_t op)
{
    // An opcode with neither direction bit, such as 0x0F, is no shift and ends as a bad command in
    // execute().
    return (op & 0xC0u) == 0 && (op & (mpsse::DO_WRITE | mpsse::DO_READ)) != 0;
}

constexpr bool isTmsShift(std::uint8_t op)
{
    return op == 0x4A || op == 0x4B || op == 0x6A || op == 0x6B || op == 0x6E || op == 0x6F;
}

/// Offset of the TDI data within a command that writes some, else 0.
constexpr std::size_t tdiDataOffset(std::uint8_t op)
{
    // Bit mode has one length byte before the data, byte mode two.
    if (isDataShift(op) && (op & mpsse::DO_WRITE))
        return (op & mpsse::BITMODE) ? 2 : 3;
    // A TMS command counts as carrying TDI data because bit 7 of its third byte is the TDI level.
    return isTmsShift(op) ? 2 : 0;
}

} // namespace

MpsseEngine::MpsseEngine(TapChain &chain, ReplySink &sink)
    : m_chain(chain)
    , m_sink(sink)
{
    retime();
}

void MpsseEngine::retime()
{
    // Clocks so far keep the period they ran at.
    m_segmentNs = busyNs();
    // busyNs() reads the old segment start and period, so these two may change only after it has
    // been taken.
    m_segmentTck = m_tck;
    // With the power-up settings TCK runs at 6 MHz, about 166.7 ns a clock; 3-phase clocking makes
    // that 250 ns.
    m_clockNs = (m_threePhase ? 1.5e9 : 1e9) / tckHz();
}

// The TCK count, elapsed time, stream offset, violations and noise setting survive. retime() comes
// last because it needs the restored divisor settings.
void MpsseEngine::reset()
{
    m_pending.clear();
    m_pos = 0;
    m_lowValue = m_lowDir = m_highValue = m_highDir = 0;
    m_divisor = 0;
    m_divBy5 = true;
    m_threePhase = false;
    m_adaptive = false;
    m_loopback = false;
    retime();
}

void MpsseEngine::setUndefinedBitsNoise(bool on, std::uint32_t seed)
{
    m_noise = on;
    // Xorshift never leaves a zero state, so seed 0 is replaced by 1.
    m_rng = seed ? seed : 1;
}

double MpsseEngine::tckHz() const
{
    const double base = m_divBy5 ? 12e6 : 60e6;
    // Divisor 0 gives 6 MHz with divide-by-5 on; divisor 1 gives 15 MHz with it off.
    return base / (2.0 * (1.0 + m_divisor));
}

void MpsseEngine::violation(std::string text)
{
    // A misbehaving host repeats itself; the first ones tell the story.
    constexpr std::size_t kLimit = 1000;
    if (m_violations.size() < kLimit)
        m_violations.push_back(std::move(text));
}

std::uint8_t MpsseEngine::fill()
{
    if (!m_noise)
        return 0;
    // xorshift32: a fixed pattern per seed, so runs repeat.
    m_rng ^= m_rng << 13;
    m_rng ^= m_rng >> 17;
    m_rng ^= m_rng << 5;
    return static_cast<std::uint8_t>(m_rng);
}

// Sink callbacks must not re-enter feed() or reset(): the running command is read in place from
// m_pending, which both modify.
void MpsseEngine::feed(const std::uint8_t *data, std::size_t size)
{
    m_pending.insert(m_pending.end(), data, data + size);
    m_fed += size;
    while (m_pos < m_pending.size()) {
        const std::size_t avail = m_pending.size() - m_pos;
        const std::size_t need = commandLength(m_pending.data() + m_pos, avail);
        if (need == 0 || need > avail)
            break;
        // Only the chain knows whether a scan is secret, so its secret clock count is compared
        // across the command.
        const std::uint64_t secretBefore = m_chain.secretShiftClocks();
        execute(m_pending.data() + m_pos, need);
        const std::size_t dataAt = tdiDataOffset(m_pending[m_pos]);
        // m_fed less the unconsumed bytes is the stream offset of this command. With 10 bytes fed,
        // m_pos 4 and data at 3, that is 10 - 6 + 3 = 7. This must precede the advance of m_pos.
        if (dataAt != 0 && m_chain.secretShiftClocks() != secretBefore)
            m_sink.secretData(m_fed - (m_pending.size() - m_pos) + dataAt, need - dataAt);
        m_pos += need;
    }
    if (m_pos == m_pending.size()) {
        m_pending.clear();
        m_pos = 0;
    } else if (m_pos > 0) {
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(m_pos));
        m_pos = 0;
    }
}

// Total length of the command at p, or 0 when more bytes are needed to tell.
std::size_t MpsseEngine::commandLength(const std::uint8_t *p, std::size_t avail) const
{
    const std::uint8_t op = p[0];
    if (isDataShift(op)) {
        const bool write = (op & mpsse::DO_WRITE) != 0;
        if (op & mpsse::BITMODE)
            return write ? 3 : 2;
        if (!write)
            return 3;
        if (avail < 3)
            return 0;
        const std::size_t len = static_cast<std::size_t>(p[1]) | (static_cast<std::size_t>(p[2]) << 8);
        // The length field holds the count minus one: bytes 02 00 mean three data bytes, six in
        // all. The result may exceed avail, which makes feed() wait.
        return 3 + len + 1;
    }
    if (isTmsShift(op))
        return 3;
    switch (op) {
    case mpsse::SET_LOW:
    case mpsse::SET_HIGH:
    case mpsse::SET_DIVISOR:
    case mpsse::CLOCK_BYTES:
    case mpsse::CLOCK_BYTES_UNTIL_L1_HIGH:
    case mpsse::CLOCK_BYTES_UNTIL_L1_LOW:
        return 3;
    case mpsse::CLOCK_BITS:
        return 2;
    default:
        // Unknown opcodes also take one byte, so parsing resumes at the very next one.
        return 1;
    }
}

void MpsseEngine::execute(const std::uint8_t *p, std::size_t size)
{
    (void)size;
    const std::uint8_t op = p[0];
    if (isDataShift(op)) {
        executeShift(p);
        return;
    }
    if (isTmsShift(op)) {
        executeTms(p);
        return;
    }
    switch (op) {
    case mpsse::SET_LOW:
        m_lowValue = p[1];
        m_lowDir = p[2];
        return;
    case mpsse::SET_HIGH:
        m_highValue = p[1];
        m_highDir = p[2];
        return;
    case mpsse::GET_LOW: {
        std::uint8_t v = 0;
        for (int bit = 0; bit < 8; ++bit) {
            const std::uint8_t mask = static_cast<std::uint8_t>(1u << bit);
            bool level = true; // inputs have pull-ups
            if (m_lowDir & mask)
                level = (m_lowValue & mask) != 0;
            else if (mask == mpsse::PIN_TDO)
                level = m_loopback ? ((m_lowValue & mpsse::PIN_TDI) != 0) : m_chain.tdo();
            if (level)
                v |= mask;
        }
        m_sink.reply(v);
        return;
    }
    case mpsse::GET_HIGH:
        // Output pins read back their latch, inputs read 1: value 0x0F with direction 0x3C gives
        // 0xCF.
        m_sink.reply(
            static_cast<std::uint8_t>((m_highValue & m_highDir) | static_cast<std::uint8_t>(~m_highDir)));
        return;
    case mpsse::LOOPBACK_ON:
        m_loopback = true;
        return;
    case mpsse::LOOPBACK_OFF:
        m_loopback = false;
        return;
    case mpsse::SET_DIVISOR:
        m_divisor = static_cast<std::uint16_t>(p[1] | (p[2] << 8));
        retime();
        return;
    case mpsse::SEND_IMMEDIATE:
        m_sink.sendImmediate();
        return;
    case mpsse::DIV5_OFF:
        m_divBy5 = false;
        retime();
        return;
    case mpsse::DIV5_ON:
        m_divBy5 = true;
        retime();
        return;
    case mpsse::THREE_PHASE_ON:
        m_threePhase = true;
        retime();
        return;
    case mpsse::THREE_PHASE_OFF:
        m_threePhase = false;
        retime();
        return;
    case mpsse::ADAPTIVE_ON:
        m_adaptive = true;
        return;
    case mpsse::ADAPTIVE_OFF:
        m_adaptive = false;
        return;
    case mpsse::CLOCK_BITS:
        // Only the low three bits count: a length of 9 runs two clocks and is also recorded.
        clockIdle(static_cast<std::uint64_t>(p[1] & 0x07u) + 1);
        if (p[1] > 7)
            violation("clock-bits length " + std::to_string(p[1]) + " above 7");
        return;
    case mpsse::CLOCK_BYTES:
        clockIdle(8 * ((static_cast<std::uint64_t>(p[1]) | (static_cast<std::uint64_t>(p[2]) << 8)) + 1));
        return;
    case mpsse::WAIT_L1_HIGH:
    case mpsse::WAIT_L1_LOW:
    case mpsse::CLOCK_UNTIL_L1_HIGH:
    case mpsse::CLOCK_UNTIL_L1_LOW:
    case mpsse::CLOCK_BYTES_UNTIL_L1_HIGH:
    case mpsse::CLOCK_BYTES_UNTIL_L1_LOW:
        // No GPIOL1 model: on a cable these could wait for ever.
        violation("GPIOL1 wait " + hexByte(op) + " has no pin model; ignored");
        return;
    default:
        // Unassigned codes from 0x80 up get the bad-command answer without a violation.
        if (!(op & 0x80u))
            violation("undefined opcode " + hexByte(op));
        m_sink.reply(mpsse::BAD_COMMAND);
        m_sink.reply(op);
        return;
    }
}

bool MpsseEngine::clockOnce(bool tms, bool tdi)
{
    // Pins that are not outputs float high through the chip's pull-ups.
    const bool pinTms = (m_lowDir & mpsse::PIN_TMS) ? tms : true;
    const bool pinTdi = (m_lowDir & mpsse::PIN_TDI) ? tdi : true;
    // The latch keeps the requested levels even for pins not driven, so a later shift or idle
    // clock holds the last TMS and TDI.
    m_lowValue = static_cast<std::uint8_t>((m_lowValue & ~(mpsse::PIN_TMS | mpsse::PIN_TDI))
        | (tms ? mpsse::PIN_TMS : 0) | (tdi ? mpsse::PIN_TDI : 0));
    // TDO is sampled before the chain is clocked, since the clock may move it to the next bit.
    bool sample;
    if (m_loopback)
        sample = pinTdi;
    else if (m_lowDir & mpsse::PIN_TDO)
        sample = (m_lowValue & mpsse::PIN_TDO) != 0;
    else
        sample = m_chain.tdo();
    // Counted before the chain runs, so busyNs() includes this clock for whatever the chain
    // triggers. It counts even when TCK is not an output and the chain sees nothing.
    ++m_tck;
    if (m_lowDir & mpsse::PIN_TCK)
        m_chain.clock(pinTms, pinTdi);
    return sample;
}

void MpsseEngine::clockIdle(std::uint64_t clocks)
{
    if (clocks && m_adaptive)
        violation("clocking with adaptive clocking on (no RTCK)");
    const bool tms = (m_lowValue & mpsse::PIN_TMS) != 0;
    const bool tdi = (m_lowValue & mpsse::PIN_TDI) != 0;
    for (std::uint64_t i = 0; i < clocks; ++i)
        clockOnce(tms, tdi);
}

void MpsseEngine::executeShift(const std::uint8_t *p)
{
    const std::uint8_t op = p[0];
    const bool write = (op & mpsse::DO_WRITE) != 0;
    const bool read = (op & mpsse::DO_READ) != 0;
    const bool lsb = (op & mpsse::LSB) != 0;
    if ((write && !(op & mpsse::WRITE_NEG)) || (read && (op & mpsse::READ_NEG)))
        violation("shift " + hexByte(op) + " uses clock edges unfit for TCK idling low");
    if (m_adaptive)
        violation("clocking with adaptive clocking on (no RTCK)");
    if (m_threePhase)
        violation("JTAG shift with 3-phase clocking on");
    if (m_lowValue & mpsse::PIN_TCK)
        violation("shift with TCK idling high");
    const bool tms = (m_lowValue & mpsse::PIN_TMS) != 0;
    // A read-only shift never changes this, so TDI stays at its latched level.
    bool tdi = (m_lowValue & mpsse::PIN_TDI) != 0;

    if (op & mpsse::BITMODE) {
        if (p[1] > 7)
            violation("bit length " + std::to_string(p[1]) + " above 7");
        const int n = (p[1] & 0x07) + 1;
        const std::uint8_t out = write ? p[2] : 0;
        // Samples push the fill out bit by bit, leaving 8 - n fill bits. Reading 1, 0, 1 over zero
        // fill gives 0xA0 LSB-first and 0x05 MSB-first.
        std::uint8_t r = fill();
        for (int i = 0; i < n; ++i) {
            if (write)
                tdi = lsb ? ((out >> i) & 1u) : ((out >> (7 - i)) & 1u);
            const bool s = clockOnce(tms, tdi);
            // LSB-first reads shift right and fill from bit 7; MSB-first shift left from bit 0.
            if (lsb)
                r = static_cast<std::uint8_t>((r >> 1) | (s ? 0x80 : 0));
            else
                r = static_cast<std::uint8_t>((r << 1) | (s ? 1 : 0));
        }
        if (read)
            m_sink.reply(r);
        return;
    }

    const std::size_t count = (static_cast<std::size_t>(p[1]) | (static_cast<std::size_t>(p[2]) << 8)) + 1;
    // For a read-only shift this points past the command, so it is dereferenced only when writing.
    const std::uint8_t *data = p + 3;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint8_t out = write ? data[k] : 0;
        std::uint8_t r = 0;
        for (int i = 0; i < 8; ++i) {
            const int bit = lsb ? i : 7 - i;
            if (write)
                tdi = ((out >> bit) & 1u) != 0;
            if (clockOnce(tms, tdi))
                r |= static_cast<std::uint8_t>(1u << bit);
        }
        if (read)
            m_sink.reply(r);
    }
}

void MpsseEngine::executeTms(const std::uint8_t *p)
{
    const std::uint8_t op = p[0];
    const bool read = (op & mpsse::DO_READ) != 0;
    if (!(op & mpsse::WRITE_NEG) || (op & mpsse::READ_NEG))
        violation("TMS shift " + hexByte(op) + " uses clock edges unfit for TCK idling low");
    if (m_adaptive)
        violation("clocking with adaptive clocking on (no RTCK)");
    if (m_lowValue & mpsse::PIN_TCK)
        violation("TMS shift with TCK idling high");
    // len is the clock count minus one. Bit 7 of the data byte is TDI, leaving at most seven TMS
    // bits.
    int len = p[1] & 0x07;
    if (p[1] > 6) {
        violation("TMS length " + std::to_string(p[1]) + " above 6");
        len = 6;
    }
    const std::uint8_t b = p[2];
    const bool tdi = (b & 0x80u) != 0;
    std::uint8_t r = fill();
    for (int i = 0; i <= len; ++i) {
        const bool s = clockOnce(((b >> i) & 1u) != 0, tdi);
        // Samples enter at bit 7 whatever the count: a single clock leaves its sample in bit 7,
        // seven leave the first in bit 1.
        r = static_cast<std::uint8_t>((r >> 1) | (s ? 0x80 : 0));
    }
    if (read)
        m_sink.reply(r);
}

} // namespace emu
