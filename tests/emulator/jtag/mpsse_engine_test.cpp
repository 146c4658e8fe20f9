#include "bench.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

using namespace emu_test;
using namespace std::chrono_literals;

namespace {

/// A port in MPSSE mode with only the pin set-up done (loopback decides TDO when wanted).
struct MpsseTest : ::testing::Test {
    Bench b;
    void SetUp() override
    {
        b.board->addFpga();
        b.open();
        // Drops the entries made by opening the port. Divisor, pin directions and TAP state from
        // opening stay in force, and several tests start from them.
        b.board->clearTrace();
    }
};

TEST_F(MpsseTest, BadCommandIsEchoedAfterFA)
{
    EXPECT_EQ(b.exchange({ 0xAA }, 2), (Bytes { 0xFA, 0xAA }));
    EXPECT_EQ(b.exchange({ 0xAB }, 2), (Bytes { 0xFA, 0xAB }));
    // CPU-mode and FT232H-only commands are bad on this chip; the stream goes on after them.
    EXPECT_EQ(b.exchange({ 0x90, 0x9E, 0x81 }, 5), (Bytes { 0xFA, 0x90, 0xFA, 0x9E, 0xF4 }));
    EXPECT_TRUE(b.board->mpsse().violations().empty());
}

TEST_F(MpsseTest, UndefinedOpcodeWithBit7ClearIsEchoedAndFlagged)
{
    EXPECT_EQ(b.exchange({ 0x00 }, 2), (Bytes { 0xFA, 0x00 }));
    ASSERT_EQ(b.board->mpsse().violations().size(), 1u);
}

TEST_F(MpsseTest, CommandsSplitAcrossWritesRunOnceComplete)
{
    // 0x39 with 2 data bytes in loopback, fed one byte per write.
    const Bytes cmd { 0x84, 0x39, 0x01, 0x00, 0xA5, 0x3C, 0x85, 0x87 };
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        b.send({ cmd[i] });
        if (i < 5) {
            EXPECT_EQ(b.board->pendingReplyBytes() + b.board->hostQueueSize(), 0u) << "after byte " << i;
        }
    }
    EXPECT_EQ(b.port->read(2), (Bytes { 0xA5, 0x3C }));
    EXPECT_EQ(b.board->mpsse().pendingBytes(), 0u);
}

TEST_F(MpsseTest, PartialCommandWaitsForTheRest)
{
    b.send({ 0x19, 0x02, 0x00, 0x11 });
    EXPECT_EQ(b.board->mpsse().pendingBytes(), 4u);
    const auto tck = b.board->stats().tck;
    b.send({ 0x22, 0x33 });
    EXPECT_EQ(b.board->mpsse().pendingBytes(), 0u);
    EXPECT_EQ(b.board->stats().tck - tck, 24u);
}

// One bit-mode shift in loopback: the opcode, the number of bits, the data byte sent and the byte
// that must come back.
struct BitCase {
    std::uint8_t op;
    int bits;
    std::uint8_t out;
    std::uint8_t expected;
};

class BitPacking : public MpsseTest, public ::testing::WithParamInterface<BitCase> { };

TEST_P(BitPacking, LoopbackReadsLandWhereTheChipPutsThem)
{
    const BitCase c = GetParam();
    const Bytes reply = b.exchange({ 0x84, c.op, static_cast<std::uint8_t>(c.bits - 1), c.out, 0x85 }, 1);
    EXPECT_EQ(reply, (Bytes { c.expected }));
}

// LSB first: samples fill from bit 7 downwards, the last sample in bit 7.
// MSB first: samples fill from bit 0 upwards, the last sample in bit 0.
INSTANTIATE_TEST_SUITE_P(Mpsse, BitPacking,
    ::testing::Values(BitCase { 0x3B, 1, 0x01, 0x80 }, BitCase { 0x3B, 1, 0xFE, 0x00 },
        BitCase { 0x3B, 3, 0x05, 0xA0 }, BitCase { 0x3B, 7, 0x41, 0x82 }, BitCase { 0x3B, 8, 0xC3, 0xC3 },
        BitCase { 0x33, 1, 0x80, 0x01 }, BitCase { 0x33, 3, 0xA0, 0x05 }, BitCase { 0x33, 8, 0x96, 0x96 },
        BitCase { 0x33, 4, 0x3F, 0x03 }));

TEST_F(MpsseTest, ByteReadsKeepBitOrder)
{
    EXPECT_EQ(
        b.exchange({ 0x84, 0x39, 0x02, 0x00, 0x01, 0x80, 0x5A, 0x85 }, 3), (Bytes { 0x01, 0x80, 0x5A }));
    EXPECT_EQ(b.exchange({ 0x84, 0x31, 0x01, 0x00, 0x01, 0xF0, 0x85 }, 2), (Bytes { 0x01, 0xF0 }));
}

TEST_F(MpsseTest, InOnlyByteReadHoldsTdiAndAnswersLenPlusOne)
{
    // TDI is left high by the first bit command; the in-only read keeps it there.
    const Bytes reply = b.exchange({ 0x84, 0x1B, 0x00, 0x01, 0x28, 0x01, 0x00, 0x85 }, 2);
    EXPECT_EQ(reply, (Bytes { 0xFF, 0xFF }));
}

TEST_F(MpsseTest, TmsReadPutsTdoInBit7)
{
    EXPECT_EQ(b.exchange({ 0x84, 0x6B, 0x00, 0x81, 0x85 }, 1), (Bytes { 0x80 }));
    EXPECT_EQ(b.exchange({ 0x84, 0x6B, 0x00, 0x01, 0x85 }, 1), (Bytes { 0x00 }));
    // Three clocks: three samples of TDI (held at bit 7) in bits 5..7.
    EXPECT_EQ(b.exchange({ 0x84, 0x6B, 0x02, 0x80, 0x85 }, 1), (Bytes { 0xE0 }));
}

TEST_F(MpsseTest, NoiseFillsTheBitsThatCarryNoSample)
{
    b.board->mpsse().setUndefinedBitsNoise(true, 12345);
    bool sawNoise = false;
    for (int i = 0; i < 8; ++i) {
        const Bytes r = b.exchange({ 0x84, 0x3B, 0x00, 0x01, 0x85 }, 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0] & 0x80, 0x80);
        sawNoise = sawNoise || (r[0] & 0x7F) != 0;
    }
    EXPECT_TRUE(sawNoise);
}

TEST_F(MpsseTest, GpioReadsShowDrivenOutputsAndPulledUpInputs)
{
    // TMS and TDI were left low by the reset move, TCK idles low, TDO reads the idle
    // chain (1), the GPIOL inputs are pulled up.
    EXPECT_EQ(b.exchange({ 0x81 }, 1), (Bytes { 0xF4 }));
    b.send({ 0x80, 0x0A, 0x0B });
    EXPECT_EQ(b.exchange({ 0x81 }, 1), (Bytes { 0xFE }));
    EXPECT_EQ(b.exchange({ 0x82, 0x00, 0x01, 0x83 }, 1), (Bytes { 0xFE }));
    EXPECT_EQ(b.board->mpsse().highDirection(), 0x01);
}

TEST_F(MpsseTest, DivisorAndDivideBy5SetTck)
{
    EXPECT_DOUBLE_EQ(b.board->mpsse().tckHz(), 15e6);
    b.send({ 0x86, 0x0E, 0x00 });
    EXPECT_DOUBLE_EQ(b.board->mpsse().tckHz(), 2e6);
    b.send({ 0x8B });
    EXPECT_DOUBLE_EQ(b.board->mpsse().tckHz(), 0.4e6);
    b.send({ 0x8A, 0x86, 0x00, 0x00 });
    EXPECT_DOUBLE_EQ(b.board->mpsse().tckHz(), 30e6);
}

TEST_F(MpsseTest, ClockTimeRunsOnTheVirtualClock)
{
    b.board->timing().writeTurnaround = 0ns;
    const auto t0 = b.clock.now();
    const auto elapsed = b.board->stats().elapsed;
    b.send({ 0x86, 0x0E, 0x00, 0x8F, 0x01, 0x00 }); // 16 clocks at 2 MHz
    EXPECT_EQ(b.clock.now() - t0, 8000ns);
    EXPECT_EQ(b.board->stats().elapsed - elapsed, 8000ns);
}

TEST_F(MpsseTest, ClocksWithoutDataCountInRunTestIdle)
{
    const auto idle = b.board->chain().idleClocks();
    b.send({ 0x8E, 0x07, 0x8F, 0x01, 0x00 });
    EXPECT_EQ(b.board->chain().idleClocks() - idle, 8u + 16u);
}

TEST_F(MpsseTest, LoopbackOffReadsTheChain)
{
    // Run-Test/Idle: TDO is high impedance and reads as the pull-up's 1.
    EXPECT_EQ(b.exchange({ 0x3B, 0x00, 0x00 }, 1), (Bytes { 0x80 }));
}

struct StrictCase {
    const char *name;
    Bytes bytes;
};

class Strictness : public MpsseTest, public ::testing::WithParamInterface<StrictCase> { };

TEST_P(Strictness, FlagsWhatHardwareWouldNotTake)
{
    // Starts from an empty list, so that a violation found below comes from this case's bytes.
    b.board->mpsse().clearViolations();
    b.send(GetParam().bytes);
    EXPECT_FALSE(b.board->mpsse().violations().empty()) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Mpsse, Strictness,
    ::testing::Values(StrictCase { "bit length 8", { 0x1B, 0x08, 0x00 } },
        StrictCase { "TMS length 7", { 0x4B, 0x07, 0x00 } }, StrictCase { "GPIOL1 wait", { 0x88 } },
        StrictCase { "adaptive clocking", { 0x96, 0x8E, 0x00, 0x97 } },
        StrictCase { "3-phase shift", { 0x8C, 0x1B, 0x00, 0x00, 0x8D } },
        StrictCase { "write on rising edge", { 0x18, 0x00, 0x00, 0x00 } },
        StrictCase { "TCK idling high", { 0x80, 0x09, 0x0B, 0x4B, 0x00, 0x00 } }),
    [](const ::testing::TestParamInfo<StrictCase> &i) {
        std::string n = i.param.name;
        for (char &c : n)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });

TEST(MpssePins, ClocksDoNotReachTheChainUntilTckIsAnOutput)
{
    Bench b;
    b.board->addFpga();
    b.access = b.board->access();
    b.port = b.access->open(0);
    b.port->setBitMode(0, 2);
    b.send({ 0x4B, 0x06, 0x7F });
    EXPECT_EQ(b.board->chain().tckCount(), 0u);
    EXPECT_EQ(b.board->stats().tck, 7u);
    b.send({ 0x80, 0x08, 0x0B, 0x4B, 0x00, 0x00 });
    EXPECT_EQ(b.board->chain().tckCount(), 1u);
    EXPECT_EQ(b.board->chain().state(), emu::TapState::RunTestIdle);
}

TEST(MpssePins, BitModeResetRestoresDefaults)
{
    Bench b;
    b.board->addFpga();
    b.open();
    b.send({ 0x84, 0x19, 0x00 }); // partial command
    b.port->setBitMode(0, 0);
    b.port->setBitMode(0, 2);
    EXPECT_EQ(b.board->mpsse().pendingBytes(), 0u);
    EXPECT_TRUE(b.board->mpsse().divideBy5());
    EXPECT_FALSE(b.board->mpsse().loopback());
    EXPECT_EQ(b.board->mpsse().lowDirection(), 0);
}

} // namespace
