// The pass-through under instruction 16, driven with MPSSE bytes written out by hand: which
// TCK edges reach the flash, where chip select starts and ends, and how late TDO shows the
// flash's answer, on both kinds of FPGA and with devices before and after it on the chain.

#include "bench.h"

#include "emulator/jtag/passthrough_part.h"
#include "emulator/jtag/spi_nor_flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace emu_test;
using namespace std::chrono_literals;
namespace op = emu::fpga_op;

namespace {

// Frame pieces: Run-Test/Idle to Exit2-DR with one shift clock (E6) or none (E5), the
// Shift-DR entry clock with TDI 0 or 1, and Shift-DR back to Run-Test/Idle with TDI 0 or 1.
const Bytes E6 { 0x4B, 0x05, 0x29 };
const Bytes E5 { 0x4B, 0x04, 0x15 };
const Bytes S0 { 0x4B, 0x00, 0x00 };
const Bytes S1 { 0x4B, 0x00, 0x80 };
const Bytes X0 { 0x4B, 0x02, 0x03 };
const Bytes X1 { 0x4B, 0x02, 0x83 };
const Bytes kOneZeroBit { 0x13, 0x00, 0x00 };

// EF 60 17 read one clock late: a floating (1) bit first, and floating bits after the ID.
const Bytes kIdAnswer { 0xF7, 0xB0, 0x0B, 0xFF };

struct PassThroughBench : ::testing::Test {
    Bench b;
    emu::FpgaDevice *fpga = nullptr;
    emu::SpiPassThroughPart *part = nullptr;
    emu::SpiNorFlash *flash = nullptr;
    int prefix = 0;
    int suffix = 0;

    /// Chain: @p before bypass devices, the FPGA, @p after bypass devices (8-bit IRs).
    void build(emu::FpgaConfig config, int before = 0, int after = 0)
    {
        prefix = before;
        suffix = after;
        for (int i = 0; i < before; ++i)
            b.board->addBypass(8);
        fpga = &b.board->addFpga(std::move(config));
        part = &fpga->addPart(std::make_unique<emu::SpiPassThroughPart>(*fpga));
        flash = &b.board->attachFlash(*fpga);
        for (int i = 0; i < after; ++i)
            b.board->addBypass(8);
        b.open();
        passThroughOn();
    }
    /// Loads instruction 16 into the FPGA, BYPASS into the others.
    void passThroughOn()
    {
        std::vector<std::pair<std::uint32_t, int>> irs;
        for (int i = 0; i < prefix; ++i)
            irs.push_back({ 0xFF, 8 });
        irs.push_back({ op::JTAG_PROGRAM_SPI_FLASH, 8 });
        for (int i = 0; i < suffix; ++i)
            irs.push_back({ 0xFF, 8 });
        b.loadInstructions(irs);
    }
    /// A TAP reset ends the transaction and unloads instruction 16; load it again.
    void resetAndReload()
    {
        b.send(resetBytes());
        passThroughOn();
    }
    void other(int before = 0, int after = 0)
    {
        build(emu::FpgaConfig::forIdcode("1100381B"), before, after);
    }
    void earlyBit(int before = 0, int after = 0) { build(emu::FpgaConfig::vx2h55(), before, after); }

    Bytes suffixClocks() const
    {
        Bytes out;
        for (int i = 0; i < suffix; ++i)
            out.insert(out.end(), kOneZeroBit.begin(), kOneZeroBit.end());
        return out;
    }
    bool noted(const std::string &text) const
    {
        const auto &n = flash->notes();
        return std::find(n.begin(), n.end(), text) != n.end();
    }
};

TEST_F(PassThroughBench, EarlyBitFollowsTheConfiguredIdcode)
{
    vx::VirtualClock clock;
    emu::FpgaDevice h55(emu::FpgaConfig::vx2h55());
    emu::FpgaDevice h18(emu::FpgaConfig::vx2h18());
    emu::FpgaDevice p4b(emu::FpgaConfig::forIdcode("1100381B"));
    EXPECT_TRUE(emu::SpiPassThroughPart(h55).earlyBit());
    EXPECT_TRUE(emu::SpiPassThroughPart(h18).earlyBit());
    EXPECT_FALSE(emu::SpiPassThroughPart(p4b).earlyBit());
    EXPECT_FALSE(emu::SpiPassThroughPart(h55, false).earlyBit());
}

TEST_F(PassThroughBench, ChipSelectSpansTheShiftDrStayEnteredFromExit2)
{
    other();
    b.send(E6);
    EXPECT_EQ(b.board->chain().state(), emu::TapState::Exit2Dr);
    EXPECT_FALSE(flash->selected()) << "the shift clock inside E6 selects nothing";
    EXPECT_EQ(part->spiClocks(), 0u);
    b.send(S0);
    EXPECT_TRUE(flash->selected());
    EXPECT_EQ(part->spiClocks(), 0u) << "on these devices the entry clock is no SPI clock";
    b.send({ 0x13, 0x06, 0x06 });
    EXPECT_EQ(part->spiClocks(), 7u);
    b.send(X0);
    EXPECT_EQ(part->spiClocks(), 8u) << "the clock that leaves Shift-DR is the eighth";
    EXPECT_FALSE(flash->selected());
    EXPECT_TRUE(flash->writeEnabled()) << "06 arrived whole, so write enable took effect";
    EXPECT_EQ(b.board->chain().state(), emu::TapState::RunTestIdle);
    EXPECT_EQ(part->transactions(), 1u);

    // Pausing inside a transaction ends it: the flash sees chip select rise mid-byte.
    b.send(cat({ E6, S0, { 0x13, 0x03, 0x00 }, { 0x4B, 0x01, 0x01 } })); // 4 bits, Exit1, Pause
    EXPECT_FALSE(flash->selected());
    b.send({ 0x4B, 0x02, 0x03 }); // Pause, Exit2, Update... back to Run-Test/Idle
    EXPECT_EQ(b.board->chain().state(), emu::TapState::RunTestIdle);
    EXPECT_TRUE(flash->writeEnabled()) << "the cut-off command changed nothing";
}

TEST_F(PassThroughBench, WriteEnableInBothFramings)
{
    earlyBit();
    // The other devices' frame reaches an early-bit device one bit early: 03, then one bit.
    b.send(cat({ E6, S0, { 0x13, 0x06, 0x06 }, X0 }));
    EXPECT_FALSE(flash->writeEnabled());
    b.send({ 0x4B, 0x05, 0x29, 0x4B, 0x00, 0x00, 0x13, 0x05, 0x0C, 0x4B, 0x02, 0x03 });
    EXPECT_TRUE(flash->writeEnabled());
    EXPECT_EQ(part->spiClocks(), 9u + 8u);
}

struct IdCase {
    const char *name;
    bool earlyBit;
    int suffix;
};

class PassThroughId : public PassThroughBench, public ::testing::WithParamInterface<IdCase> { };

TEST_P(PassThroughId, JedecIdOneClockLatePlusOnePerSuffixDevice)
{
    const IdCase &c = GetParam();
    if (c.earlyBit)
        earlyBit(0, c.suffix);
    else
        other(0, c.suffix);
    const Bytes command
        = c.earlyBit ? cat({ E5, S1, { 0x13, 0x06, 0x3E } }) : cat({ E5, S0, { 0x13, 0x07, 0x9F } });
    EXPECT_EQ(b.exchange(cat({ command, suffixClocks(), { 0x20, 0x03, 0x00 } }), 4), kIdAnswer);
    EXPECT_TRUE(flash->selected()) << "the frame stays in Shift-DR";
    resetAndReload();
    EXPECT_FALSE(flash->selected());
    if (c.suffix > 0) {
        // Without the suffix clocks the same bytes come back shifted by one bit per device.
        const Bytes raw = b.exchange(cat({ command, { 0x20, 0x03, 0x00 } }), 4);
        EXPECT_EQ(raw, (Bytes { 0xFD, 0xEC, 0x02, 0xFF }));
        b.send(resetBytes());
    }
}

INSTANTIATE_TEST_SUITE_P(Emulator, PassThroughId,
    ::testing::Values(IdCase { "other", false, 0 }, IdCase { "other_2_after", false, 2 },
        IdCase { "early_bit", true, 0 }, IdCase { "early_bit_2_after", true, 2 }),
    [](const ::testing::TestParamInfo<IdCase> &i) { return std::string(i.param.name); });

TEST_F(PassThroughBench, StatusReadShowsBitZeroInTheTopBitOfTheLastByte)
{
    other();
    const Bytes rdsr = cat({ E6, S0, { 0x13, 0x07, 0x05, 0x20, 0x01, 0x00 } });
    EXPECT_EQ(b.exchange(rdsr, 2), (Bytes { 0x80, 0x00 }));
    b.send(X0);
    b.send(cat({ E6, S0, { 0x13, 0x06, 0x06 }, X0 }));
    // 02 one clock late: [idle 1][0000001] then [0][0000001].
    EXPECT_EQ(b.exchange(rdsr, 2), (Bytes { 0x81, 0x01 }));
    b.send(X0);
    flash->setStuckBusy();
    EXPECT_EQ(b.exchange(rdsr, 2), (Bytes { 0x81, 0x81 }));
    b.send(X0);
}

TEST_F(PassThroughBench, ReadRunsOnAcrossPagesInOneTransaction)
{
    other();
    Bytes img(512);
    for (std::size_t i = 0; i < img.size(); ++i)
        img[i] = static_cast<std::uint8_t>(i * 7 + 3);
    flash->load(img, 0x1200);
    // READ at 0x001200, the delay clock, then two pages in one read command.
    const Bytes frame = cat({ E5, S0, { 0x11, 0x03, 0x00, 0x03, 0x00, 0x12, 0x00 }, kOneZeroBit });
    EXPECT_EQ(b.exchange(cat({ frame, { 0x20, 0xFF, 0x01 } }), 512), img);
    b.send(resetBytes());
}

TEST_F(PassThroughBench, PageProgramIsBusyFromTheChipSelectEdge)
{
    other();
    b.send(cat({ E6, S0, { 0x13, 0x06, 0x06 }, X0 }));
    Bytes pp = cat({ E6, S0, { 0x13, 0x07, 0x02, 0x11, 0x02, 0x00, 0x00, 0x01, 0x00, 0x11, 0xFE, 0x00 } });
    for (int i = 0; i < 255; ++i)
        pp.push_back(static_cast<std::uint8_t>(i));
    pp.insert(pp.end(), { 0x13, 0x06, 0xFF });
    pp.insert(pp.end(), X1.begin(), X1.end());
    const auto before = b.clock.now();
    b.send(pp);
    EXPECT_TRUE(flash->busy());
    const auto written = b.clock.now();
    b.clock.advance(before + emu::w25q64fw::PAGE_PROGRAM_TYP - 1ns - written);
    EXPECT_TRUE(flash->busy());
    b.clock.advance(written - before + 1ns);
    EXPECT_FALSE(flash->busy());
    EXPECT_EQ(flash->contents()[0x100], 0x00);
    EXPECT_EQ(flash->contents()[0x1FE], 0xFE);
    EXPECT_EQ(flash->contents()[0x1FF], 0xFF);
    EXPECT_EQ(flash->stats().pagePrograms, 1u);
}

TEST_F(PassThroughBench, APrefixDeviceDelaysTheCommandByOneClock)
{
    other(1);
    // The plain frame: the FPGA sees the bypass bit first, so the flash gets 0 and the first
    // seven bits of 9F.
    b.exchange(cat({ E5, S0, { 0x13, 0x07, 0x9F, 0x20, 0x03, 0x00 } }), 4);
    resetAndReload();
    EXPECT_TRUE(noted("unknown command 4F"));
    // One leading clock before Exit2-DR puts the first bit in the bypass register; the
    // transaction then carries the other seven and one filler.
    const Bytes leadIn { 0x4B, 0x02, 0x01, 0x4B, 0x02, 0x85 }; // to Shift-DR; 1, Exit1, Pause, Exit2
    EXPECT_EQ(b.exchange(cat({ leadIn, S0, { 0x13, 0x07, 0x3E, 0x20, 0x03, 0x00 } }), 4), kIdAnswer);
    b.send(resetBytes());
}

TEST_F(PassThroughBench, OnAnEarlyBitDeviceBehindAnotherTheEntryBitFloatsHigh)
{
    earlyBit(1);
    // The entry clock finds no driven TDI: the flash's first bit is 1 whatever S0 says.
    b.send(cat({ { 0x4B, 0x02, 0x01, 0x4B, 0x02, 0x05 }, S0, { 0x13, 0x05, 0x18 }, X0 }));
    EXPECT_FALSE(flash->writeEnabled());
    EXPECT_TRUE(noted("unknown command 86"));
    // A command that starts with a 1 gets through: 9F with its last seven bits led in.
    EXPECT_EQ(
        b.exchange(
            cat({ { 0x4B, 0x02, 0x01, 0x4B, 0x02, 0x05 }, S0, { 0x13, 0x06, 0x7C, 0x20, 0x03, 0x00 } }), 4),
        kIdAnswer);
    b.send(resetBytes());
}

TEST_F(PassThroughBench, OtherInstructionsLeaveTheFlashAlone)
{
    other();
    b.loadInstructions({ { op::READ_ID_CODE, 8 } });
    b.send(cat({ E6, S0, { 0x13, 0x06, 0x06 }, X0 }));
    EXPECT_EQ(flash->stats().transactions, 0u);
    EXPECT_EQ(part->transactions(), 0u);
}

} // namespace
