/*
 * Emulates a USB JTAG cable in memory, so host code can run against a simulated chain on a
 * controllable clock. Each port call locks the board, records a trace entry, checks for planned
 * faults and then works on the board's state. Written bytes go to the MPSSE engine, which calls
 * back into reply(), sendImmediate() and secretData() while the write is still running. Reply
 * bytes pass from m_chip through m_flight to m_host, where reads pick them up. record() must come
 * first in a call, because later steps fill in or mark m_trace.back().
 */
#include "emulator/jtag/emulated_cable.h"

#include "base/errors.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace emu {

namespace {
constexpr std::size_t kPacketData = 510; // 512-byte high-speed packet minus 2 status bytes
} // namespace

const char *cableCallName(CableCall call)
{
    switch (call) {
    case CableCall::Open:
        return "open";
    case CableCall::ResetDevice:
        return "resetDevice";
    case CableCall::SetUSBParameters:
        return "setUSBParameters";
    case CableCall::SetChars:
        return "setChars";
    case CableCall::SetTimeouts:
        return "setTimeouts";
    case CableCall::SetLatencyTimer:
        return "setLatencyTimer";
    case CableCall::SetBitMode:
        return "setBitMode";
    case CableCall::Write:
        return "write";
    case CableCall::GetQueueStatus:
        return "getQueueStatus";
    case CableCall::Read:
        return "read";
    case CableCall::Close:
        return "close";
    }
    return "?";
}

/// One open connection to a board; every call goes to the board under its lock.
class EmulatedCablePort : public ft::CablePort {
public:
    explicit EmulatedCablePort(std::shared_ptr<Board> board)
        : m_board(std::move(board))
    {
    }
    ~EmulatedCablePort() override
    {
        std::lock_guard<std::recursive_mutex> lock(m_board->m_mutex);
        // After close() this port no longer owns the open flag. Another port may have been opened
        // since, and clearing m_open here would let a further open succeed beside it.
        if (!m_closed)
            m_board->m_open = false;
    }

    void resetDevice() override
    {
        // The lock needs a name: a discarded result would unlock the board before the next
        // statement.
        auto lock = begin(CableCall::ResetDevice);
        m_board->clearQueues();
    }
    void setUSBParameters(std::uint32_t in, std::uint32_t out) override
    {
        auto lock = begin(CableCall::SetUSBParameters, in);
        (void)out; // the driver uses only the IN size
        if (in < 64 || in > 65536 || in % 64 != 0)
            fail("setUSBParameters: invalid IN transfer size " + std::to_string(in));
        m_board->clearQueues();
    }
    void setChars(std::uint8_t, bool, std::uint8_t, bool) override { auto lock = begin(CableCall::SetChars); }
    void setTimeouts(std::uint32_t readMs, std::uint32_t writeMs) override
    {
        // The read time-out fills the upper 32 bits: 5 and 7 are recorded as 0x0000000500000007.
        // It is widened first because shifting a 32-bit value by 32 is undefined.
        auto lock = begin(CableCall::SetTimeouts, (std::uint64_t { readMs } << 32) | writeMs);
        m_board->m_readTimeoutMs = readMs;
    }
    void setLatencyTimer(std::uint8_t ms) override
    {
        auto lock = begin(CableCall::SetLatencyTimer, ms);
        if (ms < 2)
            fail("setLatencyTimer: " + std::to_string(ms) + " ms is outside 2-255");
        m_board->m_latencyMs = ms;
    }
    void setBitMode(std::uint8_t mask, std::uint8_t mode) override
    {
        auto lock = begin(CableCall::SetBitMode, (std::uint64_t { mode } << 8) | mask);
        // Both accepted modes restart the engine. After mode 0, written bytes are still traced and
        // counted but not fed to it.
        if (mode == 0x00) {
            m_board->m_engine.reset();
            m_board->m_mpsse = false;
        } else if (mode == 0x02) {
            m_board->m_engine.reset();
            m_board->m_mpsse = true;
        } else {
            fail("setBitMode: mode " + std::to_string(mode) + " is not emulated");
        }
    }
    std::size_t write(const std::uint8_t *data, std::size_t size) override
    {
        auto lock = begin(CableCall::Write);
        return m_board->portWrite(data, size);
    }
    std::size_t getQueueStatus() override
    {
        auto lock = begin(CableCall::GetQueueStatus);
        return m_board->portQueueStatus();
    }
    std::vector<std::uint8_t> read(std::size_t count) override
    {
        auto lock = begin(CableCall::Read, count);
        return m_board->portRead(count);
    }
    void close() override
    {
        auto lock = begin(CableCall::Close);
        // Set only once begin() has accepted the call. If close fails, say on a lost cable,
        // m_closed stays false and the destructor releases the board.
        m_closed = true;
        m_board->m_open = false;
    }

private:
    // Records the call before any check, so rejected calls show up in the trace too. The closed
    // test precedes checkUsable(), so a call on a closed port uses up no planned fault. The caller
    // keeps the returned lock for its whole body; a throw releases it.
    std::unique_lock<std::recursive_mutex> begin(CableCall call, std::uint64_t value = 0)
    {
        std::unique_lock<std::recursive_mutex> lock(m_board->m_mutex);
        m_board->record(call, value);
        if (m_closed)
            fail(std::string(cableCallName(call)) + ": device handle is closed");
        m_board->checkUsable(call);
        return lock;
    }
    [[noreturn]] void fail(const std::string &what)
    {
        m_board->m_trace.back().failed = true;
        throw vx::CableError(what);
    }

    std::shared_ptr<Board> m_board;
    bool m_closed = false;
};

/// The D2XX-like access layer of one board.
class EmulatedCableAccess : public ft::CableAccess {
public:
    explicit EmulatedCableAccess(std::shared_ptr<Board> board)
        : m_board(std::move(board))
    {
    }
    std::unique_ptr<ft::CablePort> open(int index) override
    {
        std::lock_guard<std::recursive_mutex> lock(m_board->m_mutex);
        // Throws when the open is refused, so no port object is made whose destructor would clear
        // another port's m_open.
        m_board->openPort(index);
        return std::make_unique<EmulatedCablePort>(m_board);
    }

private:
    std::shared_ptr<Board> m_board;
};

Board::Board(vx::Clock &clock)
    : m_clock(clock)
    , m_start(clock.now())
    , m_engine(m_chain, *this)
{
}

Board::~Board() = default;

void Board::DeviceClock::sleep(Duration d)
{
    // Nothing on the board should wait; if something does, the time passes for everybody.
    m_board.m_clock.sleep(d);
    // During a write deviceNow() counts from m_feedStart and does not read the host's clock, so
    // the start must move along for the slept time to be seen. It also keeps portWrite() from
    // deducting this sleep from the wire time it still has to spend.
    if (m_board.m_feeding && d > Duration::zero())
        m_board.m_feedStart += d;
}

// Outside a write this is the host's time. During one it is the start plus the engine's busy time
// since: a start at 1000 ns with busyNs() gone from 400 to 650 gives 1250 ns. Without wireTime the
// whole write happens at its start.
Board::Duration Board::deviceNow() const
{
    if (!m_feeding)
        return m_clock.now();
    if (!m_timing.wireTime)
        return m_feedStart;
    return m_feedStart + Duration(static_cast<Duration::rep>(m_engine.busyNs() - m_feedStartNs));
}

FpgaDevice &Board::addFpga(FpgaConfig config)
{
    auto dev = std::make_shared<FpgaDevice>(std::move(config));
    // Asks the engine at each call, so a changed TCK rate is picked up; 10 MHz gives 100 ns. The
    // function captures this board and must not be called after the board is gone.
    dev->setTckPeriodSource([this] { return 1e9 / m_engine.tckHz(); });
    m_chain.addDevice(dev);
    return *dev;
}

SpiNorFlash &Board::attachFlash(FpgaDevice &fpga, SpiFlashConfig config)
{
    // Held by pointer so that a flash keeps its address when the vector grows; the FPGA and the
    // caller both refer to it directly.
    m_flashes.push_back(std::make_unique<SpiNorFlash>(m_deviceClock, std::move(config)));
    fpga.attachSpiFlash(m_flashes.back().get());
    return *m_flashes.back();
}

BypassDevice &Board::addBypass(int irLength, std::optional<std::uint32_t> idcode)
{
    auto dev
        = std::make_shared<BypassDevice>("bypass" + std::to_string(m_chain.deviceCount()), irLength, idcode);
    m_chain.addDevice(dev);
    return *dev;
}

std::unique_ptr<ft::CableAccess> Board::access()
{
    // lock() yields null for a board without a shared owner, which allows a clearer error than the
    // std::bad_weak_ptr of shared_from_this().
    std::shared_ptr<Board> self = weak_from_this().lock();
    if (!self)
        throw vx::Error("a Board must be created with std::make_shared before access() is used");
    return std::make_unique<EmulatedCableAccess>(std::move(self));
}

void Board::failCall(CableCall call, int skip)
{
    m_failCalls.emplace_back(call, skip);
}

TraceEntry &Board::record(CableCall call, std::uint64_t value)
{
    TraceEntry e;
    e.call = call;
    e.value = value;
    e.time = m_clock.now() - m_start;
    // Clearing before the push leaves exactly one entry, so m_trace.back() stays valid for the
    // running call even with recording off.
    if (!m_recording)
        m_trace.clear();
    m_trace.push_back(std::move(e));
    return m_trace.back();
}

void Board::checkUsable(CableCall call)
{
    auto fail = [this](const std::string &what) {
        m_trace.back().failed = true;
        throw vx::CableError(what);
    };
    if (m_lost)
        fail(std::string(cableCallName(call)) + ": device not found (cable lost)");
    for (auto it = m_failCalls.begin(); it != m_failCalls.end(); ++it) {
        if (it->first != call)
            continue;
        // With skip 2, two matching calls count 2 down to 0 and the third fails. Entries of the
        // same kind count down side by side until one fires.
        if (it->second-- > 0)
            continue;
        // Erased before the throw, so each fault fires once. The iterator is invalid from here on,
        // but fail() never returns to the loop.
        m_failCalls.erase(it);
        fail(std::string(cableCallName(call)) + ": I/O error");
    }
}

void Board::openPort(int index)
{
    record(CableCall::Open, static_cast<std::uint64_t>(index));
    auto fail = [this](const std::string &what) {
        m_trace.back().failed = true;
        throw vx::CableError(what);
    };
    // Tested before checkUsable(), so an open that finds no device leaves planned Open faults
    // untouched.
    if (m_failOpen || m_lost || index != m_index)
        fail("open: no device at index " + std::to_string(index));
    checkUsable(CableCall::Open);
    if (m_open)
        fail("open: device " + std::to_string(index) + " is already open");
    m_open = true;
    // A fresh handle meets a chip in reset mode with empty buffers, and has no read time-out.
    m_mpsse = false;
    m_readTimeoutMs = 0;
    m_engine.reset();
    clearQueues();
}

void Board::clearQueues()
{
    m_chip.clear();
    m_flight.clear();
    m_host.clear();
    // Discarded bytes had sequence numbers but will never be read. With 10 replies made and 4
    // read, reading resumes at 10; otherwise later reads would be masked at the wrong positions.
    m_readSeq = m_replySeq;
    m_secretReplies.clear();
}

void Board::reply(std::uint8_t byte)
{
    // Lost bytes get no sequence number, since the host never reads them and the numbering must
    // match what it does read.
    if (m_dropReplies > 0) {
        --m_dropReplies;
        return;
    }
    if (m_chain.secretScan()) {
        // Adjacent secret bytes share one range: [5, 6) becomes [5, 7) when reply 6 is secret too.
        if (!m_secretReplies.empty() && m_secretReplies.back().second == m_replySeq)
            ++m_secretReplies.back().second;
        else
            m_secretReplies.emplace_back(m_replySeq, m_replySeq + 1);
    }
    ++m_replySeq;
    const Duration at = deviceNow();
    // The latency timer can run out inside a long write.
    promote(at);
    // The latency timer runs from the oldest byte held, so only the first byte into an empty chip
    // sets the start.
    if (m_chip.empty())
        m_chipSince = at;
    m_chip.push_back(byte);
    if (m_chip.size() >= kPacketData)
        shipChip(at);
}

void Board::sendImmediate()
{
    ++m_stats.sendImmediates;
    if (!m_ignoreSendImmediate)
        shipChip(deviceNow());
}

void Board::secretData(std::uint64_t offset, std::size_t count)
{
    // The command may have begun in an earlier write; writes hold the stream in order.
    const std::uint64_t end = offset + count;
    // Walks back from the newest write, because a command can span several. For a write at stream
    // position 100 with 10 bytes, offset 105 and count 20 mask indexes 5 to 9. Only the trace copy
    // is zeroed; the engine reads the caller's buffer.
    for (auto it = m_trace.rbegin(); it != m_trace.rend(); ++it) {
        if (it->call != CableCall::Write || !it->stream)
            continue;
        const std::uint64_t from = *it->stream;
        const std::uint64_t to = from + it->data.size();
        if (to <= offset)
            break;
        for (std::uint64_t p = std::max(from, offset); p < std::min(to, end); ++p) {
            const auto i = static_cast<std::size_t>(p - from);
            it->data[i] = 0;
            it->masked.push_back(i);
        }
        if (from <= offset)
            break;
    }
}

void Board::maskSecretReplies(TraceEntry &entry)
{
    // Reading 8 bytes from sequence 20 covers [20, 28). A secret range [25, 30) then masks indexes
    // 5 to 7 and stays queued, so that the next read masks 28 and 29.
    const std::uint64_t first = m_readSeq;
    m_readSeq += entry.data.size();
    for (const auto &range : m_secretReplies) {
        for (std::uint64_t q = std::max(range.first, first); q < std::min(range.second, m_readSeq); ++q) {
            const auto i = static_cast<std::size_t>(q - first);
            entry.data[i] = 0;
            entry.masked.push_back(i);
        }
    }
    while (!m_secretReplies.empty() && m_secretReplies.front().second <= m_readSeq)
        m_secretReplies.pop_front();
}

void Board::shipChip(Duration at)
{
    const Duration visible = at + m_replyDelay;
    for (std::uint8_t b : m_chip)
        m_flight.push_back({ b, visible });
    m_chip.clear();
}

void Board::promote(Duration now)
{
    if (!m_chip.empty()) {
        const Duration expiry = m_chipSince + std::chrono::milliseconds(m_latencyMs);
        if (now >= expiry) {
            ++m_stats.latencyStalls;
            // Ships at the expiry, not at now, so a late poll does not delay the bytes. Held since
            // 10 ms with a 16 ms timer, they leave at 26 ms even if this runs at 40 ms.
            shipChip(expiry);
        }
    }
    // Stops at the first byte not yet visible, which keeps replies in order even if the reply
    // delay was changed between them.
    while (!m_flight.empty() && m_flight.front().visibleAt <= now) {
        m_host.push_back(m_flight.front().byte);
        m_flight.pop_front();
    }
}

Board::Duration Board::nextArrival() const
{
    Duration next = m_flight.empty() ? Duration::max() : m_flight.front().visibleAt;
    // Bytes still in the chip arrive at the latest when the latency timer ends, plus the reply
    // delay.
    if (!m_chip.empty())
        next = std::min(next, m_chipSince + std::chrono::milliseconds(m_latencyMs) + m_replyDelay);
    return next;
}

std::size_t Board::portWrite(const std::uint8_t *data, std::size_t size)
{
    std::size_t take = size;
    if (m_shortWrite >= 0) {
        take = std::min(size, static_cast<std::size_t>(m_shortWrite));
        m_shortWrite = -1;
    }
    // Stored before feeding, because secretData() may be called during feed() and looks for these
    // bytes in the trace. data holds what was taken, value what was asked.
    m_trace.back().data.assign(data, data + take);
    m_trace.back().value = size;
    // Read before feed() moves the position on, so it belongs to data[0].
    if (m_mpsse)
        m_trace.back().stream = m_engine.streamBytes();
    ++m_stats.writes;
    m_stats.bytesWritten += take;
    if (m_mpsse) {
        m_feedStart = m_clock.now();
        m_feedStartNs = m_engine.busyNs();
        m_feeding = true;
        try {
            m_engine.feed(data, take);
        } catch (...) {
            // Left set, the flag would freeze device time at this write for all later calls.
            m_feeding = false;
            throw;
        }
        m_feeding = false;
        if (m_timing.wireTime) {
            const Duration wire(static_cast<Duration::rep>(m_engine.busyNs() - m_feedStartNs));
            if (wire.count() > 0)
                m_clock.sleep(m_feedStart + wire - m_clock.now());
        }
    }
    if (m_timing.writeTurnaround.count() > 0)
        m_clock.sleep(m_timing.writeTurnaround);
    // The write that brings the count to 0 still succeeds; the next call is the first to fail. The
    // default of -1 never counts.
    if (m_loseAfterWrites > 0 && --m_loseAfterWrites == 0)
        m_lost = true;
    return take;
}

std::size_t Board::portQueueStatus()
{
    ++m_stats.queuePolls;
    const std::size_t before = m_host.size();
    promote(m_clock.now());
    // Compares with the count before, so a poll is empty when nothing new came, even if 5 older
    // bytes are waiting.
    if (m_host.size() == before) {
        ++m_stats.emptyPolls;
        if (m_timing.emptyPoll.count() > 0)
            m_clock.sleep(m_timing.emptyPoll);
    }
    m_trace.back().value = m_host.size();
    return m_host.size();
}

std::vector<std::uint8_t> Board::portRead(std::size_t count)
{
    ++m_stats.reads;
    promote(m_clock.now());
    // Only a read time-out makes a read wait, and only that long (see ft::CablePort::read).
    if (m_host.size() < count && m_readTimeoutMs > 0) {
        const Duration deadline = m_clock.now() + std::chrono::milliseconds(m_readTimeoutMs);
        while (m_host.size() < count) {
            const Duration now = m_clock.now();
            if (now >= deadline)
                break;
            // Sleeps straight to the next arrival, or to the deadline when nothing is coming, as
            // nextArrival() is then Duration::max().
            const Duration until = std::min(nextArrival(), deadline);
            if (until <= now)
                break;
            m_clock.sleep(until - now);
            promote(m_clock.now());
        }
    }
    const std::size_t n = std::min(count, m_host.size());
    std::vector<std::uint8_t> out(m_host.begin(), m_host.begin() + static_cast<std::ptrdiff_t>(n));
    m_host.erase(m_host.begin(), m_host.begin() + static_cast<std::ptrdiff_t>(n));
    if (n < count)
        ++m_stats.shortReads;
    m_stats.bytesRead += n;
    m_trace.back().data = out;
    // Masks only the trace entry; the caller still gets the real bytes in out.
    maskSecretReplies(m_trace.back());
    return out;
}

std::vector<std::uint8_t> Board::writtenBytes() const
{
    std::vector<std::uint8_t> all;
    for (const TraceEntry &e : m_trace)
        if (e.call == CableCall::Write && !e.failed)
            all.insert(all.end(), e.data.begin(), e.data.end());
    return all;
}

void Board::writeTrace(const std::string &path) const
{
    std::ofstream out(path, std::ios::trunc);
    if (!out)
        throw vx::Error("cannot write trace file " + path);
    char hex[4];
    for (const TraceEntry &e : m_trace) {
        out << cableCallName(e.call);
        if (e.call == CableCall::Write || e.call == CableCall::Read) {
            auto masked = e.masked.begin();
            for (std::size_t i = 0; i < e.data.size(); ++i) {
                // One forward pass suffices because masked is ascending: data 4B 00 02 with masked
                // {1} prints as "4B -- 02".
                if (masked != e.masked.end() && *masked == i) {
                    ++masked;
                    out << " --";
                    continue;
                }
                std::snprintf(hex, sizeof hex, "%02X", e.data[i]);
                out << ' ' << hex;
            }
        } else {
            out << ' ' << e.value;
        }
        if (e.failed)
            out << " failed";
        out << '\n';
    }
    if (!out)
        throw vx::Error("cannot write trace file " + path);
}

CableStats Board::stats() const
{
    CableStats s = m_stats;
    // The TCK count and elapsed time are filled in on the copy; m_stats itself does not keep them
    // up to date.
    s.tck = m_engine.tckCount();
    s.elapsed = m_clock.now() - m_start;
    return s;
}

} // namespace emu
