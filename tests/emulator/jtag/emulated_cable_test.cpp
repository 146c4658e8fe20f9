#include "bench.h"

#include "catalogue/errors.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

using namespace emu_test;
using namespace std::chrono_literals;
using emu::CableCall;

namespace {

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
    first->close();
    EXPECT_THROW(first->getQueueStatus(), vx::CableError);
    EXPECT_NE(access->open(0), nullptr);
}

TEST_F(CableTest, BytesBeforeMpsseModeReachNoEngine)
{
    b.access = b.board->access();
    b.port = b.access->open(0);
    b.send({0xAA, 0x87});
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.port->setBitMode(0, 2);
    b.send({0xAA, 0x87});
    EXPECT_EQ(b.port->read(2), (Bytes{0xFA, 0xAA}));
}

TEST_F(CableTest, ShortReplyWaitsForTheLatencyTimer)
{
    b.open();
    b.send({0x81});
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
    b.send({0x81, 0x87});
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
    EXPECT_EQ(b.board->stats().latencyStalls, 0u);
    EXPECT_EQ(b.board->stats().emptyPolls, 0u);
}

TEST_F(CableTest, BusyPollingAdvancesVirtualTime)
{
    b.open();
    b.send({0x81});
    int polls = 0;
    while (b.port->getQueueStatus() == 0)
        ASSERT_LT(++polls, 1000);
    EXPECT_GE(polls, 100); // 16 ms in 125 us steps
}

TEST_F(CableTest, LatencyTimerSettingIsUsed)
{
    b.open();
    b.port->setLatencyTimer(2);
    b.send({0x81});
    b.clock.advance(2ms);
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
    EXPECT_THROW(b.port->setLatencyTimer(0), vx::CableError);
}

TEST_F(CableTest, FullPacketShipsWithoutSendImmediate)
{
    b.open();
    b.send({0x28, 0xFC, 0x01}); // 509 bytes: held
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.send({0x81}); // the 510th
    EXPECT_EQ(b.port->getQueueStatus(), 510u);
}

TEST_F(CableTest, ReadWaitsLikeD2xxForBytesStillInTheChip)
{
    b.open();
    b.board->timing().writeTurnaround = 0ns;
    b.send({0x81});
    const auto t0 = b.clock.now();
    EXPECT_EQ(b.port->read(1).size(), 1u);
    EXPECT_GE(b.clock.now() - t0, 15ms);
}

TEST_F(CableTest, ReadOfMoreThanCanComeReturnsShortAtOnce)
{
    b.open();
    b.send({0x81, 0x87});
    const auto t0 = b.clock.now();
    EXPECT_EQ(b.port->read(4).size(), 1u);
    EXPECT_EQ(b.clock.now(), t0);
    EXPECT_EQ(b.board->stats().shortReads, 1u);
}

TEST_F(CableTest, DroppedReplyBytesNeverArrive)
{
    b.open();
    b.board->dropReplyBytes(1);
    b.send({0x81, 0x81, 0x87});
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
    EXPECT_EQ(b.port->read(2).size(), 1u);
}

TEST_F(CableTest, LateRepliesArriveAfterTheirDelay)
{
    b.open();
    b.board->setReplyDelay(3ms);
    b.send({0x81, 0x87});
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.clock.advance(3ms);
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
}

TEST_F(CableTest, IgnoredSendImmediateFallsBackToTheLatencyTimer)
{
    b.open();
    b.board->ignoreSendImmediate();
    b.send({0x81, 0x87});
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.clock.advance(16ms);
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
}

TEST_F(CableTest, ResetAndUsbParametersEmptyTheQueue)
{
    b.open();
    b.send({0x81, 0x87});
    b.port->resetDevice();
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    b.send({0x81, 0x87});
    b.port->setUSBParameters(65536, 65535);
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
    EXPECT_THROW(b.port->setUSBParameters(100, 65535), vx::CableError);
}

struct FailCase {
    CableCall call;
    const char *name;
};

class CallFaults : public CableTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(CallFaults, FailOnceThenWork)
{
    b.open();
    b.board->failCall(GetParam().call);
    auto run = [&] {
        switch (GetParam().call) {
        case CableCall::ResetDevice: b.port->resetDevice(); break;
        case CableCall::SetUSBParameters: b.port->setUSBParameters(65536, 65535); break;
        case CableCall::SetChars: b.port->setChars(0, false, 0, false); break;
        case CableCall::SetTimeouts: b.port->setTimeouts(0, 5000); break;
        case CableCall::SetLatencyTimer: b.port->setLatencyTimer(16); break;
        case CableCall::SetBitMode: b.port->setBitMode(0, 2); break;
        case CableCall::Write: { std::uint8_t x = 0x85; b.port->write(&x, 1); break; }
        case CableCall::GetQueueStatus: b.port->getQueueStatus(); break;
        case CableCall::Read: b.port->read(0); break;
        case CableCall::Close: b.port->close(); break;
        default: break;
        }
    };
    EXPECT_THROW(run(), vx::CableError) << GetParam().name;
    EXPECT_NO_THROW(run()) << GetParam().name;
    EXPECT_TRUE(b.board->trace()[b.board->trace().size() - 2].failed);
}

INSTANTIATE_TEST_SUITE_P(Cable, CallFaults,
                         ::testing::Values(FailCase{CableCall::ResetDevice, "reset"},
                                           FailCase{CableCall::SetUSBParameters, "usb"},
                                           FailCase{CableCall::SetChars, "chars"},
                                           FailCase{CableCall::SetTimeouts, "timeouts"},
                                           FailCase{CableCall::SetLatencyTimer, "latency"},
                                           FailCase{CableCall::SetBitMode, "bitmode"},
                                           FailCase{CableCall::Write, "write"},
                                           FailCase{CableCall::GetQueueStatus, "queue"},
                                           FailCase{CableCall::Read, "read"},
                                           FailCase{CableCall::Close, "close"}),
                         [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

TEST_F(CableTest, FailedWriteFeedsNothing)
{
    b.open();
    b.board->failCall(CableCall::Write);
    const Bytes cmd{0x81, 0x87};
    EXPECT_THROW(b.port->write(cmd.data(), cmd.size()), vx::CableError);
    EXPECT_EQ(b.port->getQueueStatus(), 0u);
}

TEST_F(CableTest, ShortWriteTakesOnlyThePrefix)
{
    b.open();
    b.board->shortWrite(1);
    const Bytes cmd{0x81, 0x87};
    EXPECT_EQ(b.port->write(cmd.data(), cmd.size()), 1u);
    EXPECT_EQ(b.port->getQueueStatus(), 0u); // 0x87 never arrived
    b.send({0x87});
    EXPECT_EQ(b.port->getQueueStatus(), 1u);
}

TEST_F(CableTest, LostDeviceFailsEveryLaterCall)
{
    b.open();
    b.board->loseDeviceAfterWrites(1);
    b.send({0x85});
    const Bytes cmd{0x85};
    EXPECT_THROW(b.port->write(cmd.data(), 1), vx::CableError);
    EXPECT_THROW(b.port->getQueueStatus(), vx::CableError);
    EXPECT_THROW(b.port->read(1), vx::CableError);
    EXPECT_THROW(b.port->close(), vx::CableError);
    EXPECT_THROW(b.board->access()->open(0), vx::CableError);
}

TEST_F(CableTest, TraceRecordsEveryCallAndWritesHexLines)
{
    b.open();
    b.send({0x81, 0x87});
    b.port->getQueueStatus();
    b.port->read(1);
    const auto &t = b.board->trace();
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t.front().call, CableCall::Open);
    EXPECT_EQ(t[t.size() - 1].call, CableCall::Read);
    EXPECT_EQ(t[t.size() - 1].data, (Bytes{0xF4}));
    EXPECT_EQ(t[t.size() - 3].data, (Bytes{0x81, 0x87}));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("trace.txt");
    b.board->writeTrace(path.toStdString());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines.front(), "open 0");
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
    b.send({0x4B, 0x02});
    b.send({0x01});
    EXPECT_EQ(b.board->writtenBytes(), (Bytes{0x4B, 0x02, 0x01}));
    EXPECT_EQ(b.board->chain().state(), emu::TapState::ShiftDr);
}

} // namespace
