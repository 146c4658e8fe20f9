// Embedded-flash read-back and verify against the emulated flash: read mode, word reads,
// progress, mismatch and stop.

#include "embflash_bench.h"

using namespace progtest;
using Area = emu::EmbFlashPart::Area;

namespace {

class EmbFlashVerify : public EmbFlashBench {
protected:
    /// Fills @p rows rows from @p first with patterns and returns them as a byte list.
    std::vector<std::string> fill(int first, int rows)
    {
        std::vector<std::string> all;
        for (int r = 0; r < rows; ++r) {
            // The pattern is made from the absolute row number, so a read that starts at the wrong
            // row does not match.
            flash->setRowBytes(Area::Main, first + r, rowPattern(first + r));
            const std::vector<std::string> t = byteTexts(rowPattern(first + r));
            all.insert(all.end(), t.begin(), t.end());
        }
        return all;
    }
};

struct VerifyCase {
    const char *name;
    int from;
    // Length of the expected list. It may differ from rowsInFlash * 256, which is how the cases
    // get an incomplete row.
    std::size_t entries;
    int rowsInFlash;
    long long badEntry; ///< entry changed in the expected list, -1 for none
    bool result;
    std::uint64_t wordReads;
    std::vector<int> progress;
    std::vector<std::string> errors;
};

void PrintTo(const VerifyCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmbFlashVerifyCases : public EmbFlashVerify, public ::testing::WithParamInterface<VerifyCase> { };

TEST_P(EmbFlashVerifyCases, ReadsTheWordsTheRowsImplyAndReports)
{
    const VerifyCase &c = GetParam();
    build(vx::VX1PS_2_ID);
    std::vector<std::string> buf = fill(c.from, c.rowsInFlash);
    // Cuts the list or pads it with the erased value: 255 drops the last byte of the row, and 300
    // adds 44 entries of FF.
    buf.resize(c.entries, "FF");
    // The new value must differ from the old one, so an entry that is already "00" becomes "01".
    if (c.badEntry >= 0)
        buf[static_cast<std::size_t>(c.badEntry)]
            = buf[static_cast<std::size_t>(c.badEntry)] == "00" ? "01" : "00";
    open();
    board->chain().clearRecords();
    EXPECT_EQ(dev.jtag_ef_verify(buf, false, c.from), c.result);
    EXPECT_EQ(dev.ef_verified, c.result);
    EXPECT_EQ(flash->counters().wordReads, c.wordReads);
    EXPECT_EQ(flash->counters().readAddresses, 1u) << "one row address, however many rows";
    EXPECT_EQ(flash->counters().lastRow, c.from);
    std::vector<int> values;
    for (const auto &p : progressOf(EMBFlash_Program::kVerifying))
        values.push_back(p.second);
    EXPECT_EQ(values, c.progress);
    EXPECT_EQ(errors(), c.errors);
    EXPECT_EQ(messages.size(), c.errors.size());
    // The four instructions appear once however many rows are read, and a mismatch also runs the
    // closing pair 0x3A and 0x02.
    EXPECT_EQ(instructions(), (std::vector<std::uint32_t> { 0x15, 0x73, 0x3A, 0x02 }));
    EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
}

// The row in the message counts from the start of the list: entry 2 * 256 + 17 lies in row 2, not
// 506. Reading stops after the row that differs, hence 3 * 64 words. The progress is an opening 0,
// one value for each row that matched (0 and 50 for two rows from zero) and a closing 100. With
// 255 entries there is no whole row, so nothing is read and the result is true.
INSTANTIATE_TEST_SUITE_P(Buffers, EmbFlashVerifyCases,
    ::testing::Values(VerifyCase { "ThirdOfFourRowsFrom504", 504, 1024, 4, 2 * 256 + 17, false, 3 * 64,
                          { 0, 0, 0, 100 }, { "Verify Failed at 2" } },
        VerifyCase { "FourRowsFrom504Match", 504, 1024, 4, -1, true, 4 * 64, { 0, 0, 0, 0, 0, 100 }, {} },
        VerifyCase {
            "WordTenOfTheFirstRow", 0, 512, 2, 10 * 4 + 3, false, 64, { 0, 100 }, { "Verify Failed at 0" } },
        VerifyCase { "TwoRowsFromZero", 0, 512, 2, -1, true, 128, { 0, 0, 50, 100 }, {} },
        VerifyCase { "LessThanARow", 0, 255, 1, -1, true, 0, { 0, 100 }, {} },
        VerifyCase { "TailAfterTheLastWholeRowIgnored", 0, 300, 1, 299, true, 64, { 0, 0, 100 }, {} }),
    [](const ::testing::TestParamInfo<VerifyCase> &i) { return std::string(i.param.name); });

TEST_F(EmbFlashVerify, StopRequestWaitingEndsItFalseWithoutMessageOrWordRead)
{
    build(vx::VX1P_4B_ID);
    const std::vector<std::string> buf = fill(0, 3);
    open();
    // The request waits before the call, so it is seen before the first word is read. The opening
    // 0 and the closing 100 are still reported.
    vx::QuitQueue().put(vx::STOP_REQUEST);
    EXPECT_FALSE(dev.jtag_ef_verify(buf));
    EXPECT_EQ(flash->counters().wordReads, 0u);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(progress,
        (std::vector<std::pair<std::string, int>> { { "Verifying...", 0 }, { "Verifying...", 100 } }));
    EXPECT_FALSE(fpga->iscEnabled()) << "read mode is left";
}

TEST_F(EmbFlashVerify, StopRequestBetweenRowsEndsAfterTheRowsRead)
{
    build(vx::VX1P_4B_ID);
    const std::vector<std::string> buf = fill(0, 3);
    open();
    int seen = 0;
    QObject::connect(&dev, &Base_JTAG_Mode::progressChanged, [&seen](const QString &, int) {
        // The first signal is the opening 0 and the second follows row 0. The request is therefore
        // seen before row 1, which leaves 64 word reads.
        if (++seen == 2)
            vx::QuitQueue().put(vx::STOP_REQUEST);
    });
    EXPECT_FALSE(dev.jtag_ef_verify(buf));
    EXPECT_EQ(flash->counters().wordReads, 64u);
    EXPECT_TRUE(messages.empty());
}

TEST_F(EmbFlashVerify, AnotherItemInTheStopQueueDoesNotStopIt)
{
    build(vx::VX1P_4B_ID);
    const std::vector<std::string> buf = fill(0, 2);
    open();
    vx::QuitQueue().put("something else");
    EXPECT_TRUE(dev.jtag_ef_verify(buf));
    EXPECT_EQ(flash->counters().wordReads, 128u);
}

TEST_F(EmbFlashVerify, ReadReturnsRowsFromZeroAndComparesOnlyWithItsPlaceholder)
{
    build(vx::VX1P_4B_ID);
    const std::vector<std::string> expected = fill(0, 2);
    open();
    board->chain().clearRecords();
    // The name passed as IDCODE does not change what is read.
    EXPECT_EQ(dev.jtag_ef_read(2, "ANYTHING"), expected);
    EXPECT_FALSE(dev.ef_verified);
    EXPECT_EQ(flash->counters().lastRow, 0);
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(messages.empty());

    flash->setRowBytes(Area::Main, 0, std::vector<std::uint8_t>(256, 0xA5));
    // A row filled with A5 equals the value that the read compares with, so a flag set beforehand
    // survives. Other data leaves it false, so ef_verified says nothing about the flash after a
    // plain read.
    dev.ef_verified = true;
    EXPECT_EQ(dev.jtag_ef_read(1, vx::VX1P_4B_ID), std::vector<std::string>(256, "A5"));
    EXPECT_TRUE(dev.ef_verified);
    EXPECT_TRUE(dev.jtag_ef_read(0, vx::VX1P_4B_ID).empty());
}

TEST_F(EmbFlashVerify, WordReadsGoOnAcrossRowsInReadMode)
{
    build(vx::VX1P_4B_ID);
    std::vector<std::uint8_t> r9 = rowPattern(9);
    r9[252] = 0x12, r9[253] = 0x34, r9[254] = 0x56, r9[255] = 0x78;
    flash->setRowBytes(Area::Main, 9, r9);
    flash->setRowBytes(Area::Main, 10, rowPattern(10));
    open();
    dev.writeInst("15");
    dev.writeInst("73");
    dev.loop_in_RTI(560);
    dev.jtag_ef_prog_write_one_X_address(9);
    dev.flushSendBuffer();
    dev.ef_verified = true;
    const std::vector<std::string> row = dev.jtag_ef_read_one_X(std::vector<std::string>(252, "00"));
    EXPECT_EQ(row.size(), 252u);
    EXPECT_FALSE(dev.ef_verified);
    dev.ef_verified = true;
    EXPECT_EQ(dev.jtag_ef_read_one_Y({ "12", "34", "56", "78" }),
        (std::vector<std::string> { "12", "34", "56", "78" }));
    EXPECT_TRUE(dev.ef_verified);
    const std::vector<std::string> row10 = byteTexts(rowPattern(10));
    EXPECT_EQ(dev.jtag_ef_read_one_Y({ "00", "00", "00", "00" }),
        std::vector<std::string>(row10.begin(), row10.begin() + 4))
        << "word 0 of the next row follows word 63";
    EXPECT_FALSE(dev.ef_verified);
    EXPECT_EQ(flash->counters().readAddresses, 1u);
}

TEST_F(EmbFlashVerify, ReadModeWithoutItsWaitIsRefusedAndReadsNothing)
{
    build(vx::VX1P_4B_ID);
    const std::vector<std::string> data = fill(3, 1);
    open();
    // The read-mode entry with its wait before the row address cut to none.
    dev.writeInst("15");
    dev.writeInst("73");
    dev.jtag_ef_prog_write_one_X_address(3);
    dev.flushSendBuffer();
    dev.ef_verified = true;
    EXPECT_EQ(dev.jtag_ef_read_one_X(data), std::vector<std::string>(256, "00"));
    EXPECT_FALSE(dev.ef_verified);
    dev.writeInst("3A");
    ASSERT_EQ(flash->faultLog().size(), 1u);
    EXPECT_EQ(flash->faultLog().front().rfind("read refused", 0), 0u) << flash->faultLog().front();

    EXPECT_TRUE(dev.jtag_ef_verify(data, false, 3)) << "with its wait";
    EXPECT_EQ(flash->faultLog().size(), 1u);
}

} // namespace
