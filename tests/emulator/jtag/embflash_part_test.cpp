// The embedded flash of the FPGA model, driven by hand-written MPSSE bytes.

#include "bench.h"

#include "catalogue/devices.h"
#include "emulator/jtag/configuration_part.h"
#include "emulator/jtag/embflash_part.h"
#include "emulator/jtag/fpga_parts.h"

#include <gtest/gtest.h>

using namespace emu_test;
namespace op = emu::fpga_op;
namespace ef = emu::ef_op;
using Area = emu::EmbFlashPart::Area;

namespace {

// Opcode 0x8F takes its length as n, so a length of 0 still clocks one byte, or eight TCKs.
constexpr std::uint8_t kClockBytes = 0x8F; // clock n+1 bytes, no data, TMS held low

// Sends everything to the flash as scans through the bench's cable, so instruction order and waits
// count as on the wire; test set-up and checks alone touch the model directly. build() must come
// first in a test, because it sets both pointers and opens the port.
struct EmbFlashModel : ::testing::Test {
    Bench b;
    emu::FpgaDevice *fpga = nullptr;
    emu::EmbFlashPart *flash = nullptr;

    void build(const std::string &idcode) { build(emu::FpgaConfig::forIdcode(idcode)); }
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
        // The command carries its byte count less one in 16 bits, low byte first, so one command
        // clocks at most 65536 bytes. The 2258000 clocks of a long erase pulse are 282250 bytes:
        // four full commands and one of 20106. A remainder below eight clocks is dropped, and
        // idle(0) sends nothing.
        for (unsigned left = clocks / 8; left > 0;) {
            const unsigned bytes = std::min(left, 65536u);
            const unsigned n = bytes - 1;
            b.send({ kClockBytes, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8) });
            left -= bytes;
        }
    }
    /// A read the way the programmer makes it: 32 bits and a tail of 20.
    std::uint32_t read52() { return static_cast<std::uint32_t>(bitsValue(b.readDr(52), 0, 32)); }
    /// Read mode from @p row, with a read set-up of 15 clocks (1 us).
    void readFrom(int row, std::uint8_t instruction = ef::READ)
    {
        inst(op::ISC_ENABLE);
        inst(instruction);
        idle(8);
        // A row holds 64 words, so the row number starts at bit 6 and the low six bits pick the
        // word: row 2, word 0 goes out as 0x80.
        dr(static_cast<std::uint64_t>(row) << 6);
    }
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
        // At 15 MHz these 256 clocks and the seven of the scans around them make 17.5 us, above
        // the 15.4 us that a row above 0 needs between the program instruction and its address.
        idle(256);
        dr(static_cast<std::uint64_t>(row) << 6);
        idle(512);
        for (std::uint32_t w : words) {
            dr(w);
            idle(1024);
        }
        // About 2.7 ms more before ISC mode ends. The row has a time of its own to meet besides
        // that of each word; the 30 MHz half of the waits test loses its last word for want of it.
        idle(40960);
        inst(op::ISC_DISABLE);
    }
};

TEST(EmbFlashCatalogue, EveryDeviceWithEmbeddedFlashHasOneOfItsKind)
{
    for (const vx::DevicePtr &d : vx::devices()) {
        SCOPED_TRACE(d->device_name);
        emu::FpgaDevice fpga(emu::FpgaConfig::fromDevice(*d));
        emu::EmbFlashPart *flash = fpga.embFlash();
        ASSERT_EQ(flash != nullptr, d->embflash_type.has_value());
        if (!flash)
            continue;
        EXPECT_EQ(flash->rows(Area::Main), 1024);
        EXPECT_EQ(flash->rows(Area::Info), *d->info_x_address_count);
        EXPECT_EQ(flash->rows(Area::Second), d->idcode == vx::VX1PS_2C_ID ? 1024 : 0);
        // Whatever is neither TSMC nor SMIC is expected to be Zovav, so a fourth kind in the
        // catalogue needs its own branch here.
        const emu::EmbFlashKind kind = *d->embflash_type == vx::EFlash::TSMC ? emu::EmbFlashKind::Tsmc
            : *d->embflash_type == vx::EFlash::SMIC                          ? emu::EmbFlashKind::Smic
                                                                             : emu::EmbFlashKind::Zovav;
        EXPECT_EQ(flash->config().kind, kind);
        EXPECT_TRUE(flash->blank(Area::Main));
        EXPECT_EQ(fpga.status(), emu::ef_status::POWER_UP);
    }
}

TEST_F(EmbFlashModel, WordsWrittenAndReadBackAcrossRowsProgrammingOnlyClearsBits)
{
    build(vx::VX1P_4B_ID);
    program(2, { 0xCAFEF00D, 0x12345678 });
    program(3, { 0x0F0F0F0F });
    // Without an erase in between, programming can only turn ones into zeros: 0xCAFEF00D and
    // 0xFFFF0000 leave 0xCAFE0000. Word 1 is not sent this time and keeps 0x12345678.
    program(2, { 0xFFFF0000 });
    EXPECT_TRUE(flash->faultLog().empty()) << flash->faultLog().front();
    EXPECT_EQ(flash->word(Area::Main, 2, 0), 0xCAFE0000u);

    readFrom(2);
    EXPECT_EQ(read52(), 0xCAFE0000u);
    EXPECT_EQ(read52(), 0x12345678u);
    // One address serves the whole run, as each 52-bit scan gives the next word. After words 0 and
    // 1 the 62 erased words read as all ones, and the 65th read crosses into row 3.
    for (int w = 2; w < 64; ++w)
        ASSERT_EQ(read52(), 0xFFFFFFFFu) << w;
    EXPECT_EQ(read52(), 0x0F0F0F0Fu) << "word 0 of row 3 follows word 63 of row 2";
    EXPECT_EQ(flash->counters().readAddresses, 1u) << "52-bit reads are no addresses";
    EXPECT_EQ(flash->counters().wordReads, 65u);
}

TEST_F(EmbFlashModel, InformationAreaAndSecondFlashAreTheirOwnCells)
{
    build(vx::VX1PS_2C_ID);
    program(1, { 0x11111111 }, ef::INFO_PROGRAM);
    inst(op::ISC_ENABLE);
    inst(ef::ENABLE_2ND);
    inst(op::ISC_DISABLE);
    EXPECT_TRUE(flash->secondEnabled()) << "the flag outlasts ISC mode";
    EXPECT_EQ(status(), 0x00039020u);
    // The same PROGRAM instruction now lands in the second flash, because the switch stays on
    // until DISABLE_2ND. In the status it shows as bit 17: 0x00039020 against 0x00019020.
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
    // No ISC_ENABLE precedes this, so neither the address nor the word is taken. The word is zero
    // and its waits are long enough, so blank() would show it if it were programmed.
    inst(ef::PROGRAM);
    dr(0);
    idle(512);
    dr(0);
    idle(1024);
    inst(ef::ENABLE_2ND);
    EXPECT_TRUE(flash->blank(Area::Main));
    ASSERT_GE(fpga->notes().size(), 2u);
    EXPECT_EQ(fpga->notes()[0], "embedded-flash program refused outside ISC mode");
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
    // With the six clocks of the exit this makes 190, or 12.67 us at 15 MHz, logged as 12.7. Word
    // 0 stays erased but keeps its place: the next word has 206 clocks, 13.7 us, and is programmed
    // as word 1.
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
    // Row 1 needs 15.4 us before its address, which is 462 clocks at this speed. The 519 clocks
    // here meet it, where the 263 of the first half would not.
    idle(512);
    dr(std::uint64_t { 1 } << 6);
    idle(512);
    dr(0x0000000A);
    idle(200);
    dr(0x0000000B);
    // Word 1 gets 518 clocks or 17.3 us, more than the 13 us of a word, so it is not the word time
    // that leaves it erased.
    idle(512);
    inst(op::ISC_DISABLE);
    EXPECT_EQ(flash->word(Area::Main, 1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(flash->word(Area::Main, 1, 1), 0xFFFFFFFFu) << "the row time ran short as well";
}

TEST_F(EmbFlashModel, FirstWordTooSoonAfterTheAddressRefusesTheRow)
{
    build(vx::VX1PS_2_ID);
    inst(op::ISC_ENABLE);
    inst(ef::PROGRAM);
    idle(256);
    dr(std::uint64_t { 4 } << 6);
    // Only 22 clocks, or 1.5 us, pass between the address and the first word. The later words get
    // long waits and are still not taken: the refusal holds for the whole row and makes a single
    // log entry.
    idle(16);
    for (int i = 0; i < 3; ++i) {
        dr(0);
        idle(1024);
    }
    inst(op::ISC_DISABLE);
    EXPECT_TRUE(flash->blank(Area::Main));
    ASSERT_EQ(flash->faultLog().size(), 1u);
    EXPECT_EQ(flash->faultLog()[0].rfind("row 4 refused", 0), 0u) << flash->faultLog()[0];
}

TEST_F(EmbFlashModel, RowAddressAboveRowZeroTooSoonAfterTheProgramInstructionRefusesTheRow)
{
    build(vx::VX1PS_2_ID);
    // 15.4 us is 231 clocks at 15 MHz: seven come with the instruction scan and the move.
    auto row = [&](int r, unsigned lead) {
        inst(op::ISC_ENABLE);
        inst(ef::PROGRAM);
        idle(lead);
        dr(static_cast<std::uint64_t>(r) << 6);
        idle(512);
        dr(0x5A5A5A5A);
        idle(1024);
        inst(op::ISC_DISABLE);
    };
    row(3, 216);
    EXPECT_EQ(flash->word(Area::Main, 3, 0), 0xFFFFFFFFu);
    ASSERT_EQ(flash->faultLog().size(), 1u);
    EXPECT_EQ(flash->faultLog()[0],
        "row 3 refused: address 14.9 us after the program instruction, which needs 15.4 us");
    // 224 and seven are 231 clocks, exactly 15.4 us, so reaching the limit is enough; the 223
    // clocks before gave 14.87 us.
    row(3, 224);
    EXPECT_EQ(flash->word(Area::Main, 3, 0), 0x5A5A5A5Au);
    row(0, 0);
    EXPECT_EQ(flash->word(Area::Main, 0, 0), 0x5A5A5A5Au) << "row 0 needs no wait before its address";
    EXPECT_EQ(flash->faultLog().size(), 1u);
}

TEST_F(EmbFlashModel, ReadAddressTooSoonAfterTheReadInstructionReadsNothingUntilTheReadPathIsUp)
{
    build(vx::VX1P_4B_ID);
    program(1, { 0x12345678 });
    // 560 ns is 9 clocks at 15 MHz; the instruction scan and the move give seven.
    inst(op::ISC_ENABLE);
    inst(ef::READ);
    dr(std::uint64_t { 1 } << 6);
    // Zero cannot be mistaken for flash content here: the word at this address is 0x12345678, and
    // erased words read as all ones.
    EXPECT_EQ(read52(), 0u) << "no word is read";
    ASSERT_EQ(flash->faultLog().size(), 1u);
    EXPECT_EQ(flash->faultLog()[0],
        "read refused: row address 0.5 us after the read instruction, which needs 0.6 us");
    EXPECT_EQ(flash->counters().readAddresses, 0u);

    readFrom(1);
    EXPECT_EQ(read52(), 0x12345678u);
    // Up, the read path takes the next read mode at once, on either area.
    inst(op::ISC_DISABLE);
    inst(op::ISC_ENABLE);
    inst(ef::READ);
    dr(std::uint64_t { 1 } << 6);
    EXPECT_EQ(read52(), 0x12345678u);
    inst(ef::INFO_READ);
    dr(0);
    EXPECT_EQ(read52(), 0xFFFFFFFFu);
    EXPECT_EQ(flash->faultLog().size(), 1u);

    // A program instruction takes it down again.
    program(2, { 0x0000FFFF });
    inst(op::ISC_ENABLE);
    inst(ef::READ);
    dr(std::uint64_t { 2 } << 6);
    EXPECT_EQ(read52(), 0u);
    EXPECT_EQ(flash->faultLog().size(), 2u);
}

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
    // A scan that runs straight on to Run-Test/Idle starts no erase, even with more than 150 ms of
    // clocks after it.
    idle(pulse + 8000);
    EXPECT_FALSE(flash->blank(Area::Main));
    b.send(paused);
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
    // In Shift-DR these clocks are shifted bits. The 1654496 here and the one that leaves the
    // state make 1654497, three short of the pulse or 0.2 us, hence the 110299.8 us in the log.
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
    // This is the 65th scan, since the long wait before it is no scan. The clocks that follow give
    // 9.45 ms of the 9.5 ms, and loading ISC_NOOP ends the pulse there.
    scans(1);
    idle(pulse - 800);
    inst(op::ISC_NOOP);
    EXPECT_FALSE(flash->blank(Area::Main)) << "the pulse after the 65th scan was cut short";
    inst(ef::ERASE);
    // The 40 and 64 scans of 32 bits would pass 65 if the 31-bit scan between them were merely
    // ignored. Counted from that scan there are only 64, so no pulse starts.
    scans(40);
    dr(0, 31);
    scans(64);
    idle(pulse + 800);
    EXPECT_FALSE(flash->blank(Area::Main)) << "a 31-bit scan starts the count again";
    inst(ef::ERASE);
    scans(65);
    idle(pulse + 800);
    EXPECT_TRUE(flash->blank(Area::Main));
}

TEST_F(EmbFlashModel, ReprogramOfABlankFlashLeavesTheStatusAt00019020)
{
    emu::FpgaConfig config = emu::FpgaConfig::forIdcode(vx::VX1P_4B_ID);
    // The device starts with DONE set, so that REPROGRAM can be seen to clear it: bit 13 is the
    // difference between 0x0001B020 and 0x00019020.
    config.status = emu::fpga_status::DONE_FINAL;
    build(config);
    EXPECT_EQ(status(), 0x0001B020u);
    inst(op::REPROGRAM);
    EXPECT_EQ(status(), 0x00019020u);
    EXPECT_FALSE(fpga->done());

    // The autoboot pattern in front of no design: the boot fails.
    flash->setRowBytes(Area::Main, 0, { 0x56, 0x58, 0x31, 0x50 });
    inst(op::REPROGRAM);
    EXPECT_EQ(status(), 0x00011020u);
    // setRowBytes() writes the cells directly and can set a bit again, which program() cannot:
    // 0x50 becomes 0x51. One bit off the pattern, no boot is tried, and bit 15, missing after the
    // failed boot, is back in the status.
    flash->setRowBytes(Area::Main, 0, { 0x56, 0x58, 0x31, 0x51 });
    inst(op::REPROGRAM);
    EXPECT_EQ(status(), 0x00019020u) << "any other word 0 boots nothing";
}

/// Flash bytes from row 0: a boot word, then a bitstream written out by hand: FF FF and a
/// checksum, the sync word, a control word, the IDCODE word, configuration data, the
/// USERCODE word, three fillers and the end word.
std::vector<std::uint8_t> flashDesign(std::uint32_t bootWord, std::uint32_t idcode, std::uint32_t usercode)
{
    std::vector<std::uint8_t> b;
    // Most significant byte first, so the boot word 0x56583150 lies in flash as 56 58 31 50.
    auto word = [&b](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<std::uint8_t>(v >> s));
    };
    word(bootWord);
    word(0xFFFF1234);
    word(0xA5C35A3C);
    word(0);
    word(0), word(0);
    word(0xFFFFE206), word(idcode);
    for (int i = 0; i < 600; ++i) // 2400 bytes of configuration data
        word(0xC0DE0000u + static_cast<std::uint32_t>(i));
    word(0xFFFFE20C), word(usercode);
    for (int i = 0; i < 6; ++i)
        word(0xFFFFFFFF);
    word(0xFFFFFFFF), word(0x77777777);
    return b;
}

void putRows(emu::EmbFlashPart &flash, const std::vector<std::uint8_t> &bytes)
{
    // A row is 256 bytes, 64 words of four. The 618 words of flashDesign() are 2472 bytes: rows 0
    // to 8 and 168 bytes of row 9. Its designs are equally long, so a new one covers the old
    // without an erase.
    for (std::size_t at = 0, row = 0; at < bytes.size(); at += 256, ++row) {
        const std::size_t end = std::min(bytes.size(), at + 256);
        flash.setRowBytes(Area::Main, static_cast<int>(row),
            std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(end)));
    }
}

TEST_F(EmbFlashModel, ReprogramBootsTheDesignBehindTheAutobootPattern)
{
    build(vx::VX1P_1_ID);
    putRows(*flash, flashDesign(0x56583150, 0x0900281B, 0x5EED0001));
    inst(op::READ_USER_CODE);
    EXPECT_EQ(read52(), 0u);
    inst(op::REPROGRAM);
    EXPECT_EQ(status(), 0x0001B020u) << "DONE set, no configuration error";
    inst(op::READ_USER_CODE);
    EXPECT_EQ(read52(), 0x5EED0001u);
    EXPECT_FALSE(fpga->sram().blank()) << "the configuration data is in the SRAM";
    EXPECT_EQ(fpga->sram().row(0).at(0), 1) << "row 0 starts with the first data bit, C0 = 1100 0000";
    EXPECT_EQ(fpga->configuration().configurations(), 1);

    // Another device's design is refused: no DONE, configuration error, USERCODE cleared.
    putRows(*flash, flashDesign(0x56583150, 0x0100381B, 0x5EED0002));
    // The attempt clears what the first design left before it fails, so the SRAM is blank and the
    // USERCODE no longer reads 0x5EED0001.
    inst(op::REPROGRAM);
    EXPECT_EQ(status(), 0x00011020u);
    inst(op::READ_USER_CODE);
    EXPECT_EQ(read52(), 0u);
    EXPECT_TRUE(fpga->sram().blank());

    // The read pattern (06 08 30 50 on this part) makes the flash readable, it boots nothing.
    putRows(*flash, flashDesign(0x06083050, 0x0900281B, 0x5EED0003));
    inst(op::REPROGRAM);
    EXPECT_EQ(status(), 0x00019020u);
    EXPECT_FALSE(fpga->done());
}

TEST_F(EmbFlashModel, AuthenticationCodeRowsOfTheMcuPartStayOutOfTheRecords)
{
    build(vx::VX1PS_2C_ID);
    program(507, { 0x0000C5C5 });
    program(508, { 0x12345678, 0x9ABCDEF0 });
    EXPECT_TRUE(flash->faultLog().empty()) << flash->faultLog().front();
    EXPECT_EQ(flash->word(Area::Main, 508, 1), 0x9ABCDEF0u);

    readFrom(507);
    for (int w = 0; w < 64; ++w)
        read52();
    EXPECT_EQ(read52(), 0x12345678u) << "the reader still gets its word";

    std::vector<const emu::ScanRecord *> words;
    // Keeps the data scans of 32 clocks or more, in the order sent: 0 and 1 are address and word
    // of row 507, 2 to 4 belong to row 508, 5 is the read address, 6 to 69 are the words of row
    // 507 and 70 is word 0 of row 508.
    for (const emu::ScanRecord &s : b.board->chain().scans())
        if (!s.instructionScan && s.shiftClocks >= 32)
            words.push_back(&s);
    // Row 507: address, word; row 508: address, two words; read: address, 64 + 1 words.
    ASSERT_EQ(words.size(), 2u + 3u + 1u + 65u);
    EXPECT_FALSE(words[1]->secret) << "row 507 is no AC row";
    EXPECT_FALSE(words[2]->secret) << "a row address is no secret";
    // A secret write keeps its record but loses the bits sent; for the secret read further down
    // the received bits are dropped. The count of records stays right either way.
    EXPECT_TRUE(words[3]->secret && words[3]->tdi.empty());
    EXPECT_TRUE(words[4]->secret);
    EXPECT_FALSE(words[5 + 64]->secret) << "word 63 of row 507";
    EXPECT_TRUE(words[5 + 65]->secret && words[5 + 65]->tdo.empty());
    // The cable's trace masks the data bytes that carried them.
    bool masked = false;
    for (const emu::TraceEntry &e : b.board->trace())
        masked = masked || !e.masked.empty();
    EXPECT_TRUE(masked);
}

TEST_F(EmbFlashModel, StatusFaults)
{
    emu::FpgaConfig config = emu::FpgaConfig::forIdcode(vx::VX1P_4B_ID);
    config.status = emu::fpga_status::DONE_FINAL;
    build(config);
    flash->setFaults({ true, true, false, 0 });
    // Without faults this device gives 0x0001B020; here bit 16 is missing.
    EXPECT_EQ(status(), 0x0000B020u);
    inst(op::ISC_ENABLE);
    inst(op::ISC_ERASE);
    inst(op::ERASE_DONE);
    inst(op::ISC_DISABLE);
    EXPECT_TRUE(fpga->done()) << "DONE stays set after a clear";
    // The new set replaces the old one whole: DONE can be cleared again and bit 16 returns, while
    // the third flag takes bit 12 out of the usual 0x00019020.
    flash->setFaults({ false, false, true, 0 });
    inst(op::REPROGRAM);
    EXPECT_EQ(status(), 0x00018020u);
}

} // namespace
