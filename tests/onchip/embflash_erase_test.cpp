// Embedded-flash erase against the emulated flash: the form, retries and test of success of
// each flash kind, and the faults that make an attempt fail.

#include "embflash_bench.h"

using namespace progtest;
using Area = emu::EmbFlashPart::Area;
using Progress = std::vector<std::pair<std::string, int>>;

namespace {

// The tests compare the progress reports with these texts as a whole, so they must match the
// program's wording to the character.
const std::string kErasing = "Erasing embFlash ...";
const std::string kRetry = "Retry to Erase embFlash ...";

// Adds to the bench a flash image to erase, the faults to inject and two ways to look at the log.
// A test that checks for erased cells should call fillDesign() first, as a blank flash would pass
// without an erase.
class EmbFlashErase : public EmbFlashBench {
protected:
    /// An image in the flash: rows 0 to 2 (row 0 starting with the autoboot pattern) and an
    /// information row.
    void fillDesign(Area area = Area::Main)
    {
        for (int r = 0; r < 3; ++r) {
            std::vector<std::uint8_t> bytes = rowPattern(r);
            if (r == 0)
                bytes[0] = 0x56, bytes[1] = 0x58, bytes[2] = 0x31, bytes[3] = 0x50;
            flash->setRowBytes(area, r, bytes);
        }
        // The information row is written with the main array only, so filling the second flash
        // leaves the information area as it was.
        if (area == Area::Main)
            flash->setRowBytes(Area::Info, 1, rowPattern(8));
    }
    // In the order used below: DONE stuck, POR low, VLD low, and the number of erases that do not
    // take, with -1 for all of them.
    void faults(const emu::EmbFlashFaults &f) { flash->setFaults(f); }
    /// DR scans shifted while @p instruction was current in the FPGA.
    std::vector<emu::ScanRecord> scansUnder(std::uint32_t instruction) const
    {
        std::vector<emu::ScanRecord> out;
        // Relies on the FPGA being the last device of the chain, where build() puts it.
        for (const emu::ScanRecord &s : drScans())
            if (s.instructions.back() == instruction)
                out.push_back(s);
        return out;
    }
    /// Whether @p run stands in the instruction log as consecutive loads.
    bool loadedInARow(const std::vector<std::uint32_t> &run) const
    {
        const std::vector<std::uint32_t> all = instructions();
        // The run must appear without other loads in between; an empty run would always be found.
        return std::search(all.begin(), all.end(), run.begin(), run.end()) != all.end();
    }
};

TEST_F(EmbFlashErase, DeviceWithoutEmbeddedFlashFailsFiveTimesWithoutCableTraffic)
{
    // One is the id of a device without embedded flash, the other a made-up id. Both must fail
    // alike.
    for (const std::string &id : { vx::VX2H_55_ID, std::string("12345678") }) {
        SCOPED_TRACE(id);
        board = std::make_shared<emu::Board>(clock);
        board->addFpga();
        open();
        progress.clear();
        EXPECT_FALSE(dev.ef_erase(id));
        Progress expected { { kErasing, 0 }, { kErasing, 100 } };
        // The first attempt reports 0 and 100, the four further ones a retry at 0 and an end at
        // 100, ten reports in all.
        for (int i = 0; i < 4; ++i)
            expected.insert(expected.end(), { { kRetry, 0 }, { kErasing, 100 } });
        EXPECT_EQ(progress, expected);
        EXPECT_TRUE(since().empty());
        EXPECT_TRUE(messages.empty());
        dev.closeDevice();
    }
}

TEST_F(EmbFlashErase, TsmcWithDoneStuckClearsTwicePerAttemptAndNeverPulses)
{
    emu::FpgaConfig config = emu::FpgaConfig::forIdcode(vx::VX1P_4B_ID);
    // The FPGA starts with DONE set, and the fault keeps it set through the configuration clears.
    config.status = emu::fpga_status::DONE_FINAL;
    build(config);
    faults({ true, false, false, 0 });
    open();
    board->chain().clearRecords();
    EXPECT_FALSE(dev.ef_erase(vx::VX1P_4B_ID));
    EXPECT_EQ(loads(0x05), 10) << "two configuration clears in each of five attempts";
    EXPECT_EQ(loads(0x75), 0);
    EXPECT_EQ(loads(0x3C), 0);
    // An attempt that stops at the DONE check reports no 100, so only the start and four retries
    // appear.
    EXPECT_EQ(
        progress, (Progress { { kErasing, 0 }, { kRetry, 0 }, { kRetry, 0 }, { kRetry, 0 }, { kRetry, 0 } }));
    EXPECT_TRUE(messages.empty());
}

TEST_F(EmbFlashErase, TsmcClearsTheConfigurationOnceWhenThatTakesDoneDown)
{
    emu::FpgaConfig config = emu::FpgaConfig::forIdcode(vx::VX1P_4B_ID);
    config.status = emu::fpga_status::DONE_FINAL;
    build(config);
    open();
    board->chain().clearRecords();
    EXPECT_TRUE(dev.ef_erase(vx::VX1P_4B_ID));
    EXPECT_EQ(loads(0x05), 1);
    // One clear (0x05) is enough here: the attempt goes on to the erase (0x75) without loading it
    // again.
    EXPECT_TRUE(
        loadedInARow({ 0x41, 0x11, 0x15, 0x05, 0x02, 0x09, 0x02, 0x3A, 0x02, 0x41, 0x41, 0x11, 0x15, 0x75 }));
}

// Which of the two status bits the emulated flash holds low; either one alone must stop the
// attempt.
struct PorVldCase {
    const char *name;
    bool porLow;
    bool vldLow;
};

void PrintTo(const PorVldCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmbFlashPorVld : public EmbFlashErase, public ::testing::WithParamInterface<PorVldCase> { };

TEST_P(EmbFlashPorVld, LowBitEndsEachAttemptBeforeTheErase)
{
    build(vx::VX1P_4B_ID);
    faults({ false, GetParam().porLow, GetParam().vldLow, 0 });
    // Needed for the last check: on an empty flash blank() would be true even without an erase.
    fillDesign();
    open();
    board->chain().clearRecords();
    EXPECT_FALSE(dev.ef_erase(vx::VX1P_4B_ID));
    // One message for each of the five attempts, the same text whichever bit is low.
    EXPECT_EQ(errors(), std::vector<std::string>(5, "POR/VLD Low!"));
    EXPECT_EQ(loads(0x75), 0);
    EXPECT_EQ(loads(0x15), 0) << "nothing enters ISC mode";
    EXPECT_FALSE(flash->blank(Area::Main));
}

INSTANTIATE_TEST_SUITE_P(Bits, EmbFlashPorVld,
    ::testing::Values(PorVldCase { "PorLow", true, false }, PorVldCase { "VldLow", false, true },
        PorVldCase { "BothLow", true, true }),
    [](const ::testing::TestParamInfo<PorVldCase> &i) { return std::string(i.param.name); });

// Runs the same erase once for each flash kind; the common results are checked first and the
// instruction order per kind afterwards.
class EmbFlashErasePerKind : public EmbFlashErase, public ::testing::WithParamInterface<FlashKindCase> { };

TEST_P(EmbFlashErasePerKind, ErasesMainArrayAndInformationArea)
{
    const FlashKindCase &k = GetParam();
    build(k.idcode);
    fillDesign();
    open();
    board->chain().clearRecords();
    EXPECT_TRUE(dev.ef_erase(k.idcode));
    EXPECT_TRUE(flash->blank(Area::Main));
    EXPECT_TRUE(flash->blank(Area::Info));
    // A single erase means that the first attempt succeeded, with no retry hidden behind the true
    // result.
    EXPECT_EQ(flash->counters().erases, 1u);
    // The text is streamed only when the check fails, and then the log is not empty, so front()
    // has an element to return.
    EXPECT_TRUE(flash->faultLog().empty()) << flash->faultLog().front();
    EXPECT_TRUE(messages.empty());
    // The ZOVAV attempt reports no end of its own.
    const Progress zovav { { kErasing, 0 } };
    const Progress others { { kErasing, 0 }, { kErasing, 100 } };
    EXPECT_EQ(progress, k.kind == vx::EFlash::ZOVAV ? zovav : others);
    EXPECT_EQ(loads(0x78), 0);
    EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);

    if (k.kind == vx::EFlash::TSMC) {
        EXPECT_EQ(instructions(),
            (std::vector<std::uint32_t> {
                0x41, 0x41, 0x11, 0x15, 0x75, 0x3A, 0x02, 0x11, 0x3C, 0x02, 0x11, 0x11, 0x41, 0x41, 0x41 }));
        // Read after the instruction list has been compared, since the status read uses the same
        // chain.
        EXPECT_EQ(dev.readStatusRegister().first, "00019020");
    } else if (k.kind == vx::EFlash::SMIC) {
        EXPECT_EQ(instructions(),
            (std::vector<std::uint32_t> {
                0x15, 0x75, 0x3A, 0x02, 0x41, 0x15, 0x73, 0x3A, 0x02, 0x15, 0x76, 0x3A, 0x02 }));
        const std::vector<emu::ScanRecord> pulse = scansUnder(0x75);
        ASSERT_EQ(pulse.size(), 1u);
        // At the 15 MHz the program reckons with, 1,600,000 clocks last about 107 ms, held in one
        // scan.
        EXPECT_GT(pulse[0].shiftClocks, 1600000u) << "one long Shift-DR";
        // A row of 256 bytes is 64 words of four bytes, and two rows are read: 64 + 64 = 128.
        EXPECT_EQ(flash->counters().wordReads, 128u) << "the blank check of row 0, main and information area";
    } else {
        const std::vector<emu::ScanRecord> scans = scansUnder(0x75);
        // This kind sends its pulse as many short scans of one 32-bit word, not as one long scan.
        ASSERT_EQ(scans.size(), 65u);
        for (const emu::ScanRecord &s : scans)
            EXPECT_EQ(s.shiftClocks, 32u);
        EXPECT_TRUE(loadedInARow({ 0x15, 0x75, 0x3A, 0x02, 0x41 }));
        EXPECT_EQ(loads(0x3C), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EmbFlashErasePerKind, ::testing::ValuesIn(flashKinds()),
    [](const ::testing::TestParamInfo<FlashKindCase> &i) { return std::string(i.param.name); });

// Limited to the kinds that look at the outcome of an erase; the selection below takes the first
// two entries of flashKinds() and so depends on their order.
class EmbFlashEraseRetries : public EmbFlashErase, public ::testing::WithParamInterface<FlashKindCase> { };

TEST_P(EmbFlashEraseRetries, EraseThatDoesNotTakeFailsTheAttemptUntilTheThirdTakes)
{
    build(GetParam().idcode);
    fillDesign();
    // The first two erases leave the cells as they are, so the third attempt is the first that can
    // succeed.
    faults({ false, false, false, 2 });
    open();
    board->chain().clearRecords();
    EXPECT_TRUE(dev.ef_erase(GetParam().idcode));
    EXPECT_EQ(progress,
        (Progress { { kErasing, 0 }, { kErasing, 100 }, { kRetry, 0 }, { kErasing, 100 }, { kRetry, 0 },
            { kErasing, 100 } }));
    EXPECT_EQ(loads(0x75), 3);
    EXPECT_TRUE(flash->blank(Area::Main));
    EXPECT_TRUE(messages.empty());
}

TEST_P(EmbFlashEraseRetries, EraseThatNeverTakesFailsAfterFiveAttempts)
{
    build(GetParam().idcode);
    fillDesign();
    faults({ false, false, false, -1 });
    open();
    board->chain().clearRecords();
    EXPECT_FALSE(dev.ef_erase(GetParam().idcode));
    EXPECT_EQ(loads(0x75), 5);
    // One report at the start and one at the end of each of the five attempts make six; the four
    // retries are counted apart.
    EXPECT_EQ(progressOf(kErasing).size(), 6u);
    EXPECT_EQ(progressOf(kRetry).size(), 4u);
}

TEST_P(EmbFlashEraseRetries, PulseCutShortByAFasterClockLeavesTheCells)
{
    build(GetParam().idcode);
    fillDesign();
    open();
    // Divisor 0: TCK at 30 MHz while the program counts its waits at 15 MHz.
    dev.sendDataByteBuffer.push_back("860000");
    dev.flushSendBuffer();
    // A single attempt without retries. Its clocks pass twice as fast as reckoned, so the pulse
    // lasts half as long and the cells stay.
    EXPECT_FALSE(dev.ef_erase_once(GetParam().idcode));
    EXPECT_FALSE(flash->blank(Area::Main));
    // Fatal, because front() below needs at least one entry.
    ASSERT_FALSE(flash->faultLog().empty());
    EXPECT_NE(flash->faultLog().front().find("cells left unerased"), std::string::npos)
        << flash->faultLog().front();
}

// A ZOVAV attempt judges by DONE only, which does not show an erase that did not take.
INSTANTIATE_TEST_SUITE_P(Kinds, EmbFlashEraseRetries, ::testing::Values(flashKinds()[0], flashKinds()[1]),
    [](const ::testing::TestParamInfo<FlashKindCase> &i) { return std::string(i.param.name); });

TEST_F(EmbFlashErase, SmicWithTheSecondFlashEnablesItBetweenIscEnableAndTheErase)
{
    build(vx::VX1PS_2C_ID);
    fillDesign();
    fillDesign(Area::Second);
    open();
    board->chain().clearRecords();
    EXPECT_TRUE(dev.ef_erase(vx::VX1PS_2C_ID, true));
    EXPECT_TRUE(loadedInARow({ 0x15, 0x78, 0x75, 0x3A, 0x02, 0x41 }));
    EXPECT_TRUE(flash->blank(Area::Main));
    EXPECT_TRUE(flash->blank(Area::Second));
    // Three rows of 64 words each, one more than for an erase without the second flash.
    EXPECT_EQ(flash->counters().wordReads, 192u) << "row 0 of each flash and of the information area";
    const std::vector<std::uint32_t> all = instructions();
    // Compares the last 19 loads only: four groups of four for the row checks and the switch, then
    // three that enable the second flash again.
    EXPECT_EQ(std::vector<std::uint32_t>(all.end() - 19, all.end()),
        (std::vector<std::uint32_t> { 0x15, 0x73, 0x3A, 0x02, 0x15, 0x79, 0x3A, 0x02, 0x15, 0x73, 0x3A, 0x02,
            0x15, 0x76, 0x3A, 0x02, 0x15, 0x78, 0x3A }))
        << "the second flash, then the first and its information area, then the second enabled again";
    EXPECT_TRUE(flash->secondEnabled()) << "left enabled, as the erase left it";
    EXPECT_EQ(dev.readStatusRegister().first, "00039020");
}

TEST_F(EmbFlashErase, SmicWithoutTheSecondFlashLeavesItAsItIs)
{
    build(vx::VX1PS_2C_ID);
    // Only the second flash is filled, so the final check shows that the erase of the main array
    // did not reach it.
    fillDesign(Area::Second);
    open();
    board->chain().clearRecords();
    EXPECT_TRUE(dev.ef_erase(vx::VX1PS_2C_ID));
    EXPECT_EQ(loads(0x78), 0);
    EXPECT_FALSE(flash->blank(Area::Second));
}

TEST_F(EmbFlashErase, TsmcFinalStatusWithTheSecondFlagCountsAsErased)
{
    emu::FpgaConfig config = emu::FpgaConfig::forIdcode(vx::VX1P_4B_ID);
    // Gives the part a second area, so that the flag can be set in its status.
    config.embflash->secondRows = 4;
    build(config);
    open();
    dev.ef_2nd_enable(vx::VX1P_4B_ID);
    EXPECT_TRUE(dev.ef_erase(vx::VX1P_4B_ID));
    // Differs from the 00019020 of a plain erase in bit 17 alone, the flag of the second flash;
    // the success check must accept both values.
    EXPECT_EQ(dev.readStatusRegister().first, "00039020");
}

TEST_F(EmbFlashErase, TsmcBackgroundSkipsClearAndRestartAndJudgesByRowZero)
{
    emu::FpgaConfig config = emu::FpgaConfig::forIdcode(vx::VX1P_4B_ID);
    // DONE is set, as in a device whose design is running. In the normal form this would call for
    // a configuration clear.
    config.status = emu::fpga_status::DONE_FINAL;
    build(config);
    fillDesign();
    open();
    dev.backgroundProgramming = 1;
    board->chain().clearRecords();
    EXPECT_TRUE(dev.ef_erase(vx::VX1P_4B_ID));
    EXPECT_EQ(loads(0x05), 0);
    EXPECT_EQ(loads(0x3C), 0);
    // Row 0 is read back once to judge the erase, since without a restart the status cannot tell.
    EXPECT_EQ(loads(0x73), 1);
    EXPECT_TRUE(fpga->done()) << "the running design is left alone";

    // The flash is blank from the first erase and has to be filled again, or the check of row 0
    // would pass although the second erase does not take.
    fillDesign();
    faults({ false, false, false, 1 });
    EXPECT_FALSE(dev.ef_erase_once(vx::VX1P_4B_ID));
}

TEST_F(EmbFlashErase, ZovavFormSendsTheTsmcPulseWithItsWaitAheadOfIscDisable)
{
    build(vx::VX1P_4B_ID);
    fillDesign();
    open();
    board->chain().clearRecords();
    // Calls the pulse sequence directly, without the retries and checks around it, so neither
    // progress nor messages may appear.
    dev.ef_erase_ZOVAV();
    EXPECT_TRUE(flash->blank(Area::Main));
    EXPECT_EQ(instructions(), (std::vector<std::uint32_t> { 0x15, 0x75, 0x3A, 0x02 }));
    int pulseWrites = 0;
    for (const std::string &w : writes()) {
        // Matches writes that begin with a byte shift of the greatest length, FF FF for 65536
        // bytes, which only the pulse needs here.
        if (w.rfind("19 FF FF", 0) == 0) {
            ++pulseWrites;
            // The last eight characters are three bytes: four TMS clocks 1, 1, 0, 0, which lead
            // from Run-Test/Idle to Shift-IR. The wait and the next instruction therefore share
            // one write with the pulse.
            EXPECT_EQ(w.substr(w.size() - 8), "4B 03 03") << "the wait leaves with the instruction scan";
        }
    }
    EXPECT_EQ(pulseWrites, 1);
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(messages.empty());
}

TEST_F(EmbFlashErase, SecondFlashSwitchesAndTheOperationsThatDoNothing)
{
    build(vx::VX1PS_2C_ID);
    open();
    board->chain().clearRecords();
    // The argument has no influence on the sequence, which is why any text will do.
    dev.ef_2nd_enable("ignored");
    EXPECT_EQ(instructions(), (std::vector<std::uint32_t> { 0x15, 0x78, 0x3A }));
    EXPECT_TRUE(flash->secondEnabled());
    board->chain().clearRecords();
    dev.ef_2nd_disable("ignored");
    // Disabling ends with a further 0x02 that enabling does not send.
    EXPECT_EQ(instructions(), (std::vector<std::uint32_t> { 0x15, 0x79, 0x3A, 0x02 }));
    EXPECT_FALSE(flash->secondEnabled());

    // From here on the trace must stay empty: these three operations return without touching the
    // cable.
    mark();
    dev.jtag_ef_read_and_save(vx::VX1PS_2C_ID, "out.bin");
    dev.ef_set_unautoboot(vx::VX1PS_2C_ID);
    dev.ef_set_autoboot(vx::VX1PS_2C_ID);
    EXPECT_TRUE(since().empty());
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(messages.empty());
}

} // namespace
