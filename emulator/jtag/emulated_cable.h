#pragma once

#include "base/clock.h"
#include "emulator/jtag/fpga_device.h"
#include "emulator/jtag/fpga_parts.h"
#include "emulator/jtag/mpsse_engine.h"
#include "emulator/jtag/spi_nor_flash.h"
#include "emulator/jtag/tap_chain.h"
#include "jtag/cable_port.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace emu {

/// The calls of a cable connection, as recorded in the trace and named by faults.
enum class CableCall : std::uint8_t {
    Open,
    ResetDevice,
    SetUSBParameters,
    SetChars,
    SetTimeouts,
    SetLatencyTimer,
    SetBitMode,
    Write,
    GetQueueStatus,
    Read,
    Close,
};

/// D2XX-style name of a call, e.g. "write".
const char *cableCallName(CableCall call);

/// One call on the emulated cable.
struct TraceEntry {
    CableCall call = CableCall::Open;
    /// Bytes the chip took (Write) or the host received (Read).
    std::vector<std::uint8_t> data;
    /// Argument or answer: index (Open), count asked (Read), answer (GetQueueStatus),
    /// ms (SetLatencyTimer), mode << 8 | mask (SetBitMode), in size (SetUSBParameters).
    std::uint64_t value = 0;
    /// Virtual time when the call was made.
    std::chrono::nanoseconds time { 0 };
    /// The call threw vx::CableError.
    bool failed = false;
    /// Write: position of data[0] in the MPSSE engine's command stream; no value when the
    /// bytes did not reach the engine.
    std::optional<std::uint64_t> stream;
    /// Positions in data, ascending, of bytes that carried the data of a secret scan (key
    /// fuses) to or from the chip: data holds 00 there.
    std::vector<std::size_t> masked;
};

/// Counters over the whole life of a board.
struct CableStats {
    std::uint64_t tck = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesRead = 0;
    std::uint64_t writes = 0;
    std::uint64_t reads = 0;
    std::uint64_t queuePolls = 0;
    std::uint64_t emptyPolls = 0;
    std::uint64_t sendImmediates = 0;
    /// Times reply bytes left the chip only because the latency timer ran out.
    std::uint64_t latencyStalls = 0;
    /// Reads that got fewer bytes than asked because fewer had arrived.
    std::uint64_t shortReads = 0;
    /// Time on the board's clock since the board was made.
    std::chrono::nanoseconds elapsed { 0 };
};

/// Time the emulated USB link costs, all spent on the board's clock.
struct CableTiming {
    /// Added once per write (host turn-around between OUT bursts).
    std::chrono::nanoseconds writeTurnaround = std::chrono::microseconds(125);
    /// Added by every queue-status poll that finds nothing new, so busy polls advance time.
    std::chrono::nanoseconds emptyPoll = std::chrono::microseconds(125);
    /// Advance the clock by the TCK time of every command clocked. The devices see that time
    /// at their own TCK (deviceClock()); the host sees the whole of it when the write returns.
    bool wireTime = true;
};

/// A test bench: one FTDI cable at a D2XX index with a JTAG chain behind it.
/// Build the chain, then hand access() to the code under test:
/// @code
///   vx::VirtualClock clock;
///   auto board = std::make_shared<emu::Board>(clock);
///   board->addBypass(5);                      // between TDI and the FPGA
///   emu::FpgaDevice &fpga = board->addFpga(); // a VX2H-55
///   std::unique_ptr<ft::CableAccess> access = board->access();
/// @endcode
/// Devices are added from the TDI end to the TDO end. Inspect the board only while no
/// cable call is running.
///
/// Time: a write is worked through clock by clock, and every event in it happens at the time of
/// its TCK on deviceClock(): chip select and each flash command, the start of a busy time, the
/// status a poll reads, each reply byte and each send-immediate. The host's clock() moves on by
/// the write's whole TCK time and the USB turn-around when the write returns.
class Board : public std::enable_shared_from_this<Board>, private ReplySink {
public:
    /// @param clock the host's clock: the cable's calls spend their time on it
    explicit Board(vx::Clock &clock = vx::defaultClock());
    ~Board() override;
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Chain building.
    TapChain &chain() { return m_chain; }
    FpgaDevice &addFpga(FpgaConfig config = FpgaConfig {});
    BypassDevice &addBypass(int irLength, std::optional<std::uint32_t> idcode = std::nullopt);
    JtagDevice &addDevice(std::shared_ptr<JtagDevice> device) { return m_chain.addDevice(std::move(device)); }
    /// A SPI NOR flash on deviceClock() wired to the SPI pins of @p fpga; the board owns it.
    /// @throws vx::ValueError for a size that is not a whole number of 64 KiB blocks
    SpiNorFlash &attachFlash(FpgaDevice &fpga, SpiFlashConfig config = SpiFlashConfig {});

    /// A D2XX-like access layer for this board; the board lives as long as it does.
    /// @throws vx::Error when the board is not owned by a std::shared_ptr
    std::unique_ptr<ft::CableAccess> access();
    /// D2XX index at which the cable answers (default 0).
    void setCableIndex(int index) { m_index = index; }

    MpsseEngine &mpsse() { return m_engine; }
    /// The host's clock, as given to the constructor.
    vx::Clock &clock() { return m_clock; }
    /// The clock the board's devices run on: the host's clock, plus, while a write is being
    /// worked through, the TCK time clocked in it so far. Give it to every device model that
    /// times its work (busy times, timers); outside a write it reads as clock().
    vx::Clock &deviceClock() { return m_deviceClock; }
    CableTiming &timing() { return m_timing; }
    bool isOpen() const { return m_open; }
    std::uint8_t latencyTimerMs() const { return m_latencyMs; }
    bool mpsseEnabled() const { return m_mpsse; }

    // Faults.
    /// Every open fails as if no cable were plugged in.
    void failOpen(bool on = true) { m_failOpen = on; }
    /// The call of kind @p call after @p skip more successful ones throws vx::CableError.
    void failCall(CableCall call, int skip = 0);
    /// The next write takes only @p bytes bytes (and says so).
    void shortWrite(std::size_t bytes) { m_shortWrite = static_cast<long long>(bytes); }
    /// The next @p count reply bytes the chip produces are lost.
    void dropReplyBytes(std::size_t count) { m_dropReplies += count; }
    /// Reply bytes become visible no earlier than this after they left the chip.
    void setReplyDelay(std::chrono::nanoseconds delay) { m_replyDelay = delay; }
    /// The chip ignores send-immediate: replies wait for the latency timer or a full packet.
    void ignoreSendImmediate(bool on = true) { m_ignoreSendImmediate = on; }
    /// The cable vanishes now: every later call throws vx::CableError.
    void loseDevice() { m_lost = true; }
    /// The cable vanishes after @p writes more successful writes.
    void loseDeviceAfterWrites(int writes)
    {
        m_loseAfterWrites = writes;
        if (writes <= 0)
            m_lost = true;
    }

    // Recording.
    /// The data of secret scans (key fuses) is masked here, in writeTrace() and in the
    /// chain's scan records: TDI bytes of the commands that shifted it, and TDO bytes read.
    const std::vector<TraceEntry> &trace() const { return m_trace; }
    /// Every byte written, in order, across all writes (masked bytes read 00).
    std::vector<std::uint8_t> writtenBytes() const;
    void clearTrace() { m_trace.clear(); }
    /// Off: the trace keeps only the latest call and the chain keeps no scan records, for
    /// runs of hours of virtual time (counters and stats stay exact).
    void setRecording(bool on)
    {
        m_recording = on;
        m_chain.setRecording(on);
        if (!on)
            m_trace.clear();
    }
    /// Writes the trace as text, one call per line: the call name, then the value or the
    /// bytes in hex ("write 4B 02 01", "read 81", "getQueueStatus 1"); a masked byte is "--".
    /// @throws vx::Error when the file cannot be written
    void writeTrace(const std::string &path) const;
    CableStats stats() const;
    /// Bytes the host can read now, without a poll's side effects.
    std::size_t hostQueueSize() const { return m_host.size(); }
    /// Reply bytes still held in the chip or on their way.
    std::size_t pendingReplyBytes() const { return m_chip.size() + m_flight.size(); }

private:
    friend class EmulatedCablePort;
    friend class EmulatedCableAccess;
    using Duration = vx::Clock::Duration;
    /// deviceClock(): reads the board's time at the TCK being clocked.
    class DeviceClock : public vx::Clock {
    public:
        explicit DeviceClock(Board &board)
            : m_board(board)
        {
        }
        Duration now() const override { return m_board.deviceNow(); }
        void sleep(Duration d) override;

    private:
        Board &m_board;
    };
    struct InFlight {
        std::uint8_t byte;
        Duration visibleAt;
    };

    // Port side, called with m_mutex held.
    void openPort(int index);
    void checkUsable(CableCall call);
    TraceEntry &record(CableCall call, std::uint64_t value = 0);
    Duration deviceNow() const;
    /// Moves what the chip holds and what has arrived by @p now towards the host.
    void promote(Duration now);
    /// The chip sends what it holds at @p at.
    void shipChip(Duration at);
    /// When the next reply byte reaches the host queue, or Duration::max() when none is coming.
    Duration nextArrival() const;
    std::size_t portWrite(const std::uint8_t *data, std::size_t size);
    std::size_t portQueueStatus();
    std::vector<std::uint8_t> portRead(std::size_t count);
    void clearQueues();

    // ReplySink
    void reply(std::uint8_t byte) override;
    void sendImmediate() override;
    void secretData(std::uint64_t offset, std::size_t count) override;
    void maskSecretReplies(TraceEntry &entry);

    vx::Clock &m_clock;
    DeviceClock m_deviceClock { *this };
    Duration m_start;
    TapChain m_chain;
    MpsseEngine m_engine;
    CableTiming m_timing;
    std::recursive_mutex m_mutex;

    int m_index = 0;
    bool m_open = false;
    bool m_mpsse = false;
    std::uint8_t m_latencyMs = 16;
    std::uint32_t m_readTimeoutMs = 0;

    // The write being worked through: host time at its start and TCK time then.
    bool m_feeding = false;
    Duration m_feedStart { 0 };
    double m_feedStartNs = 0;

    std::vector<std::uint8_t> m_chip;
    Duration m_chipSince { 0 };
    std::deque<InFlight> m_flight;
    std::deque<std::uint8_t> m_host;

    bool m_failOpen = false;
    std::vector<std::pair<CableCall, int>> m_failCalls;
    long long m_shortWrite = -1;
    std::size_t m_dropReplies = 0;
    Duration m_replyDelay { 0 };
    bool m_ignoreSendImmediate = false;
    bool m_lost = false;
    int m_loseAfterWrites = -1;

    std::vector<TraceEntry> m_trace;
    bool m_recording = true;
    // Reply bytes in the order the host reads them: those made during a secret scan, as
    // ranges [first, end) of their sequence numbers, are masked when read.
    std::uint64_t m_replySeq = 0;
    std::uint64_t m_readSeq = 0;
    std::deque<std::pair<std::uint64_t, std::uint64_t>> m_secretReplies;
    CableStats m_stats;
    std::vector<std::unique_ptr<SpiNorFlash>> m_flashes;
};

} // namespace emu
