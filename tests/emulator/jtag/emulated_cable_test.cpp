/*
 * Checks when reply bytes of the emulated USB cable become readable, how its calls fail and what
 * the trace keeps. A write runs MPSSE commands; their replies stay in the chip until 0x87 (send
 * immediate), a full packet or the latency timer ships them, and then getQueueStatus() and read()
 * see them. Time is virtual: clock.advance(), the TCKs of a write and empty polls move it. Faults,
 * timing, counters and trace sit on the board, so a fault has to be set before the call it should
 * hit.
 */
#include "bench.h"

#include "base/errors.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

using namespace emu_test;
using namespace std::chrono_literals;
using emu::CableCall;

namespace {

// Leaves the port closed, so that tests can check opening itself; the others call b.open() first.
// A derived fixture with its own SetUp() must call this one, or the chain has no FPGA.
struct CableTest : ::testing::Test {
    Bench b;
    void SetUp() override { b.board->addFpga(); }
};

TEST_F(CableTest, OpenFailsForAnIndexWithNoCable)
{
    auto access = b.board->access();
    EXPECT_THROW(access->open(1), vx::CableError);
    b.board->failOpen();
    EXPECT_THROW(access->open(0), vx::CableError);
    b.board->failOpen(false);
    EXPECT_NE(access->open(0), nullptr);
    EXPECT_TRUE(b.board->trace().front().failed);
}

TEST(CableBoard, AccessNeedsASharedBoard)
{
    vx::VirtualClock clock;
    emu::Board board(clock);
    EXPECT_THROW(board.access(), vx::Error);
}

TEST_F(CableTest, ADeviceOpensOnlyOnce)
{
    auto access = b.board->access();
    auto first = access->open(0);
    EXPECT_THROW(access->open(0), vx::CableError);
    // close() frees the device although the port object still exists: that object refuses further
    // calls, and a new open succeeds.
    first->close();
    EXPECT_THROW(first->getQueueStatus(), vx::CableError);
    EXPECT_NE(access->open(0), nullptr);
}

TEST_F(CableTest, BytesBeforeMpsseModeReachNoEngine)
{
    // b.open() would switch MPSSE mode on, so the port is opened by hand. 0xAA is no MPSSE
    // command: in that mode the engine answers 0xFA and repeats the byte, and before it there is
    // no answer.
    b.access = b.board->access();
    b.port = b.access->open(0);
    b.send({ 0xAA, 0x87 });
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.port->setBitMode(0, 2);
    b.send({ 0xAA, 0x87 });
    EXPECT_EQ(b.port->read(2), (Bytes { 0xFA, 0xAA }));
}

TEST_F(CableTest, ShortReplyWaitsForTheLatencyTimer)
{
    b.open();
    b.send({ 0x81 });
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.clock.advance(15ms);
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.clock.advance(1ms);
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
    EXPECT_EQ(b.board->stats().latencyStalls, 1u);
}

TEST_F(CableTest, SendImmediateShipsAtOnce)
{
    b.open();
    b.send({ 0x81, 0x87 });
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
    EXPECT_EQ(b.board->stats().latencyStalls, 0u);
    EXPECT_EQ(b.board->stats().emptyPolls, 0u);
}

TEST_F(CableTest, BusyPollingAdvancesVirtualTime)
{
    b.open();
    b.send({ 0x81 });
    int polls = 0;
    // Each empty poll costs 125 us of virtual time, so about 128 polls reach the 16 ms. The limit
    // of 1000 keeps a timer that never runs out from hanging the test.
    while (b.port->getQueueStatus() == 0)
        ASSERT_LT(++polls, 1000);
    EXPECT_GE(polls, 100); // 16 ms in 125 us steps
}

TEST_F(CableTest, LatencyTimerSettingIsUsed)
{
    b.open();
    b.port->setLatencyTimer(2);
    b.send({ 0x81 });
    b.clock.advance(2ms);
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
    EXPECT_THROW(b.port->setLatencyTimer(0), vx::CableError);
}

TEST_F(CableTest, FullPacketShipsWithoutSendImmediate)
{
    b.open();
    // Length bytes FC 01 are 0x01FC = 508, and MPSSE lengths count from zero. The limit of 510 is
    // a 512-byte USB packet less its two status bytes.
    b.send({ 0x28, 0xFC, 0x01 }); // 509 bytes: held
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.send({ 0x81 }); // the 510th
    EXPECT_EQ(b.port->getQueueStatus(), 510u);
}

TEST_F(CableTest, ReadTakesOnlyWhatHasArrivedUnlessATimeOutIsSet)
{
    b.open();
    // Without turnaround, t0 is also the moment the latency timer starts, so the wait measured
    // below is exactly 16 ms. The 20 ms time-out is longer than that, so the read ends with the
    // byte and not with the time-out.
    b.board->timing().writeTurnaround = 0ns;
    b.send({ 0x81 }); // held in the chip for the latency timer
    const auto t0 = b.clock.now();
    EXPECT_TRUE(b.port->read(1).empty());
    EXPECT_EQ(b.clock.now(), t0);
    EXPECT_EQ(b.board->stats().shortReads, 1u);
    b.port->setTimeouts(20, 5000);
    EXPECT_EQ(b.port->read(1).size(), 1u);
    EXPECT_EQ(b.clock.now() - t0, 16ms) << "the read waits until the latency timer ships the byte";
}

TEST_F(CableTest, ReadOfMoreThanCanComeReturnsShortAtOnce)
{
    b.open();
    b.send({ 0x81, 0x87 });
    const auto t0 = b.clock.now();
    EXPECT_EQ(b.port->read(4).size(), 1u);
    EXPECT_EQ(b.clock.now(), t0);
    EXPECT_EQ(b.board->stats().shortReads, 1u);
}

// ---- time at the TCK ----

/// Remembers the device clock's time at every Run-Test/Idle clock.
class IdleClockRecorder : public emu::BypassDevice {
public:
    explicit IdleClockRecorder(vx::Clock &clock)
        : BypassDevice("recorder", 4)
        , m_clock(clock)
    {
    }
    void idleClock() override { times.push_back(m_clock.now()); }
    std::vector<vx::Clock::Duration> times;

private:
    vx::Clock &m_clock;
};

TEST(CableTiming, DevicesSeeTheTimeOfTheirOwnTck)
{
    Bench b;
    auto recorder = std::make_shared<IdleClockRecorder>(b.board->deviceClock());
    b.board->addDevice(recorder);
    b.open(); // Run-Test/Idle, 15 MHz
    b.board->timing().writeTurnaround = 0ns;
    // Drops whatever b.open() recorded, so that index 0 is the first clock sent below.
    recorder->times.clear();
    const auto t0 = b.clock.now();
    // Eight clocks at 15 MHz, divide-by-5 on (3 MHz), eight more, back to 15 MHz.
    b.send({ 0x8F, 0x00, 0x00, 0x8B, 0x8F, 0x00, 0x00, 0x8A });
    ASSERT_EQ(recorder->times.size(), 16u);
    for (std::size_t k = 0; k < 16; ++k) {
        // The first clock is due at 66.7 ns and the eighth at 533.3 ns. From there each takes
        // 333.3 ns, so the ninth comes at 866.7 ns. The tolerance of 1 ns absorbs rounding to
        // whole nanoseconds.
        const double expected = k < 8 ? (k + 1) * 1e9 / 15e6 : 8e9 / 15e6 + (k - 7) * 1e9 / 3e6;
        EXPECT_NEAR(static_cast<double>((recorder->times[k] - t0).count()), expected, 1.0) << "clock " << k;
    }
    EXPECT_NEAR(static_cast<double>((b.clock.now() - t0).count()), 8e9 / 15e6 + 8e9 / 3e6, 1.0);
    EXPECT_EQ(b.board->deviceClock().now(), b.clock.now()) << "outside a write both clocks agree";
}

struct TimedCableTest : CableTest {
    void SetUp() override
    {
        CableTest::SetUp();
        b.open();
        b.board->timing().writeTurnaround = 0ns;
        // Polls no longer move the clock and a write costs just its TCKs, so a test can poll right
        // before a deadline and again at it.
        b.board->timing().emptyPoll = 0ns;
    }
};

// 8F 3D 49: 150000 clocks, 10 ms at 15 MHz. 8F 7B 92: 300000 clocks, 20 ms.
const Bytes kTenMs { 0x8F, 0x3D, 0x49 };
// The length 0x927B is 37499, which means 37500 bytes of eight clocks.
const Bytes kTwentyMs { 0x8F, 0x7B, 0x92 };

TEST_F(TimedCableTest, LatencyTimerStartsAtTheTckOfTheReplyByte)
{
    // The reply byte is made at 10 ms and ships at 26 ms. A timer started with the write would
    // have shipped it at 16 ms, before the first poll at 25 ms.
    b.send(cat({ kTenMs, { 0x81 } }));
    b.clock.advance(15ms);
    EXPECT_EQ(b.port->getQueueStatus(), 0u) << "16 ms after the byte, not after the write began";
    b.clock.advance(1ms);
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
}

TEST_F(TimedCableTest, SendImmediateShipsAtItsOwnTck)
{
    b.board->setReplyDelay(3ms);
    // Shipped at 0 ms and delayed by 3 ms, the byte is there before the write ends at 10 ms. In
    // the second write 0x87 comes last, so the 3 ms run from the end of the write.
    b.send(cat({ { 0x81, 0x87 }, kTenMs })); // arrives while the clocks still run
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
    EXPECT_EQ(b.port->read(1).size(), 1u);
    b.send(cat({ kTenMs, { 0x81, 0x87 } })); // leaves at the end of the write
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.clock.advance(3ms);
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
}

TEST_F(TimedCableTest, LatencyTimerRunsOutInsideALongWrite)
{
    b.send(cat({ { 0x81 }, kTwentyMs, { 0x81, 0x87 } }));
    EXPECT_EQ(b.port->getQueueStatus(), 2u);
    EXPECT_EQ(b.board->stats().latencyStalls, 1u) << "the first byte left on its own at 16 ms";
}

TEST_F(CableTest, DroppedReplyBytesNeverArrive)
{
    b.open();
    b.board->dropReplyBytes(1);
    b.send({ 0x81, 0x81, 0x87 });
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
    EXPECT_EQ(b.port->read(2).size(), 1u);
}

TEST_F(CableTest, LateRepliesArriveAfterTheirDelay)
{
    b.open();
    b.board->setReplyDelay(3ms);
    b.send({ 0x81, 0x87 });
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.clock.advance(3ms);
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
}

TEST_F(CableTest, IgnoredSendImmediateFallsBackToTheLatencyTimer)
{
    b.open();
    b.board->ignoreSendImmediate();
    b.send({ 0x81, 0x87 });
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.clock.advance(16ms);
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
}

TEST_F(CableTest, ResetAndUsbParametersEmptyTheQueue)
{
    b.open();
    b.send({ 0x81, 0x87 });
    b.port->resetDevice();
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.send({ 0x81, 0x87 });
    b.port->setUSBParameters(65536, 65535);
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    EXPECT_THROW(b.port->setUSBParameters(100, 65535), vx::CableError);
}

// The name goes into failure messages and, through the generator below, into the test name, so it
// has to be unique and free of spaces and punctuation.
struct FailCase {
    CableCall call;
    const char *name;
};

class CallFaults : public CableTest, public ::testing::WithParamInterface<FailCase> { };

TEST_P(CallFaults, FailOnceThenWork)
{
    b.open();
    b.board->failCall(GetParam().call);
    // The same call runs twice, as the fault is used up by the first. A CableCall without a case
    // here would throw nothing and so fail the first check.
    auto run = [&] {
        switch (GetParam().call) {
        case CableCall::ResetDevice:
            b.port->resetDevice();
            break;
        case CableCall::SetUSBParameters:
            b.port->setUSBParameters(65536, 65535);
            break;
        case CableCall::SetChars:
            b.port->setChars(0, false, 0, false);
            break;
        case CableCall::SetTimeouts:
            b.port->setTimeouts(0, 5000);
            break;
        case CableCall::SetLatencyTimer:
            b.port->setLatencyTimer(16);
            break;
        case CableCall::SetBitMode:
            b.port->setBitMode(0, 2);
            break;
        case CableCall::Write: {
            std::uint8_t x = 0x85;
            b.port->write(&x, 1);
            break;
        }
        case CableCall::GetQueueStatus:
            b.port->getQueueStatus();
            break;
        case CableCall::Read:
            b.port->read(0);
            break;
        case CableCall::Close:
            b.port->close();
            break;
        default:
            break;
        }
    };
    EXPECT_THROW(run(), vx::CableError) << GetParam().name;
    EXPECT_NO_THROW(run()) << GetParam().name;
    // A failed call is traced too: it is the last entry but one, followed by its successful
    // repeat.
    EXPECT_TRUE(b.board->trace()[b.board->trace().size() - 2].failed);
}

INSTANTIATE_TEST_SUITE_P(Cable, CallFaults,
    ::testing::Values(FailCase { CableCall::ResetDevice, "reset" },
        FailCase { CableCall::SetUSBParameters, "usb" }, FailCase { CableCall::SetChars, "chars" },
        FailCase { CableCall::SetTimeouts, "timeouts" }, FailCase { CableCall::SetLatencyTimer, "latency" },
        FailCase { CableCall::SetBitMode, "bitmode" }, FailCase { CableCall::Write, "write" },
        FailCase { CableCall::GetQueueStatus, "queue" }, FailCase { CableCall::Read, "read" },
        FailCase { CableCall::Close, "close" }),
    [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

TEST_F(CableTest, FailedWriteFeedsNothing)
{
    b.open();
    b.board->failCall(CableCall::Write);
    const Bytes cmd { 0x81, 0x87 };
    EXPECT_THROW(b.port->write(cmd.data(), cmd.size()), vx::CableError);
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
}

TEST_F(CableTest, ShortWriteTakesOnlyThePrefix)
{
    b.open();
    b.board->shortWrite(1);
    const Bytes cmd { 0x81, 0x87 };
    EXPECT_EQ(b.port->write(cmd.data(), cmd.size()), 1u);
    EXPECT_EQ(b.port->getQueueStatus(), 0u); // 0x87 never arrived
    // The reply to 0x81 was made but held. This 0x87 ships it, which shows that the accepted
    // prefix did run.
    b.send({ 0x87 });
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
}

TEST_F(CableTest, LostDeviceFailsEveryLaterCall)
{
    b.open();
    b.board->loseDeviceAfterWrites(1);
    b.send({ 0x85 });
    const Bytes cmd { 0x85 };
    EXPECT_THROW(b.port->write(cmd.data(), 1), vx::CableError);
    EXPECT_THROW(b.port->getQueueStatus(), vx::CableError);
    EXPECT_THROW(b.port->read(1), vx::CableError);
    EXPECT_THROW(b.port->close(), vx::CableError);
    EXPECT_THROW(b.board->access()->open(0), vx::CableError);
}

TEST_F(CableTest, TraceRecordsEveryCallAndWritesHexLines)
{
    b.open();
    b.send({ 0x81, 0x87 });
    b.port->getQueueStatus();
    b.port->read(1);
    const auto &t = b.board->trace();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t.front().call, CableCall::Open);
    EXPECT_EQ(t[t.size() - 1].call, CableCall::Read);
    EXPECT_EQ(t[t.size() - 1].data, (Bytes { 0xF4 }));
    EXPECT_EQ(t[t.size() - 3].data, (Bytes { 0x81, 0x87 }));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("trace.txt");
    b.board->writeTrace(path.toStdString());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines.front(), "open 0");
    // The set-up that b.open() writes. In it 86 01 00 sets divisor 1: 60 MHz / (2 * (1 + 1)) gives
    // the 15 MHz that the timing tests count with.
    EXPECT_TRUE(lines.contains("write 8A 97 8D 80 08 0B 86 01 00 85"));
    EXPECT_EQ(lines[lines.size() - 3], "write 81 87");
    EXPECT_EQ(lines[lines.size() - 2], "getQueueStatus 1");
    EXPECT_EQ(lines.back(), "read F4");
    EXPECT_THROW(b.board->writeTrace(dir.filePath("missing/trace.txt").toStdString()), vx::Error);
}

TEST_F(CableTest, WrittenBytesJoinAllWrites)
{
    b.open();
    b.board->clearTrace();
    // A command may be split over two writes: the engine holds 4B 02 until its data byte comes.
    // The TMS bits 1, 0, 0 then lead from Run-Test/Idle through Select-DR and Capture-DR to
    // Shift-DR.
    b.send({ 0x4B, 0x02 });
    b.send({ 0x01 });
    EXPECT_EQ(b.board->writtenBytes(), (Bytes { 0x4B, 0x02, 0x01 }));
    EXPECT_EQ(b.board->chain().state(), emu::TapState::ShiftDr);
}

} // namespace
