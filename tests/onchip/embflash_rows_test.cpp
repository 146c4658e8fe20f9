// Embedded-flash row writes against the emulated flash: scans, waits of each flash kind,
// prefix devices, and the rows the model refuses when a wait is cut short.

#include "embflash_bench.h"

#include "base/errors.h"

using namespace progtest;
using Area = emu::EmbFlashPart::Area;

namespace {

class EmbFlashRows : public EmbFlashBench {
protected:
    /// TCK clocks of run_test(ns) and loop_in_RTI(ns) at the cable's period (below 65535 bytes).
    long long runTestClocks(double ns) const
    {
        // The quotient is cut to whole bytes and one byte is added, so the wait is longer than
        // asked even on an exact multiple. A quotient of 195 gives 195 / 8 = 24, then 8 * (24 + 1)
        // = 200 clocks.
        return 8 * (static_cast<long long>(ns / dev.period_tck) / 8 + 1);
    }
    // Here the quotient itself counts bytes, so the stay is about eight times the time asked: 195
    // gives 8 * 196 = 1568 clocks. EmbFlashShortWaits divides by 8 for this reason when it cuts
    // the address wait.
    long long loopClocks(double ns) const { return 8 * (static_cast<long long>(ns / dev.period_tck) + 1); }
};

class EmbFlashRowsPerKind : public EmbFlashRows, public ::testing::WithParamInterface<FlashKindCase> { };

TEST_P(EmbFlashRowsPerKind, RowsWrittenReadBackEqualTheDataOneUsbWriteEach)
{
    build(GetParam().idcode);
    open();
    const std::vector<std::string> row0 = byteTexts(rowPattern(1));
    const std::vector<std::string> row1 = byteTexts(rowPattern(2));
    dev.jtag_ef_prog_one_X(row0, 0);
    // The count of one means that the instructions, the address and the 64 words of a row leave
    // together. A flush added in the middle of a row would break it.
    EXPECT_EQ(writes().size(), 1u);
    // Moves the start of what writes() returns, so the next count covers row 1 alone.
    mark();
    dev.jtag_ef_prog_one_X(row1, 1);
    EXPECT_EQ(writes().size(), 1u);
    EXPECT_TRUE(flash->faultLog().empty()) << flash->faultLog().front();
    EXPECT_EQ(flash->rowBytes(Area::Main, 0), rowPattern(1));
    EXPECT_EQ(flash->rowBytes(Area::Main, 1), rowPattern(2));

    // jtag_ef_read returns one flat list from row 0 on, so the expected value is row 0 followed
    // directly by row 1.
    std::vector<std::string> both = row0;
    both.insert(both.end(), row1.begin(), row1.end());
    EXPECT_EQ(dev.jtag_ef_read(2, GetParam().idcode), both);
    EXPECT_TRUE(dev.jtag_ef_verify(both));
    EXPECT_TRUE(messages.empty());

    board->chain().clearRecords();
    dev.jtag_ef_prog_one_X(row1, 5);
    // The address counts 32-bit words and a row of 256 bytes holds 64 of them, so row 5 starts at
    // 5 * 64 = 320.
    EXPECT_EQ(tdiValue(drScans().front()), 320u) << "the row address of row 5";
    EXPECT_EQ(flash->rowBytes(Area::Main, 5), rowPattern(2));
}

TEST_P(EmbFlashRowsPerKind, TwoPrefixDevicesGive34BitScansThatHitTheRightRow)
{
    // The numbers are the instruction register lengths of the two other devices. The strings given
    // to open() must have the same lengths, and their ones are the JTAG BYPASS instruction.
    build(GetParam().idcode, { 4, 6 });
    open({ "1111", "111111" });
    board->chain().clearRecords();
    const std::vector<std::string> data = byteTexts(rowPattern(7));
    dev.jtag_ef_prog_one_X(data, 7);
    const std::vector<emu::ScanRecord> scans = drScans();
    // One address scan and 64 word scans.
    ASSERT_EQ(scans.size(), 65u);
    for (const emu::ScanRecord &s : scans) {
        // 32 bits for the flash and one bypass bit for each of the two prefix devices. The
        // assertion stops the test before tdi[32] and tdi[33] are read from a shorter scan.
        ASSERT_EQ(s.shiftClocks, 34u);
        EXPECT_EQ(s.tdi[32] + s.tdi[33], 0) << "two zeros for the bypass registers";
    }
    // The address is compared without the two extra bits being counted in: 7 * 64 = 448, the same
    // value as on a chain without prefix devices.
    EXPECT_EQ(tdiValue(scans[0]), 7u * 64);
    EXPECT_EQ(flash->counters().lastRow, 7);
    EXPECT_EQ(flash->rowBytes(Area::Main, 7), rowPattern(7));
    EXPECT_TRUE(dev.jtag_ef_verify(data, false, 7));
}

// Each entry of flashKinds() becomes one test named after its kind, so the names there have to be
// unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(Kinds, EmbFlashRowsPerKind, ::testing::ValuesIn(flashKinds()),
    [](const ::testing::TestParamInfo<FlashKindCase> &i) { return std::string(i.param.name); });

/// The Run-Test/Idle stays of one row: two instruction scans, the address, 64 words.
struct WaitCase {
    const char *name;
    // Empty means that the device has no flash kind set, which is a case apart from a kind the
    // program does not know ("Other").
    std::optional<std::string> eflash;
    // Differs in the two ZOVAV cases only, where it lengthens the wait after the row from 2.4 ms
    // to 9.3 ms.
    bool pageErase;
    double word; ///< run_test after each word (0: none)
    double row; ///< run_test after the last word (0: none)
};

// GoogleTest finds this by the namespace of the type and prints the name in failures instead of
// the raw bytes of the struct.
void PrintTo(const WaitCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmbFlashWaits : public EmbFlashRows, public ::testing::WithParamInterface<WaitCase> { };

TEST_P(EmbFlashWaits, EachKindClocksItsOwnWaitsInRunTestIdle)
{
    const WaitCase &c = GetParam();
    build(vx::VX1P_4B_ID);
    // The cases share one IDCODE and differ only in these two fields, so a difference in the waits
    // has to come from them.
    dev.eflash = c.eflash;
    dev.ef_need_page_erase = c.pageErase;
    open();
    // Row 0 and a later row take different paths: only the later one waits between the second
    // instruction and the address.
    for (long long row : { 0, 3 }) {
        SCOPED_TRACE(row);
        board->chain().clearRecords();
        dev.jtag_ef_prog_one_X(byteTexts(rowPattern(3)), row);
        // Six clocks settle each instruction; 4B0301 leaves two after each word.
        std::vector<std::uint64_t> expected { 6, 6 };
        // The TAP does not leave Run-Test/Idle between the settling clocks and this wait, so both
        // form one stay. The clocks are added to the last entry instead of becoming a new one.
        if (row > 0)
            expected.back() += static_cast<std::uint64_t>(loopClocks(EMBFlash_Program::kAddressWaitNs));
        expected.push_back(static_cast<std::uint64_t>(loopClocks(EMBFlash_Program::kAddressWaitNs)));
        // The two clocks that follow a word and its run_test also form one stay. Without a word
        // wait just 2 remains, as for ZOVAV, None and Other.
        const long long word = 2 + (c.word > 0 ? runTestClocks(c.word) : 0);
        // The first 63 words have equal stays. The last one is pushed separately because the row
        // wait joins it, which makes 2 + 1 + 64 = 67 entries in total.
        for (int k = 0; k < 63; ++k)
            expected.push_back(static_cast<std::uint64_t>(word));
        expected.push_back(static_cast<std::uint64_t>(word + (c.row > 0 ? runTestClocks(c.row) : 0)));
        EXPECT_EQ(board->chain().idleRuns(), expected);
    }
}

// The waits are in nanoseconds. "None" and "Other" expect the same clocks: a kind the program does
// not know gets neither a word wait nor a row wait.
INSTANTIATE_TEST_SUITE_P(Kinds, EmbFlashWaits,
    ::testing::Values(WaitCase { "TSMC", vx::EFlash::TSMC, false, 13000, 6000 },
        WaitCase { "SMIC", vx::EFlash::SMIC, false, 30000, 0 },
        WaitCase { "ZOVAV", vx::EFlash::ZOVAV, false, 0, 2400000 },
        WaitCase { "ZOVAVPageErase", vx::EFlash::ZOVAV, true, 0, 9300000 },
        WaitCase { "None", std::nullopt, false, 0, 0 },
        WaitCase { "Other", std::string("OTHER"), false, 0, 0 }),
    [](const ::testing::TestParamInfo<WaitCase> &i) { return std::string(i.param.name); });

TEST_F(EmbFlashRows, RowFiveAddressIs320AndRowZeroHasNoWaitBeforeIt)
{
    build(vx::VX1P_4B_ID);
    open();
    board->chain().clearRecords();
    dev.jtag_ef_prog_one_X(byteTexts(rowPattern(5)), 5);
    const emu::ScanRecord address = drScans().front();
    EXPECT_EQ(address.shiftClocks, 32u);
    EXPECT_EQ(tdiValue(address), 320u);
    // Bits leave least significant first. 320 is 256 + 64, so in the first nine bits only
    // positions 6 and 8 are set.
    EXPECT_EQ(std::vector<std::uint8_t>(address.tdi.begin(), address.tdi.begin() + 9),
        (std::vector<std::uint8_t> { 0, 0, 0, 0, 0, 0, 1, 0, 1 }));
    EXPECT_EQ(flash->counters().lastRow, 5);
    // Entry 1 is the stay after the second instruction: six settling clocks plus the wait. The
    // 15400 is written out here, while EmbFlashWaits follows kAddressWaitNs, so the two tests
    // together pin the value of the constant.
    EXPECT_EQ(board->chain().idleRuns()[1], 6 + static_cast<std::uint64_t>(loopClocks(15400)));

    board->chain().clearRecords();
    dev.jtag_ef_prog_one_X(byteTexts(rowPattern(0)), 0);
    EXPECT_EQ(tdiValue(drScans().front()), 0u);
    EXPECT_EQ(board->chain().idleRuns()[1], 6u) << "no wait between the instruction and row 0";
    EXPECT_EQ(flash->rowBytes(Area::Main, 0), rowPattern(0));
}

TEST_F(EmbFlashRows, WordBytesGoLeastSignificantFirstAndReadBackInRowOrder)
{
    build(vx::VX1P_4B_ID);
    open();
    board->chain().clearRecords();
    // Letter case does not matter on the way in.
    dev.jtag_ef_prog_one_X({ "12", "34", "56", "78", "ab", "cd", "ef", "01" }, 2);
    const std::vector<emu::ScanRecord> scans = drScans();
    // Eight bytes are two words, so the row is one address scan and two word scans. A row may thus
    // be written in part.
    ASSERT_EQ(scans.size(), 3u);
    // The first text of a group of four is the most significant byte of the word, although it is
    // shifted last.
    EXPECT_EQ(tdiValue(scans[1]), 0x12345678u);
    // The scan starts with bit 0 of the fourth byte and ends with bit 7 of the first.
    EXPECT_EQ(scans[1].tdi.front(), 0x78 & 1);
    EXPECT_EQ(scans[1].tdi.back(), 0x12 >> 7);
    EXPECT_EQ(flash->word(Area::Main, 2, 0), 0x12345678u);
    EXPECT_EQ(flash->word(Area::Main, 2, 1), 0xABCDEF01u);
    // Word 2 was not sent and keeps its erased value.
    EXPECT_EQ(flash->word(Area::Main, 2, 2), 0xFFFFFFFFu);

    // Verify compares whole rows of 256 bytes, so the 248 bytes that were not written have to be
    // expected as FF.
    std::vector<std::string> expected(256, "FF");
    const std::vector<std::string> head { "12", "34", "56", "78", "ab", "CD", "ef", "01" };
    std::copy(head.begin(), head.end(), expected.begin());
    EXPECT_TRUE(dev.jtag_ef_verify(expected, false, 2)) << "the compare ignores letter case";
    // Row 0 is written because jtag_ef_read starts there and takes no row argument. Row 2 lies
    // outside the single row read.
    dev.jtag_ef_prog_one_X(byteTexts(rowPattern(0)), 0);
    const std::vector<std::string> r = dev.jtag_ef_read(1, vx::VX1P_4B_ID);
    EXPECT_EQ(r, byteTexts(rowPattern(0)));
}

TEST_F(EmbFlashRows, ScansAreTheBytesTheShiftEngineMakesWithAndWithoutPrefixDevices)
{
    for (int prefix : { 0, 3 }) {
        SCOPED_TRACE(prefix);
        // Each pass needs a board of its own, since build() adds devices to the chain and the
        // prefix devices of one pass would change the scans of the other.
        board = std::make_shared<emu::Board>(clock);
        build(vx::VX1P_4B_ID, std::vector<int>(static_cast<std::size_t>(prefix), 5));
        open(std::vector<std::string>(static_cast<std::size_t>(prefix), "11111"));
        for (const std::vector<std::string> &word : std::vector<std::vector<std::string>> {
                 { "12", "34", "56", "78" }, { "80", "00", "00", "01" }, { "ff", "00", "A5", "5a" } }) {
            // After this exactly two USB writes follow: the one from jtag_ef_prog_one_Y and the
            // one put together by hand below. The test passes when their bytes are equal.
            mark();
            dev.jtag_ef_prog_one_Y(word);
            dev.flushSendBuffer();
            // Three TMS clocks with the bits 1, 0, 0 lead from Run-Test/Idle through Select-DR and
            // Capture-DR to Shift-DR.
            dev.sendDataByteBuffer.push_back("4B0201");
            // The bytes are turned round because the shift engine sends the low byte first: 12 34
            // 56 78 goes out as 78563412.
            const std::string lsbFirst = word[3] + word[2] + word[1] + word[0];
            if (prefix == 0) {
                dev.write(std::string(), false, true, lsbFirst, false, false);
            } else {
                // The word may not leave Shift-DR yet, so the exit flag moves to the write of the
                // zeros, one for each bypass register. With the exit on the word, those bits would
                // not be shifted.
                dev.write(std::string(), false, false, lsbFirst, false, false);
                dev.write(std::string(3, '0'), false, true, std::string(), false, false);
            }
            // Four TMS clocks with the bits 1, 0, 0, 0 go from Exit1-DR to Update-DR, then to
            // Run-Test/Idle, and stay there for two more. These are the two clocks that
            // EmbFlashWaits counts after each word.
            dev.sendDataByteBuffer.push_back("4B0301");
            dev.flushSendBuffer();
            const std::vector<std::string> w = writes();
            ASSERT_EQ(w.size(), 2u);
            EXPECT_EQ(w[0], w[1]);
        }
        dev.closeDevice();
    }
}

TEST_F(EmbFlashRows, FourBytesProgramWordZeroOnlyAsTheAndOfOldAndNew)
{
    build(vx::VX1P_4B_ID);
    std::vector<std::uint8_t> old = rowPattern(9);
    // Programming can only clear bits. These old bytes have a one wherever the new ones do, for
    // example F6 & 56 = 56, so the first write gives exactly the new data.
    old[0] = 0xF6, old[1] = 0xF8, old[2] = 0x3F, old[3] = 0x5F;
    flash->setRowBytes(Area::Main, 0, old);
    open();
    board->chain().clearRecords();
    dev.jtag_ef_prog_one_X({ "56", "58", "31", "50" }, 0);
    // One address scan and one word scan.
    EXPECT_EQ(drScans().size(), 2u);
    // A single word is also the last one, so its stay holds the word wait and the row wait
    // together.
    EXPECT_EQ(board->chain().idleRuns().back(),
        static_cast<std::uint64_t>(2 + runTestClocks(13000) + runTestClocks(6000)));
    std::vector<std::uint8_t> expected = old;
    expected[0] = 0x56, expected[1] = 0x58, expected[2] = 0x31, expected[3] = 0x50;
    EXPECT_EQ(flash->rowBytes(Area::Main, 0), expected);

    // Over data that has other bits clear, the cell keeps the AND of both.
    dev.jtag_ef_prog_one_X({ "0F", "F0", "FF", "00" }, 0);
    // Byte by byte: 56 & 0F = 06, 58 & F0 = 50, 31 & FF = 31 and 50 & 00 = 00.
    EXPECT_EQ(flash->word(Area::Main, 0, 0), 0x06503100u);
}

TEST_F(EmbFlashRows, InformationAreaIsWrittenUnder70AndReadUnder76)
{
    build(vx::VX1P_4B_ID);
    open();
    board->chain().clearRecords();
    const std::vector<std::string> data = byteTexts(rowPattern(4));
    dev.jtag_ef_prog_one_X(data, 2, true);
    // The main array is written under 0x71, as the row() helper of EmbFlashShortWaits does. Only
    // the last instruction chooses the area; the address scan is the same for both.
    EXPECT_EQ(instructions(), (std::vector<std::uint32_t> { 0x15, 0x70 }));
    EXPECT_EQ(flash->rowBytes(Area::Info, 2), rowPattern(4));
    EXPECT_TRUE(flash->blank(Area::Main));
    EXPECT_TRUE(dev.jtag_ef_verify(data, true, 2));
    EXPECT_EQ(loads(0x76), 1);
    EXPECT_FALSE(dev.jtag_ef_verify(data, false, 2)) << "the main array stays erased";
}

/// A row built from the program's own steps with one wait replaced.
struct ShortWaitCase {
    const char *name;
    std::string idcode;
    double address; ///< loop_in_RTI after the address (and before it)
    double word; ///< run_test after each word
    double row; ///< run_test after the last word
    std::string shortened; ///< which is cut: "lead" (before the address), "address", "word", "row"
};

void PrintTo(const ShortWaitCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmbFlashShortWaits : public EmbFlashRows, public ::testing::WithParamInterface<ShortWaitCase> {
protected:
    void row(
        const std::vector<std::string> &data, long long address, double lead, double a, double w, double r)
    {
        dev.writeInst("15", false);
        dev.writeInst("71", false);
        dev.loop_in_RTI(lead);
        dev.jtag_ef_prog_write_one_X_address(address);
        dev.loop_in_RTI(a);
        for (std::size_t at = 0; at < data.size(); at += 4) {
            dev.jtag_ef_prog_one_Y({ data[at], data[at + 1], data[at + 2], data[at + 3] });
            if (w > 0)
                dev.run_test(w);
        }
        if (r > 0)
            dev.run_test(r);
        dev.flushSendBuffer();
        dev.writeInst("3A");
    }
};

TEST_P(EmbFlashShortWaits, TheModelRefusesTheRow)
{
    const ShortWaitCase &c = GetParam();
    build(c.idcode);
    open();
    const std::vector<std::string> data = byteTexts(rowPattern(6));
    row(data, 1, c.address, c.address, c.word, c.row);
    ASSERT_TRUE(flash->faultLog().empty()) << flash->faultLog().front();
    EXPECT_EQ(flash->rowBytes(Area::Main, 1), rowPattern(6)) << "the full waits program the row";

    const double cut = 0.8;
    row(data, 2, c.address * (c.shortened == "lead" ? cut / 8 : 1),
        c.address * (c.shortened == "address" ? cut / 8 : 1), c.word * (c.shortened == "word" ? cut : 1),
        c.row * (c.shortened == "row" ? cut : 1));
    EXPECT_EQ(flash->rowBytes(Area::Main, 2), std::vector<std::uint8_t>(256, 0xFF))
        << "no word of the row reached the cells";
    ASSERT_FALSE(flash->faultLog().empty());
    EXPECT_NE(flash->faultLog().front().find("row 2"), std::string::npos) << flash->faultLog().front();
    EXPECT_FALSE(dev.jtag_ef_verify(data, false, 2));
}

INSTANTIATE_TEST_SUITE_P(Waits, EmbFlashShortWaits,
    ::testing::Values(ShortWaitCase { "TsmcWord", vx::VX1P_4B_ID, 15400, 13000, 6000, "word" },
        ShortWaitCase { "TsmcRow", vx::VX1P_4B_ID, 15400, 13000, 6000, "row" },
        ShortWaitCase { "TsmcAddress", vx::VX1P_4B_ID, 15400, 13000, 6000, "address" },
        ShortWaitCase { "TsmcBeforeTheAddress", vx::VX1P_4B_ID, 15400, 13000, 6000, "lead" },
        ShortWaitCase { "ZovavBeforeTheAddress", vx::VX1P_1_ID, 15400, 0, 2400000, "lead" },
        ShortWaitCase { "SmicWord", vx::VX1PS_2_ID, 15400, 30000, 0, "word" },
        ShortWaitCase { "ZovavRow", vx::VX1P_1_ID, 15400, 0, 2400000, "row" }),
    [](const ::testing::TestParamInfo<ShortWaitCase> &i) { return std::string(i.param.name); });

TEST_F(EmbFlashRows, TckFasterThanTheProgramBelievesHalvesEveryWait)
{
    for (const FlashKindCase &k : flashKinds()) {
        SCOPED_TRACE(k.name);
        board = std::make_shared<emu::Board>(clock);
        build(k.idcode);
        open();
        // Divisor 0: 30 MHz, while the program counts its waits at 15 MHz.
        dev.sendDataByteBuffer.push_back("860000");
        // The divisor has to reach the cable before the row is queued. The clock counts stay the
        // same but last half as long: 200 clocks are 13.3 us at 15 MHz and 6.7 us at 30 MHz, less
        // than the 13 us a TSMC word needs.
        dev.flushSendBuffer();
        dev.jtag_ef_prog_one_X(byteTexts(rowPattern(1)), 1);
        dev.writeInst("3A");
        EXPECT_TRUE(flash->blank(Area::Main));
        EXPECT_FALSE(flash->faultLog().empty());
        dev.closeDevice();
    }
}

struct BadRowCase {
    const char *name;
    long long row;
    std::vector<std::string> data;
};

void PrintTo(const BadRowCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmbFlashBadRows : public EmbFlashRows, public ::testing::WithParamInterface<BadRowCase> { };

TEST_P(EmbFlashBadRows, RefusedBeforeAnythingIsQueued)
{
    build(vx::VX1P_4B_ID);
    open();
    EXPECT_THROW(dev.jtag_ef_prog_one_X(GetParam().data, GetParam().row), vx::ValueError);
    // Both checks are needed: nothing may wait in the buffer for a later flush, and nothing may
    // have gone to the cable. The arguments must therefore be checked before the first instruction
    // is queued.
    EXPECT_TRUE(dev.sendDataByteBuffer.empty());
    EXPECT_TRUE(since().empty());
}

// Row 2^26 times 64 is 2^32, the first address that no longer fits 32 bits. Data must come in
// groups of four bytes, each written as two hex digits.
INSTANTIATE_TEST_SUITE_P(Arguments, EmbFlashBadRows,
    ::testing::Values(BadRowCase { "Row2To26", 1LL << 26, { "00", "00", "00", "00" } },
        BadRowCase { "NegativeRow", -1, { "00", "00", "00", "00" } },
        BadRowCase { "FiveBytes", 0, { "00", "00", "00", "00", "00" } },
        BadRowCase { "NotHex", 3, { "00", "G0", "00", "00" } },
        BadRowCase { "OneDigit", 3, { "00", "0", "00", "00" } }),
    [](const ::testing::TestParamInfo<BadRowCase> &i) { return std::string(i.param.name); });

TEST_F(EmbFlashRows, HighestRowFitsTheScanAndSingleScansCheckTheirArguments)
{
    build(vx::VX1P_4B_ID);
    open();
    dev.jtag_ef_prog_write_one_X_address((1LL << 26) - 1);
    dev.flushSendBuffer();
    // 0xFFFFFFC0 least significant byte first, its last bit with the exit, then Update-DR.
    EXPECT_EQ(
        writes(), (std::vector<std::string> { "4B 02 01 19 02 00 C0 FF FF 1B 06 FF 4B 00 81 4B 01 01" }));
    // From here on the buffer and since() show only what the refused calls leave behind, which
    // must be nothing.
    mark();
    EXPECT_THROW(dev.jtag_ef_prog_one_Y({ "00", "00", "00" }), vx::ValueError);
    // The row is checked even when the list is empty and there would be nothing to compare.
    EXPECT_THROW(dev.jtag_ef_verify({}, false, -1), vx::ValueError);
    EXPECT_TRUE(dev.sendDataByteBuffer.empty());
    EXPECT_TRUE(since().empty());
}

} // namespace
