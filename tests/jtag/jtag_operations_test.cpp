#include "jtag_bench.h"

#include "base/errors.h"
#include "catalogue/devices.h"
#include "emulator/jtag/fpga_parts.h"
#include "jtag/instrctions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <random>

using namespace jtagtest;
using emu::CableCall;
using std::chrono::milliseconds;

namespace {

// The generator's sequence is fixed by the standard, so a seed gives the same row on each platform
// and a failure can be repeated.
std::vector<std::uint8_t> randomRow(int length, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(length));
    for (auto &b : row)
        b = static_cast<std::uint8_t>(gen() & 1);
    return row;
}

// Element 0 becomes the leftmost character. Register reads put it rightmost, so their tests
// reverse this text.
std::string rowText(const std::vector<std::uint8_t> &row)
{
    std::string s;
    for (std::uint8_t b : row)
        s.push_back(b ? '1' : '0');
    return s;
}

class OpsTest : public JtagBench {
protected:
    /// Instructions that became current in device @p device (resets excluded), since @p from.
    std::vector<std::uint32_t> instructionsOf(int device, std::size_t from = 0) const
    {
        std::vector<std::uint32_t> out;
        const auto &log = board->chain().instructionLog();
        // The start index counts log entries of all devices, resets included. Take it from
        // instructionLog().size(), not from the size of an earlier result.
        for (std::size_t i = from; i < log.size(); ++i) {
            if (log[i].device == device && !log[i].fromReset)
                out.push_back(log[i].instruction);
        }
        return out;
    }
};

// ---- instruction scans ----

TEST_F(OpsTest, WriteInstOnASingleDeviceChain)
{
    emu::FpgaDevice &fpga = board->addFpga();
    open();
    jtag.writeInst(instrctions::JTAG::ISC_ENABLE);
    // Move to Shift-IR, then 0x15 as 7 bits plus its top bit on the exit clock, then 87 to fetch
    // the captured byte, then back to Run-Test/Idle. The exit uses 6B, which also samples TDO, so
    // one answer byte is owed and has to be collected.
    EXPECT_EQ(
        writes(), (std::vector<std::string> { "4B 03 03", "1B 06 15 6B 00 01", "87", "4B 01 01 4B 05 00" }));
    const auto c = calls();
    // The captured IR byte is read (and dropped) before the move back.
    const auto read = std::find(c.begin(), c.end(), CableCall::Read);
    ASSERT_NE(read, c.end());
    EXPECT_EQ(since()[static_cast<std::size_t>(read - c.begin())].data.size(), 1u);
    EXPECT_EQ(fpga.instruction(), 0x15u);
    EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
}

TEST_F(OpsTest, WriteIrAcrossPrefixAndSuffixDevicesFlushesOnce)
{
    board->addBypass(5); // nearest TDI: prefix
    emu::FpgaDevice &fpga = board->addFpga(); // target
    board->addBypass(4); // nearest TDO: suffix
    open({ "11111" }, { "1111" });
    // Although sending at once is off, the scan itself goes out because of the prefix device, and
    // only the move back stays queued. Until the flush below the TAP hasn't left Exit1-IR.
    jtag.writeInst(instrctions::JTAG::READ_USER_CODE, false);
    EXPECT_EQ(writes().size(), 1u) << "the prefix path always flushes";
    EXPECT_EQ(jtag.sendDataByteBuffer, (std::vector<std::string> { "4b", "01", "01", "4b", "05", "00" }));
    jtag.flushSendBuffer();
    EXPECT_EQ(fpga.instruction(), 0x13u);
    // Both neighbours receive all ones, the BYPASS instruction, in their own lengths of 5 and 4
    // bits.
    EXPECT_EQ(board->chain().device(0).instruction(), 0x1Fu);
    EXPECT_EQ(board->chain().device(2).instruction(), 0x0Fu);
    EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
}

TEST_F(OpsTest, WriteIrEndsInTheStateAsked)
{
    board->addFpga();
    open();
    jtag.writeInst(instrctions::JTAG::READ_ID_CODE, true, TAP::DRSHIFT);
    EXPECT_EQ(board->chain().state(), emu::TapState::ShiftDr);
    jtag.sendDataByteBuffer.clear();
    jtag.jtag_reset();
    mark();
    // No move leads from Exit1-IR to this state. It has to be refused before the scan, or the TAP
    // would be left in the middle of it.
    EXPECT_THROW(jtag.writeInst(instrctions::JTAG::READ_ID_CODE, true, TAP::DRPAUSE), vx::ValueError);
    // A scan without any data is refused as well.
    EXPECT_THROW(jtag.writeIR(), vx::ValueError);
    EXPECT_TRUE(since().empty());
    EXPECT_TRUE(jtag.sendDataByteBuffer.empty());
}

// ---- register reads ----

TEST_F(OpsTest, ReadIdCodeOfAVx2h55)
{
    board->addFpga();
    open();
    const RegisterRead id = jtag.readIDCode();
    EXPECT_EQ(id.first, "0000281B");
    EXPECT_EQ(id.second, "00000000000000000010100000011011");
    EXPECT_EQ(id.first, vx::VX2H_55_ID);
}

TEST_F(OpsTest, ReadIdCodeBehindBypassDevicesOnBothSides)
{
    board->addBypass(4);
    board->addBypass(6, 0x12345001u);
    board->addFpga();
    board->addBypass(5);
    board->addBypass(3);
    board->addBypass(8, 0x0ABCD001u);
    // Both lists run from TDO towards TDI, the reverse of the order in which the devices were
    // added: 6 then 4 bits for the prefix, and 8, 3, 5 for the suffix.
    open({ "111111", "1111" }, { "11111111", "111", "11111" });
    EXPECT_EQ(jtag.readIDCode().first, "0000281B");
    EXPECT_EQ(jtag.readStatusRegister().first.size(), 8u);
}

TEST_F(OpsTest, ReadIdCodeOfTwoFpgasPutsTheOneNearestTdoLast)
{
    board->addFpga(emu::FpgaConfig::vx2h18());
    board->addFpga();
    open();
    board->chain().clearRecords();
    const RegisterRead ids = jtag.readIDCode(2);
    // The device nearest TDO sends its code first, and the first bits out are at the right.
    EXPECT_EQ(ids.first, "0000081B0000281B");
    EXPECT_EQ(ids.second.size(), 64u);
    ASSERT_FALSE(board->chain().scans().empty());
    // The instruction is repeated for each device: 2 times 8 bits. With 8 clocks only one of them
    // would receive it.
    EXPECT_EQ(board->chain().scans()[0].shiftClocks, 16u);
}

TEST_F(OpsTest, ReadWithInstrctionScalesByTheInstructionLength)
{
    emu::FpgaDevice &fpga = board->addFpga();
    open();
    const std::vector<std::uint8_t> state = randomRow(128, 5);
    fpga.overrideRegister(0x27, state); // E_READ_STATE
    // The first argument counts units of one instruction length, so 16 * 8 = 128 bits are read,
    // which is 32 hex digits.
    const RegisterRead r = jtag.readWithInstrction(16, std::string(), 1, instrctions::JTAG::E_READ_STATE);
    std::string expected = rowText(state);
    // The register's element 0 leaves first and therefore ends at the right of the result.
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(r.second, expected);
    EXPECT_EQ(r.first.size(), 32u);
    // 4 * 8 = 32 bits, with the instruction given as the bits of 0x11.
    EXPECT_EQ(jtag.readWithInstrction(4, "00010001").first, "0000281B") << "empty hex falls back to bits";
}

TEST_F(OpsTest, UserCodeAndStatusRegister)
{
    emu::FpgaDevice &fpga = board->addFpga();
    fpga.setUsercode(0x0000ECB1);
    fpga.setStatus(0x0001F020);
    open();
    EXPECT_EQ(jtag.readUserCode().first, "0000ECB1");
    EXPECT_EQ(jtag.readStatusRegister().first, "0001F020");
}

TEST_F(OpsTest, ReadsThatCannotWorkAreRefusedBeforeQueuing)
{
    board->addFpga();
    open();
    EXPECT_THROW(jtag.read(0), vx::ValueError);
    EXPECT_THROW(jtag.writeDR("0101", "", true, false), vx::ValueError);
    EXPECT_THROW(jtag.writeDR(), vx::ValueError);
    EXPECT_THROW(jtag.readWithInstrction(4), vx::ValueError);
    // One suffix device more than a read can make up for, see
    // TwelveSuffixDevicesStillReadTheTarget.
    jtag.bypass_suffix_insts.assign(13, "1");
    EXPECT_THROW(jtag.read(32), vx::ValueError);
    EXPECT_TRUE(since().empty());
    EXPECT_TRUE(jtag.sendDataByteBuffer.empty());
}

TEST_F(OpsTest, ScansLongerThanOneByteCommandAreRefusedBeforeTheMove)
{
    // One byte command carries 65536 bytes; the final group adds up to 8 bits more.
    constexpr std::size_t kLongest = 8 * Base_JTAG_Mode::kMaxCommandBytes + 8;
    board->addFpga();
    open();
    EXPECT_THROW(jtag.writeDR(std::string(kLongest + 1, '0'), "", false, true), vx::ValueError);
    // A read-back shifts the 20-bit tail too.
    EXPECT_THROW(jtag.read(static_cast<int>(kLongest - 19)), vx::ValueError);
    EXPECT_THROW(jtag.bscan(std::string(kLongest - 19, '0')), vx::ValueError);
    EXPECT_THROW(jtag.writeIR(std::string(kLongest + 1, '1')), vx::ValueError);
    EXPECT_TRUE(since().empty());
    EXPECT_TRUE(jtag.sendDataByteBuffer.empty());
    // The longest scans that fit still go out.
    EXPECT_EQ(jtag.read(static_cast<int>(kLongest - 20)).size(), kLongest - 20);
    EXPECT_NO_THROW(jtag.writeDR(std::string(kLongest, '1'), "", false, true));
}

// Each suffix device delays the target's bits by one clock. The tail of 20 bits, less a final
// group of up to 8 that isn't returned as whole bytes, leaves room for 12 such delays at whatever
// length is read.
TEST_F(OpsTest, TwelveSuffixDevicesStillReadTheTarget)
{
    board->addFpga();
    std::vector<std::string> suffix;
    for (int i = 0; i < 12; ++i) {
        board->addBypass(2);
        suffix.push_back("11");
    }
    open({}, suffix);
    EXPECT_EQ(jtag.readIDCode().first, "0000281B");
}

// ---- Run-Test/Idle waits ----

struct WaitCase {
    const char *what;
    bool loop;
    double ns;
    // Clock period for this call in nanoseconds; 0 means period_tck.
    double cycle;
    // Number of commands with the full 65536 zero bytes ahead of the last one.
    std::size_t fullChunks;
    // Length field of the last command, low byte first, holding the byte count minus one.
    const char *lengthBytes;
    std::size_t zeroBytes;
};

TEST(Waits, QueueZeroBytesFromTheTime)
{
    // The time is divided by the period and by 8 and rounded down: 6000000 / 66 / 8 = 11363 =
    // 0x2C63, sent as 632C with 11364 bytes. The loop variant leaves out the 8: 15400 / 66 = 233 =
    // 0xE9. Since the length field means one byte more than it says, even a zero wait sends one
    // byte.
    const WaitCase cases[] = {
        { "6 ms", false, 6000000, 0, 0, "632C", 11364 },
        { "150 ms", false, 150000000, 0, 4, "BE55", 21951 },
        { "M = 65535", false, 65535.0 * 8 * 66, 0, 1, "0000", 1 },
        { "loop 15.4 us", true, 15400, 0, 0, "E900", 234 },
        { "zero", false, 0, 0, 0, "0000", 1 },
        { "below eight periods", false, 500, 0, 0, "0000", 1 },
        { "own period", false, 8000, 100, 0, "0A00", 11 },
    };
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(c.what);
        Base_JTAG_Mode jtag;
        // Normally set by open_device; without a cable it has to be given by hand.
        jtag.period_tck = 66;
        if (c.loop)
            jtag.loop_in_RTI(c.ns, c.cycle);
        else
            jtag.run_test(c.ns, c.cycle);
        ASSERT_EQ(jtag.sendDataByteBuffer.size(), c.fullChunks + 1);
        // Counts above 65535 are split. 150 ms gives 284090: four times 65535, with 21950 = 0x55BE
        // left for the last command. Each command sends one byte more than its share, so the split
        // can only lengthen the wait.
        for (std::size_t i = 0; i < c.fullChunks; ++i) {
            EXPECT_EQ(jtag.sendDataByteBuffer[i].substr(0, 6), "19FFFF");
            EXPECT_EQ(jtag.sendDataByteBuffer[i].size(), 6u + 2 * 65536);
        }
        const std::string &last = jtag.sendDataByteBuffer.back();
        EXPECT_EQ(last.substr(0, 2), "19");
        EXPECT_EQ(last.substr(2, 4), c.lengthBytes);
        // Six characters of command and length, then two for each zero byte.
        EXPECT_EQ(last.size(), 6 + 2 * c.zeroBytes);
        EXPECT_EQ(last.find_first_not_of('0', 6), std::string::npos);
    }
}

// A negative period is refused just like a negative time, before anything is queued.
TEST(Waits, NegativeTimesAreRefused)
{
    Base_JTAG_Mode jtag;
    jtag.period_tck = 66;
    EXPECT_THROW(jtag.run_test(-1), vx::ValueError);
    EXPECT_THROW(jtag.loop_in_RTI(-100), vx::ValueError);
    EXPECT_THROW(jtag.run_test(100, -5), vx::ValueError);
    EXPECT_TRUE(jtag.sendDataByteBuffer.empty());
}

TEST_F(OpsTest, WaitClocksTheTapInRunTestIdle)
{
    board->addFpga();
    open();
    // Eight clocks for each zero byte: 11364 * 8 = 90912 for 6 ms, and 8 for a wait of zero.
    const struct {
        bool loop;
        double ns;
        std::uint64_t clocks;
    } cases[] = { { false, 6000000, 90912 }, { false, 150000000, 2272760 }, { true, 15400, 1872 },
        { false, 0, 8 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ns);
        // The counter runs on over all cases, so only the difference belongs to this wait.
        const std::uint64_t before = board->chain().idleClocks();
        if (c.loop)
            jtag.loop_in_RTI(c.ns, 0, true);
        else
            jtag.run_test(c.ns, 0, true);
        EXPECT_EQ(board->chain().idleClocks() - before, c.clocks);
        EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
    }
}

// ---- SRAM ----

TEST_F(OpsTest, ReconfigSramShiftsEightInstructionsWithTheEraseWait)
{
    emu::FpgaDevice &fpga = board->addFpga();
    // A row of ones, so that a blank SRAM afterwards proves the erase took place.
    fpga.sram().setRow(3, std::vector<std::uint8_t>(5536, 1));
    open();
    const std::size_t logStart = board->chain().instructionLog().size();
    const auto start = clock.now();
    jtag.reconfigSRAM();
    // 0x15 enters ISC mode, and the closing pair 0x3A, 0x02 leaves it, as in the SRAM read. Both
    // the order and the repeated 0x02 are part of the sequence.
    EXPECT_EQ(instructionsOf(0, logStart),
        (std::vector<std::uint32_t> { 0x11, 0x15, 0x05, 0x02, 0x09, 0x02, 0x3A, 0x02 }));
    EXPECT_TRUE(fpga.sram().blank());
    EXPECT_FALSE(fpga.iscEnabled());
    EXPECT_GE(clock.now() - start, milliseconds(106));
    bool sawWait = false;
    // One unbroken stay in Run-Test/Idle has to last 90912 clocks, the 6 ms wait at 66 ns. Several
    // short stays that add up to it wouldn't do.
    for (std::uint64_t run : board->chain().idleRuns())
        sawWait = sawWait || run >= 90912;
    EXPECT_TRUE(sawWait);
}

TEST_F(OpsTest, ReadSramReturnsTheModelRowsFirstBitFirst)
{
    emu::FpgaDevice &fpga = board->addFpga();
    for (int i = 0; i < 4; ++i)
        fpga.sram().setRow(i, randomRow(5536, static_cast<unsigned>(i + 1)));
    open();
    // Starts as true, so the read has to write false itself.
    bool stopped = true;
    const auto rows = jtag.readSRAM(vx::VX2H_55_ID, false, 4, false, &stopped);
    EXPECT_FALSE(stopped);
    ASSERT_EQ(rows.size(), 4u);
    // SRAM rows aren't reversed, in contrast to register reads.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(rows[static_cast<std::size_t>(i)], rowText(fpga.sram().row(i))) << "row " << i;
    // One report opens the read, each row then reports index * 100 / count before the closing 100:
    // with 4 rows 0, 25, 50 and 75.
    const std::vector<std::pair<std::string, int>> expected = { { "Reading SRAM.", 1 }, { "Reading SRAM", 0 },
        { "Reading SRAM", 25 }, { "Reading SRAM", 50 }, { "Reading SRAM", 75 }, { "Reading SRAM", 100 } };
    EXPECT_EQ(progress, expected);
    EXPECT_FALSE(fpga.iscEnabled());
}

// Rows 682 and 683 come back as zeros whatever the device holds. Row 684 is filled too, to show
// that the blanking ends there.
TEST_F(OpsTest, ReadSramBlanksTheUnstableRowsOnlyForTheExactIdcode)
{
    emu::FpgaDevice &fpga = board->addFpga(emu::FpgaConfig::vx2h18());
    fpga.sram().setRow(682, randomRow(3376, 7));
    fpga.sram().setRow(683, randomRow(3376, 8));
    fpga.sram().setRow(684, randomRow(3376, 9));
    open();
    auto rows = jtag.readSRAM(vx::VX2H_18_ID, false, 685);
    ASSERT_EQ(rows.size(), 685u);
    EXPECT_EQ(rows[682], std::string(3376, '0'));
    EXPECT_EQ(rows[683], std::string(3376, '0'));
    EXPECT_EQ(rows[684], rowText(fpga.sram().row(684)));

    rows = jtag.readSRAM("0000081b", false, 685);
    EXPECT_EQ(rows[682], rowText(fpga.sram().row(682))) << "lower case finds the record but blanks nothing";
}

// On this device the blanked pair is 1092 and 1093, so 1095 rows are read to include the first
// unaffected row after it.
TEST_F(OpsTest, ReadSramBlanksTheVx2h55Rows)
{
    emu::FpgaDevice &fpga = board->addFpga();
    board->chain().setScanBitLimit(0);
    fpga.sram().setRow(1092, randomRow(5536, 11));
    fpga.sram().setRow(1093, randomRow(5536, 12));
    fpga.sram().setRow(1094, randomRow(5536, 13));
    open();
    const auto rows = jtag.readSRAM(vx::VX2H_55_ID, false, 1095);
    ASSERT_EQ(rows.size(), 1095u);
    EXPECT_EQ(rows[1092], std::string(5536, '0'));
    EXPECT_EQ(rows[1093], std::string(5536, '0'));
    EXPECT_EQ(rows[1094], rowText(fpga.sram().row(1094)));
}

TEST_F(OpsTest, ReadSramInsideIscModeShiftsOnlyAddressAndRead)
{
    emu::FpgaDevice &fpga = board->addFpga();
    open();
    jtag.writeInst(instrctions::JTAG::ISC_ENABLE);
    const std::size_t logStart = board->chain().instructionLog().size();
    // The fourth argument says the device is already in ISC mode. Entering and leaving are then
    // both skipped, and the mode stays on for the caller, who has to end it.
    jtag.readSRAM(vx::VX2H_55_ID, true, 2, true);
    EXPECT_EQ(instructionsOf(0, logStart), (std::vector<std::uint32_t> { 0x12, 0x03 }));
    EXPECT_TRUE(fpga.iscEnabled());
}

TEST_F(OpsTest, StopBeforeTheFirstRowReadsNothingButLeavesIscMode)
{
    emu::FpgaDevice &fpga = board->addFpga();
    open();
    const std::size_t logStart = board->chain().instructionLog().size();
    // The request is waiting before the read starts, so it is seen ahead of the first row.
    vx::QuitQueue().put(vx::STOP_REQUEST);
    bool stopped = false;
    const auto rows = jtag.readSRAM(vx::VX2H_55_ID, true, std::nullopt, false, &stopped);
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(jtag.lastReadStopped());
    // Progress still ends at 100 after a stop. Only the stopped flag or lastReadStopped() tells a
    // stopped read from a complete one.
    EXPECT_EQ(progress,
        (std::vector<std::pair<std::string, int>> { { "Reading SRAM.", 1 }, { "Reading SRAM", 100 } }));
    // The closing 0x3A, 0x02 is sent in spite of the stop, so the device isn't left in ISC mode.
    EXPECT_EQ(instructionsOf(0, logStart), (std::vector<std::uint32_t> { 0x15, 0x12, 0x03, 0x3A, 0x02 }));
    EXPECT_FALSE(fpga.iscEnabled());
}

TEST_F(OpsTest, StopDuringTheReadKeepsTheRowsAndSaysSo)
{
    board->addFpga();
    open();
    // The slot runs inside the read, while row 2 reports 2 * 100 / 20 = 10. That row is still
    // finished, and the stop takes effect before row 3, which leaves rows 0 to 2.
    QObject::connect(&jtag, &Base_JTAG_Mode::progressChanged, [](const QString &, int value) {
        if (value == 10)
            vx::QuitQueue().put(vx::STOP_REQUEST);
    });
    bool stopped = false;
    const auto rows = jtag.readSRAM(vx::VX2H_55_ID, true, 10 * 2, false, &stopped);
    EXPECT_EQ(rows.size(), 3u); // progress 10 is row 2 of 20
    EXPECT_TRUE(stopped);
    EXPECT_EQ(progress.back(), (std::pair<std::string, int> { "Reading SRAM", 100 }));
}

TEST_F(OpsTest, ReadSramRowCountComesFromTheRecordUnlessGiven)
{
    // VX2H-18: 1342 configuration rows and 768 block-RAM rows.
    const struct {
        bool ebr;
        std::optional<int> count;
        std::size_t rows;
    } cases[] = {
        { true, std::nullopt, 1342 + 768 },
        { false, std::nullopt, 1342 },
        { true, 0, 1342 + 768 },
        { false, 700, 700 },
    };
    board->addFpga(emu::FpgaConfig::vx2h18());
    board->chain().setRecording(false);
    open();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rows);
        // Progress entries pile up over the cases, and the count below is for one read.
        progress.clear();
        const auto rows = jtag.readSRAM(vx::VX2H_18_ID, c.ebr, c.count);
        ASSERT_EQ(rows.size(), c.rows);
        EXPECT_EQ(rows[682], std::string(3376, '0'));
        EXPECT_EQ(rows[683], std::string(3376, '0'));
        // One entry for each row, plus the opening and the closing one.
        ASSERT_EQ(progress.size(), c.rows + 2);
        // The last row reports (count - 1) * 100 / count, rounded down.
        EXPECT_EQ(progress[progress.size() - 2].second, static_cast<int>((c.rows - 1) * 100 / c.rows));
    }
}

// An IDCODE without a record gives an empty result, not an exception.
TEST_F(OpsTest, UnknownIdcodeReadsNoRows)
{
    board->addFpga();
    open();
    EXPECT_TRUE(jtag.readSRAM("DEADBEEF").empty());
}

// Mask files are found by a path relative to the current folder, so each test runs inside its own
// temporary folder.
class MaskTest : public OpsTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Has to be saved before the change below, as TearDown restores it.
        m_oldDir = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
        ASSERT_TRUE(QDir().mkpath("data/devices"));
    }
    // Runs before the temporary folder is deleted, so the process never stays in a folder that is
    // gone and later tests find their relative paths.
    void TearDown() override { QDir::setCurrent(m_oldDir); }
    void writeMask(const std::string &name, const std::string &text)
    {
        QFile f(QString::fromStdString("data/devices/" + name + ".msk"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), static_cast<qint64>(text.size()));
    }

private:
    QTemporaryDir m_dir;
    QString m_oldDir;
};

TEST_F(MaskTest, MaskFileForcesMarkedBitsToZero)
{
    emu::FpgaDevice &fpga = board->addFpga(emu::FpgaConfig::vx2h18());
    for (int i = 0; i < 3; ++i)
        fpga.sram().setRow(i, std::vector<std::uint8_t>(3376, 1));
    open();
    // Line i of the mask belongs to row i, and a '1' at column k clears bit k. This one clears
    // columns 0, 5 and 3375, the two ends included.
    std::string line1(3376, '0');
    line1[0] = '1';
    line1[5] = '1';
    line1[3375] = '1';
    // The third line is one character short, so its line end falls on column 3375. It counts as an
    // unmarked column and not as a missing one.
    std::string text = std::string(3376, '1') + "\n" + line1 + "\n" + std::string(3375, 'x') + "\n";
    for (int i = 0; i < 7; ++i)
        text += std::string(3376, '1') + "\n"; // lines after the last row read are ignored
    writeMask("VX2H-18", text);
    const auto rows = jtag.readSRAM(vx::VX2H_18_ID, false, 3);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], std::string(3376, '0'));
    std::string expect1(3376, '1');
    expect1[0] = expect1[5] = expect1[3375] = '0';
    EXPECT_EQ(rows[1], expect1);
    EXPECT_EQ(rows[2], std::string(3376, '1')) << "other characters and the line end keep the bits";
}

// A mask that ends early is refused, whether inside a line or before it. Otherwise the remaining
// bits would pass for unmasked data.
TEST_F(MaskTest, MaskFileTooShortIsAnError)
{
    board->addFpga(emu::FpgaConfig::vx2h18());
    open();
    writeMask("VX2H-18", std::string(3376, '0') + "\n" + std::string(100, '0') + "\n");
    EXPECT_THROW(jtag.readSRAM(vx::VX2H_18_ID, false, 2), vx::FileFormatError);
    writeMask("VX2H-18", std::string(3376, '0') + "\n");
    EXPECT_THROW(jtag.readSRAM(vx::VX2H_18_ID, false, 2), vx::FileFormatError);
}

TEST_F(MaskTest, NoMaskFileLeavesRowsAsRead)
{
    emu::FpgaDevice &fpga = board->addFpga(emu::FpgaConfig::vx2h18());
    fpga.sram().setRow(0, std::vector<std::uint8_t>(3376, 1));
    open();
    // The mask is optional, and a folder of that name counts as no mask, not as an error.
    ASSERT_TRUE(QDir().mkpath("data/devices/VX2H-18.msk")); // a folder is no mask file
    EXPECT_EQ(jtag.readSRAM(vx::VX2H_18_ID, false, 1)[0], std::string(3376, '1'));
}

// ---- boundary scan ----

TEST_F(OpsTest, BscanQueuesTheStreamAndTheExitBit)
{
    board->addFpga();
    open();
    jtag.writeInst(instrctions::JTAG::INTEST_INST);
    // Leaves the instruction scan out of the writes compared below.
    mark();
    // The register is read first, and its old content is the return value.
    const std::string before = jtag.bscan("1010");
    EXPECT_EQ(before.size(), 4u);
    const auto w = writes();
    ASSERT_GE(w.size(), 3u);
    // Zeros fill the front so that all bits but the last make whole bytes. For "1010" five zeros,
    // then 0, 1, 0 from the right give the byte 40, and the leftmost 1 goes out on the exit clock
    // as 81.
    EXPECT_EQ(w[w.size() - 2], "4B 02 01 19 00 00 40 4B 00 81");
    EXPECT_EQ(w.back(), "4B 01 01 4B 05 00");
}

TEST_F(OpsTest, BscanWithAPrefixDeviceShiftsTheLastBitWithoutExit)
{
    board->addBypass(4);
    board->addFpga();
    open({ "1111" });
    jtag.writeInst(instrctions::JTAG::INTEST_INST);
    mark();
    jtag.bscan("1010");
    const auto w = writes();
    ASSERT_GE(w.size(), 2u);
    // The closing flush finds the buffer empty and writes nothing.
    EXPECT_EQ(w[w.size() - 2], "4B 02 01 19 00 00 40 3B 00 01 4B 00 01");
    // The answer of 3B still owed does not shift the next read.
    EXPECT_EQ(jtag.readIDCode().first, "0000281B");
}

TEST_F(OpsTest, BscanLengthFieldAndFillZeros)
{
    board->addFpga();
    open();
    jtag.writeInst(instrctions::JTAG::INTEST_INST);
    mark();
    jtag.bscan("011111111");
    auto w = writes();
    // Between 1 and 8 fill zeros are sent, never none. Nine characters already make 8 + 1 bits,
    // yet a whole zero byte goes ahead, so the length field is 01 00 for two bytes.
    EXPECT_EQ(w[w.size() - 2], "4B 02 01 19 01 00 00 FF 4B 00 01");
    mark();
    jtag.bscan("1");
    w = writes();
    // A single bit also gets 8 fill zeros, so the byte command is never empty.
    EXPECT_EQ(w[w.size() - 2], "4B 02 01 19 00 00 00 4B 00 81");
    EXPECT_THROW(jtag.bscan(""), vx::ValueError);
    EXPECT_THROW(jtag.bscan("10a"), vx::ValueError);
}

TEST_F(OpsTest, BoundaryScanRegisterRoundTrip)
{
    emu::FpgaDevice &fpga = board->addFpga();
    open();
    const std::vector<std::uint8_t> cells = randomRow(1208, 42);
    fpga.boundaryScan().setCaptured(cells);
    const std::string captured = jtag.readBSDL(1208);
    ASSERT_EQ(captured.size(), 1208u);
    // Element 0 of the model is the cell nearest TDO: the rightmost character.
    std::string expected = rowText(cells);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(captured, expected);

    std::string chain = rowText(randomRow(1208, 43));
    // The leftmost character ends in the cell farthest from TDO, the same order as in readBSDL, so
    // text that was read can be written back unchanged. The latch lists the cell nearest TDO first
    // and is reversed for the comparison.
    jtag.writeBSDL(chain);
    std::string latch = rowText(fpga.boundaryScan().latch());
    std::reverse(latch.begin(), latch.end());
    EXPECT_EQ(latch, chain);
    EXPECT_EQ(fpga.instruction(), 0x04u);
    // A read shifts zeros in, and they stay in the register.
    jtag.readBSDL(1208);
    EXPECT_EQ(fpga.boundaryScan().latch(), std::vector<std::uint8_t>(1208, 0));
    EXPECT_THROW(jtag.readBSDL(0), vx::ValueError);
}

// ---- manufacturing Iref word ----

TEST_F(OpsTest, IrefWriteIsRefusedWithoutGuardBits)
{
    board->addFpga();
    open();
    // The guard bits have no default: until they are set, the write is refused before any cable
    // call.
    EXPECT_THROW(jtag.mfgWriteIref("10101"), vx::ValueError);
    EXPECT_TRUE(since().empty());
    // Both parts have a fixed length, 14 bits for the head and 13 for the tail. With the 5-bit
    // code they make one word of 32 bits.
    EXPECT_THROW(jtag.setIrefGuardBits("1", "0"), vx::ValueError);
    // A refused value is not echoed in the error either.
    try {
        // Right length but a wrong digit, so it is the check of the characters that refuses it.
        jtag.setIrefGuardBits("10000000000019", "0000000000101");
        ADD_FAILURE() << "a non-binary head was accepted";
    } catch (const vx::ValueError &e) {
        EXPECT_EQ(std::string(e.what()).find("10000000000019"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(OpsTest, IrefWordGoesOutInOneWriteAroundTheCode)
{
    emu::FpgaDevice &fpga = board->addFpga();
    open();
    const std::string head = "10000000000011";
    const std::string tail = "0000000000101";
    jtag.setIrefGuardBits(head, tail);
    // The code must be exactly 5 binary digits. A shorter one would move the head against the
    // tail.
    EXPECT_THROW(jtag.mfgWriteIref("1010"), vx::ValueError);
    EXPECT_THROW(jtag.mfgWriteIref("10201"), vx::ValueError);
    EXPECT_TRUE(since().empty());
    jtag.mfgWriteIref("10101");
    EXPECT_TRUE(messages.empty()) << "the guard bits are never reported";
    // The head holds the top bits, so the leftmost character is bit 31.
    const std::uint32_t word = static_cast<std::uint32_t>(std::stoul(head + "10101" + tail, nullptr, 2));
    EXPECT_EQ(fpga.mfg().lastWord(), word);
    EXPECT_EQ(fpga.instruction(), 0x80u);
    const auto w = writes();
    char expect[80];
    // Three whole bytes go low byte first, then 7 bits of the top byte, then bit 31 on the exit
    // clock. That bit is 1 for this head, hence the fixed 81. The return to Run-Test/Idle is in
    // the same write, so the word is never left half sent between two writes.
    std::snprintf(expect, sizeof expect, "19 02 00 %02X %02X %02X 1B 06 %02X 4B 00 81 4B 01 01 4B 05 00",
        word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF, word >> 24);
    EXPECT_EQ(w.back(), expect);
}

} // namespace
