// The embedded flash of the FPGA model, driven by hand-written MPSSE bytes.

#include "bench.h"

#include "catalogue/devices.h"
#include "emulator/jtag/embflash_part.h"

#include <gtest/gtest.h>

using namespace emu_test;
namespace op = emu::fpga_op;
namespace ef = emu::ef_op;
using Area = emu::EmbFlashPart::Area;

namespace {

constexpr std::uint8_t kClockBytes = 0x8F; // clock n+1 bytes, no data, TMS held low

// Fixture for one FPGA with embedded flash. A test calls build() first, since both pointers are
// null until then; they point into the board and are not owned here. The helpers start and end in
// Run-Test/Idle, except idle(), which stays in whatever state it is called in. The six clocks at
// the end of each scan count towards the flash's waiting times.
struct EmbFlashModel : ::testing::Test {
    Bench b;
    emu::FpgaDevice *fpga = nullptr;
    emu::EmbFlashPart *flash = nullptr;

    void build(const std::string &idcode) { build(emu::FpgaConfig::forIdcode(idcode)); }
    // The device joins the chain before the port is opened. If it has no embedded flash, the
    // assertion leaves this function early and the port stays closed.
    void build(emu::FpgaConfig config)
    {
        fpga = &b.board->addFpga(std::move(config));
        flash = fpga->embFlash();
        ASSERT_NE(flash, nullptr);
        b.open();
    }
    void inst(std::uint8_t code) { b.loadInstructions({ { code, 8 } }); }
    /// A DR scan of @p n bits of @p value from Run-Test/Idle back to it (six clocks there).
    void dr(std::uint64_t value, int n = 32)
    {
        b.send(cat({ idleToShiftDr(), shiftBits(valueBits(value, n), true, false), exitToIdle() }));
    }
    /// @p clocks (a multiple of 8) more clocks with TMS low: in Run-Test/Idle, or zeros
    /// shifted in Shift-DR.
    void idle(unsigned clocks)
    {
        // The length field is 16 bits wide and holds the count less one, so one command clocks at
        // most 65536 bytes. A pulse of 2258000 clocks is 282250 bytes and goes out as five
        // commands: four full ones and one of 20106 bytes.
        for (unsigned left = clocks / 8; left > 0;) {
            const unsigned bytes = std::min(left, 65536u);
            const unsigned n = bytes - 1;
            b.send({ kClockBytes, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8) });
            left -= bytes;
        }
    }
    /// A read the way the programmer makes it: 32 bits and a tail of 20.
    std::uint32_t read52() { return static_cast<std::uint32_t>(bitsValue(b.readDr(52), 0, 32)); }
    std::uint32_t status()
    {
        inst(op::READ_STATUS_REGISTER);
        return read52();
    }
    /// Programs words from word 0 of @p row with generous waits.
    void program(int row, const std::vector<std::uint32_t> &words, std::uint8_t instruction = ef::PROGRAM)
    {
        inst(op::ISC_ENABLE);
        inst(instruction);
        // The low six bits of the address are the word within the row, as a row has 64 words. Row
        // 2 is sent as 0x80.
        dr(static_cast<std::uint64_t>(row) << 6);
        idle(512);
        for (std::uint32_t w : words) {
            dr(w);
            // 1024 clocks are about 68 us at 15 MHz, well over the 13 us a word needs.
            idle(1024);
        }
        // The last word must be followed by a long wait before ISC mode is left, here about 2.7 ms
        // at 15 MHz, or the row would not be finished.
        idle(40960);
        inst(op::ISC_DISABLE);
    }
};

// Builds a model from each catalogue entry and checks that flash exists exactly where the
// catalogue gives a type. Only VX1PS_2C has a second area; the others must report 0 rows for it.
TEST(EmbFlashCatalogue, EveryDeviceWithEmbeddedFlashHasOneOfItsKind)
{
    for (const vx::DevicePtr &d : vx::devices()) {
        SCOPED_TRACE(d->device_name);
        emu::FpgaDevice fpga(emu::FpgaConfig::fromDevice(*d));
        emu::EmbFlashPart *flash = fpga.embFlash();
        // An assertion, not an expectation, because the code below dereferences the catalogue's
        // type wherever a flash exists.
        ASSERT_EQ(flash != nullptr, d->embflash_type.has_value());
        if (!flash)
            continue;
        EXPECT_EQ(flash->rows(Area::Main), 1024);
        EXPECT_EQ(flash->rows(Area::Info), *d->info_x_address_count);
        EXPECT_EQ(flash->rows(Area::Second), d->idcode == vx::VX1PS_2C_ID ? 1024 : 0);
        const emu::EmbFlashKind kind = *d->embflash_type == vx::EFlash::TSMC ? emu::EmbFlashKind::Tsmc
            : *d->embflash_type == vx::EFlash::SMIC                          ? emu::EmbFlashKind::Smic
                                                                             : emu::EmbFlashKind::Zovav;
        EXPECT_EQ(flash->config().kind, kind);
        EXPECT_TRUE(flash->blank(Area::Main));
        EXPECT_EQ(fpga.status(), emu::ef_status::POWER_UP);
    }
}

// Programming can turn ones into zeros but not back. 0xCAFEF00D programmed again with 0xFFFF0000
// leaves the AND of both, 0xCAFE0000, and word 1 is untouched because the second pass sends one
// word only.
TEST_F(EmbFlashModel, WordsWrittenAndReadBackAcrossRowsProgrammingOnlyClearsBits)
{
    build(vx::VX1P_4B_ID);
    program(2, { 0xCAFEF00D, 0x12345678 });
    program(3, { 0x0F0F0F0F });
    program(2, { 0xFFFF0000 });
    // The streamed text is evaluated only on failure, so front() is not called on an empty log.
    EXPECT_TRUE(flash->faultLog().empty()) << flash->faultLog().front();
    EXPECT_EQ(flash->word(Area::Main, 2, 0), 0xCAFE0000u);

    inst(op::ISC_ENABLE);
    inst(ef::READ);
    // One address is enough: the reads that follow step through the words by themselves and cross
    // into the next row. Two words, 62 blank ones and one from row 3 make the 65 reads counted at
    // the end.
    dr(std::uint64_t { 2 } << 6);
    EXPECT_EQ(read52(), 0xCAFE0000u);
    EXPECT_EQ(read52(), 0x12345678u);
    for (int w = 2; w < 64; ++w)
        ASSERT_EQ(read52(), 0xFFFFFFFFu) << w;
    EXPECT_EQ(read52(), 0x0F0F0F0Fu) << "word 0 of row 3 follows word 63 of row 2";
    EXPECT_EQ(flash->counters().readAddresses, 1u) << "52-bit reads are no addresses";
    EXPECT_EQ(flash->counters().wordReads, 65u);
}

// The same row and word are programmed in three areas with different values, so a write landing in
// the wrong area would show. The switch to the second flash needs ISC mode, but stays in force
// while program() enters and leaves that mode.
TEST_F(EmbFlashModel, InformationAreaAndSecondFlashAreTheirOwnCells)
{
    build(vx::VX1PS_2C_ID);
    program(1, { 0x11111111 }, ef::INFO_PROGRAM);
    inst(op::ISC_ENABLE);
    inst(ef::ENABLE_2ND);
    inst(op::ISC_DISABLE);
    EXPECT_TRUE(flash->secondEnabled()) << "the flag outlasts ISC mode";
    // With the second flash switched on, the status differs from the 0x00019020 below by
    // 0x00020000.
    EXPECT_EQ(status(), 0x00039020u);
    program(1, { 0x22222222 });
    inst(op::ISC_ENABLE);
    inst(ef::DISABLE_2ND);
    program(1, { 0x33333333 });
    EXPECT_EQ(flash->word(Area::Info, 1, 0), 0x11111111u);
    EXPECT_EQ(flash->word(Area::Second, 1, 0), 0x22222222u);
    EXPECT_EQ(flash->word(Area::Main, 1, 0), 0x33333333u);
    EXPECT_EQ(status(), 0x00019020u);
}

TEST_F(EmbFlashModel, OutsideIscModeNothingIsTaken)
{
    build(vx::VX1P_4B_ID);
    inst(ef::PROGRAM);
    // In ISC mode this would be the address and the next dr(0) a word that clears all its bits, so
    // a blank flash afterwards proves that neither was taken.
    dr(0);
    idle(512);
    dr(0);
    idle(1024);
    inst(ef::ENABLE_2ND);
    EXPECT_TRUE(flash->blank(Area::Main));
    ASSERT_GE(fpga->notes().size(), 2u);
    EXPECT_EQ(fpga->notes()[0], "embedded-flash program refused outside ISC mode");
    // In ISC mode the switch is refused for another reason: the device has no second flash.
    inst(op::ISC_ENABLE);
    inst(ef::ENABLE_2ND);
    EXPECT_EQ(fpga->notes().back(), "second-flash switch refused: this device has no second flash");
}

TEST_F(EmbFlashModel, WaitsAreCountedInRunTestIdleClocksAtTheCablesClock)
{
    build(vx::VX1P_4B_ID);
    // 13 us is 195 clocks at 15 MHz; the six clocks of each exit count as well.
    inst(op::ISC_ENABLE);
    inst(ef::PROGRAM);
    dr(0);
    idle(256);
    dr(0x00000001);
    // 184 clocks plus the six of the exit make 190, or 12.7 us, just under the 13 us needed. The
    // next word gets 206 clocks, or 13.7 us, and is stored. A short wait loses its own word only.
    idle(184);
    dr(0x00000002);
    idle(200);
    dr(0x00000003);
    idle(512);
    inst(op::ISC_DISABLE);
    EXPECT_EQ(flash->word(Area::Main, 0, 0), 0xFFFFFFFFu) << "190 clocks are too few";
    EXPECT_EQ(flash->word(Area::Main, 0, 1), 0x00000002u);
    EXPECT_EQ(flash->word(Area::Main, 0, 2), 0x00000003u);
    ASSERT_EQ(flash->faultLog().size(), 1u);
    EXPECT_EQ(flash->faultLog()[0], "row 0 word 0 not programmed: 12.7 us of the 13.0 us it needs");

    // At 30 MHz the same clocks last half as long.
    b.send({ 0x86, 0x00, 0x00 });
    inst(op::ISC_ENABLE);
    inst(ef::PROGRAM);
    dr(std::uint64_t { 1 } << 6);
    idle(512);
    dr(0x0000000A);
    // At 30 MHz these 206 clocks last only 6.9 us, so the wait that was enough above now fails.
    idle(200);
    dr(0x0000000B);
    idle(512);
    inst(op::ISC_DISABLE);
    EXPECT_EQ(flash->word(Area::Main, 1, 0), 0xFFFFFFFFu);
    // The 518 clocks after this word are 17.3 us, enough for the word itself, but not for
    // finishing the row.
    EXPECT_EQ(flash->word(Area::Main, 1, 1), 0xFFFFFFFFu) << "the row time ran short as well";
}

// 16 clocks and the six of the exit give the address about 1.5 us. The row is then refused as a
// whole: the three words get ample waits and are still ignored, with one log entry for the row and
// not one per word.
TEST_F(EmbFlashModel, FirstWordTooSoonAfterTheAddressRefusesTheRow)
{
    build(vx::VX1PS_2_ID);
    inst(op::ISC_ENABLE);
    inst(ef::PROGRAM);
    dr(std::uint64_t { 4 } << 6);
    idle(16);
    for (int i = 0; i < 3; ++i) {
        dr(0);
        idle(1024);
    }
    inst(op::ISC_DISABLE);
    EXPECT_TRUE(flash->blank(Area::Main));
    ASSERT_EQ(flash->faultLog().size(), 1u);
    // rfind with position 0 tests for a prefix, so the rest of the message may vary.
    EXPECT_EQ(flash->faultLog()[0].rfind("row 4 refused", 0), 0u) << flash->faultLog()[0];
}

// The erase starts only from a scan that passes through Pause-DR, and the pulse that follows must
// last its full 150 ms. The straight scan gets more than the full time and still erases nothing.
TEST_F(EmbFlashModel, TsmcEraseWantsPauseDrAndAWholePulse)
{
    build(vx::VX1P_4B_ID);
    flash->setRowBytes(Area::Main, 7, { 0x00 });
    const Bytes straight = cat({ idleToShiftDr(), shiftBits(valueBits(0, 16), true, false), exitToIdle() });
    // Seven bits, one more into Pause-DR, then Exit2-DR, Shift-DR, Exit1-DR, Update-DR, Run-Test/Idle.
    const Bytes paused
        = cat({ idleToShiftDr(), { 0x1B, 0x06, 0x00 }, { 0x4B, 0x01, 0x01 }, { 0x4B, 0x04, 0x0D } });
    const unsigned pulse = 2250000; // 150 ms at 15 MHz
    inst(op::ISC_ENABLE);
    inst(ef::ERASE);
    b.send(straight);
    idle(pulse + 8000);
    EXPECT_FALSE(flash->blank(Area::Main));
    b.send(paused);
    // About 0.5 ms short of the pulse. Leaving ISC mode ends it, and the cells keep their
    // contents, with no partial erase.
    idle(pulse - 8000);
    inst(op::ISC_DISABLE);
    EXPECT_FALSE(flash->blank(Area::Main)) << "a pulse cut short erases nothing";
    inst(op::ISC_ENABLE);
    inst(ef::ERASE);
    b.send(paused);
    idle(pulse + 8000);
    EXPECT_TRUE(flash->blank(Area::Main));
    EXPECT_EQ(flash->faultLog().size(), 2u);
}

// The pulse is measured in clocks spent shifting in one DR scan. Clocks in Pause-DR do not count,
// and the shorter attempts are not added together.
TEST_F(EmbFlashModel, SmicEraseIsOneLongShift)
{
    build(vx::VX1PS_2_ID);
    flash->setRowBytes(Area::Info, 0, { 0x00 });
    const unsigned pulse = 1654500; // 110.3 ms at 15 MHz
    // One more bit, Update-DR, Run-Test/Idle.
    const Bytes end { 0x4B, 0x03, 0x03 };
    inst(op::ISC_ENABLE);
    inst(ef::ERASE);
    b.send(idleToShiftDr());
    // idle() sends whole bytes, and pulse - 4 = 1654496 is a multiple of 8. With the exit bit that
    // makes 1654497 clocks, or 110299.8 us, the figure in the log entry below.
    idle(pulse - 4); // and one more bit with the exit: three short of the pulse
    b.send(end);
    EXPECT_FALSE(flash->blank(Area::Info));
    b.send(cat({ idleToShiftDr(), { 0x1B, 0x06, 0x00 }, { 0x4B, 0x01, 0x01 } }));
    idle(pulse + 8000); // in Pause-DR: no shift
    b.send({ 0x4B, 0x04, 0x0D });
    EXPECT_FALSE(flash->blank(Area::Info));
    b.send(idleToShiftDr());
    idle(pulse + 4);
    b.send(end);
    EXPECT_TRUE(flash->blank(Area::Info));
    ASSERT_EQ(flash->faultLog().size(), 2u);
    EXPECT_EQ(flash->faultLog()[0],
        "SMIC erase pulse of 110299.8 us is shorter than 110300.0 us: cells left unerased");
}

// The device counts 32-bit scans after the erase instruction, and the pulse begins after the 65th.
// However long the wait after 64 scans, it erases nothing.
TEST_F(EmbFlashModel, ZovavEraseTakesSixtyFiveWordScansThenItsPulse)
{
    build(vx::VX1P_1_ID);
    const unsigned pulse = 142500; // 9.5 ms at 15 MHz
    auto scans = [this](int count) {
        for (int i = 0; i < count; ++i)
            dr(0);
    };
    inst(op::ISC_ENABLE);
    inst(ef::ERASE);
    flash->setRowBytes(Area::Main, 0, { 0x00 });
    scans(64);
    idle(pulse + 800);
    EXPECT_FALSE(flash->blank(Area::Main));
    scans(1);
    idle(pulse - 800);
    // Loading another instruction ends the pulse before its time, and the ERASE that follows needs
    // all 65 scans again.
    inst(op::ISC_NOOP);
    EXPECT_FALSE(flash->blank(Area::Main)) << "the pulse after the 65th scan was cut short";
    inst(ef::ERASE);
    scans(40);
    dr(0, 31);
    // 104 scans of 32 bits have been sent by now, but only 64 since the 31-bit one, so the count
    // is one short.
    scans(64);
    idle(pulse + 800);
    EXPECT_FALSE(flash->blank(Area::Main)) << "a 31-bit scan starts the count again";
    inst(ef::ERASE);
    scans(65);
    idle(pulse + 800);
    EXPECT_TRUE(flash->blank(Area::Main));
}

// REPROGRAM makes the device look at word 0 of the main area. With a blank flash it only clears
// DONE, which takes 0x00002000 out of the status.
TEST_F(EmbFlashModel, ReprogramOfABlankFlashLeavesTheStatusAt00019020)
{
    emu::FpgaConfig config = emu::FpgaConfig::forIdcode(vx::VX1P_4B_ID);
    config.status = emu::fpga_status::DONE_FINAL;
    build(config);
    EXPECT_EQ(status(), 0x0001B020u);
    inst(op::REPROGRAM);
    EXPECT_EQ(status(), 0x00019020u);
    EXPECT_FALSE(fpga->done());

    // A boot pattern makes it boot, which this model cannot carry through.
    flash->setRowBytes(Area::Main, 0, { 0x56, 0x58, 0x31, 0x50 });
    inst(op::REPROGRAM);
    EXPECT_EQ(status(), 0x00011020u);
    // Only the last byte differs from the pattern above. The status returns from 0x00011020 to
    // 0x00019020, so each REPROGRAM decides anew.
    flash->setRowBytes(Area::Main, 0, { 0x56, 0x58, 0x31, 0x51 });
    inst(op::REPROGRAM);
    EXPECT_EQ(status(), 0x00019020u) << "any other word 0 boots nothing";
}

// Faults change what the status shows. The first set takes 0x00010000 out of the usual 0x0001B020
// and keeps DONE set through an erase that would otherwise clear it.
TEST_F(EmbFlashModel, StatusFaults)
{
    emu::FpgaConfig config = emu::FpgaConfig::forIdcode(vx::VX1P_4B_ID);
    config.status = emu::fpga_status::DONE_FINAL;
    build(config);
    flash->setFaults({ true, true, false, 0 });
    EXPECT_EQ(status(), 0x0000B020u);
    inst(op::ISC_ENABLE);
    inst(op::ISC_ERASE);
    inst(op::ERASE_DONE);
    inst(op::ISC_DISABLE);
    EXPECT_TRUE(fpga->done()) << "DONE stays set after a clear";
    // This replaces the whole set, so DONE can be cleared again. After REPROGRAM the status lacks
    // 0x00001000 compared with the usual 0x00019020.
    flash->setFaults({ false, false, true, 0 });
    inst(op::REPROGRAM);
    EXPECT_EQ(status(), 0x00018020u);
}

} // namespace
