#include "bench.h"

#include "base/errors.h"
#include "emulator/jtag/fuse_part.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace emu_test;
namespace op = emu::fpga_op;
using Row = emu::FusePart::Row;
using Cells = std::vector<std::uint8_t>;

namespace {

// A key write as the JTAG layer sends it: 15 bytes LSB first, seven bits, the last bit with
// the TMS exit. Data bytes: 01 23 45 67 89 AB CD EF 10 32 54 76 98 BA DC, then FE.
const Bytes kKeyShift = { 0x19, 0x0E, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x32, 0x54,
    0x76, 0x98, 0xBA, 0xDC, 0x1B, 0x06, 0xFE, 0x4B, 0x00, 0x81 };

// The 128 cells that write fills: cell i holds the i-th bit shifted, bytes LSB first.
Cells keyCells()
{
    // Indices 3 to 17 are the 15 data bytes after the 19 0E 00 header. They give 120 cells, the 1B
    // command adds seven and the exit clock the last. For example 0x01 sets cell 0 and leaves
    // cells 1 to 7 at zero.
    Cells cells;
    for (std::size_t k = 3; k < 18; ++k)
        for (int i = 0; i < 8; ++i)
            cells.push_back((kKeyShift[k] >> i) & 1u);
    for (int i = 0; i < 7; ++i)
        cells.push_back((0xFE >> i) & 1u);
    cells.push_back(1); // the exit bit, 81
    return cells;
}

// Builds a full 128-cell row from the indices of its set cells, which must lie in 0 to 127. An
// empty list gives a blank row.
Cells cellsWith(std::initializer_list<int> ones)
{
    Cells cells(emu::FusePart::kRowBits, 0);
    for (int i : ones)
        cells[static_cast<std::size_t>(i)] = 1;
    return cells;
}

struct FuseTest : ::testing::Test {
    Bench b;
    emu::FpgaDevice *fpga = nullptr;
    emu::FusePart *fuses = nullptr;

    void SetUp() override
    {
        // The fuse tests never load a configuration, so three rows of 24 bits are enough fabric.
        emu::FpgaConfig small;
        small.rowLength = 24;
        small.rowCount = 3;
        small.ebrRowCount = 1;
        fpga = &b.board->addFpga(small);
        // The device owns the part and fuses only borrows it. The part runs on the board's device
        // clock, which is why wait() can bring a pending write to its end.
        fuses = &fpga->addPart(std::make_unique<emu::FusePart>(*fpga, b.board->deviceClock()));
        b.open();
    }
    void inst(std::uint8_t code) { b.loadInstructions({ { code, 8 } }); }
    void wait(double seconds) { b.clock.sleepSeconds(seconds); }
    /// ISC_ENABLE, E_PROGRAM_EFUSE, @p program, one DR scan of @p cells, and the fuse time.
    void programRow(std::uint8_t program, const Cells &cells)
    {
        // The arm must come directly before the program instruction, because any instruction
        // between them uses it up. The device is still in ISC mode on return.
        inst(op::ISC_ENABLE);
        inst(op::E_PROGRAM_EFUSE);
        inst(program);
        b.send(cat({ idleToShiftDr(), shiftBits(cells, true, false), exitToIdle() }));
        // The scan only starts the write. Loading another instruction before this time has passed
        // would interrupt it and leave the row blank.
        wait(0.5);
    }
    /// 128 bits of @p read in ISC mode, first bit out first.
    Cells readRow(std::uint8_t read)
    {
        // Enabling again is needed because an earlier readRow() or test step may have left ISC
        // mode, and the scan would then return zeros. Leaving the mode afterwards means a caller
        // that goes on to program must enable it anew, as programRow() does.
        inst(op::ISC_ENABLE);
        inst(read);
        Cells bits = b.readDr(emu::FusePart::kRowBits);
        inst(op::ISC_DISABLE);
        return bits;
    }
    std::vector<std::string> notes() const { return fpga->notes(); }
};

TEST_F(FuseTest, KeyFromHandWrittenBytesFillsCellsInShiftOrderAndReadsBack)
{
    inst(op::ISC_ENABLE);
    inst(op::E_PROGRAM_EFUSE);
    inst(op::E_PROGRAM_KEY);
    b.send(cat({ idleToShiftDr(), kKeyShift, exitToIdle() }));
    wait(0.8);
    inst(op::ISC_DISABLE);

    EXPECT_EQ(fuses->row(Row::Key1), keyCells());
    EXPECT_EQ(fuses->row(Row::Key2), Cells(128, 0));
    // One completed write counts once, however many of its cells are ones.
    EXPECT_EQ(fuses->programmed(), 1);
    EXPECT_TRUE(notes().empty());
    // The first bit out is cell 0, the first bit that went in.
    EXPECT_EQ(readRow(op::E_READ_KEY), keyCells());
}

TEST_F(FuseTest, FusesOnlyBlowSoASecondWriteOrs)
{
    // Cell 5 is in both writes and cells 0 and 127 only in the first. Had the second write
    // replaced the row, it would hold just 1 and 5; the expected 0, 1, 5, 127 is the OR of both.
    programRow(op::E_PROGRAM_KEY2, cellsWith({ 0, 5, 127 }));
    programRow(op::E_PROGRAM_KEY2, cellsWith({ 1, 5 }));
    inst(op::ISC_DISABLE);
    EXPECT_EQ(fuses->row(Row::Key2), cellsWith({ 0, 1, 5, 127 }));
    EXPECT_EQ(fuses->programmed(), 2);
}

TEST_F(FuseTest, LockAndKey2SelectShareTheManufacturingRow)
{
    // blow() sets cells without any JTAG traffic, so both keys are in place before the first scan.
    // The different cells, 3 and 9, tell which key a later read returned.
    fuses->blow(Row::Key1, cellsWith({ 3 }));
    fuses->blow(Row::Key2, cellsWith({ 9 }));
    EXPECT_EQ(readRow(op::E_READ_KEY), cellsWith({ 3 }));

    // Cells 125 to 127 hold the lock and 122 to 124 the key 2 selection. The two instructions
    // write the same row, so the second write has to keep the lock cells, and it is accepted
    // although the part already counts as locked.
    programRow(op::E_PROGRAME_KEY_SECUIRITY, cellsWith({ 125, 126, 127 }));
    EXPECT_TRUE(fuses->locked());
    EXPECT_FALSE(fuses->key2Selected());
    programRow(op::E_PROGRAM_MFG_DATA, cellsWith({ 122, 123, 124 }));
    inst(op::ISC_DISABLE);
    EXPECT_TRUE(fuses->key2Selected());
    EXPECT_EQ(readRow(op::E_READ_MFG_DATA), cellsWith({ 122, 123, 124, 125, 126, 127 }));
    // With key 2 selected the key register shows key 2.
    EXPECT_EQ(readRow(op::E_READ_KEY), cellsWith({ 9 }));

    // The state row is derived from the other rows. The exact comparison also shows that
    // kStateFailed stays clear after writes that went through.
    const Cells state = readRow(op::E_READ_STATE);
    EXPECT_EQ(state,
        cellsWith({ emu::FusePart::kStateKey1, emu::FusePart::kStateKey2, emu::FusePart::kStateLocked,
            emu::FusePart::kStateKey2Selected }));
    EXPECT_TRUE(notes().empty());
}

// The three lock cells are judged by neighbours, not by a plain majority. Cells 127 and 126 read
// as 110 and cells 126 and 125 as 011, and both lock. Cells 127 and 125 read as 101, which has two
// ones but no adjacent pair, so it does not.
TEST_F(FuseTest, TwoAdjacentFusesOfThreeCountAsSet)
{
    struct Case {
        std::initializer_list<int> lockCells;
        bool locked;
    };
    // Cells 127, 126, 125 read as characters 0, 1, 2 of the host's text.
    const Case cases[] = { { {}, false }, { { 127, 126 }, true }, { { 126, 125 }, true },
        { { 127, 125 }, false }, { { 127 }, false }, { { 125, 126, 127 }, true } };
    for (const Case &c : cases) {
        // Blown cells cannot be cleared, so each case needs its own device and part.
        emu::FpgaDevice fresh;
        emu::FusePart part(fresh, b.clock);
        part.blow(Row::MfgData, cellsWith(c.lockCells));
        EXPECT_EQ(part.locked(), c.locked) << c.lockCells.size() << " cells";
        // The lock cells must not spill over into the key 2 selection in the same row.
        EXPECT_FALSE(part.key2Selected());
    }
}

TEST_F(FuseTest, AFuseThatDoesNotBlowStaysZero)
{
    // With cell 126 held at zero the lock pattern comes out as 101, which has no adjacent pair, so
    // the part stays unlocked although the write itself ran.
    fuses->failFuse(Row::MfgData, 126);
    programRow(op::E_PROGRAME_KEY_SECUIRITY, cellsWith({ 125, 126, 127 }));
    inst(op::ISC_DISABLE);
    EXPECT_EQ(fuses->row(Row::MfgData), cellsWith({ 125, 127 }));
    EXPECT_FALSE(fuses->locked());
    // Valid cell indices end at 127 and a row takes at most 128 cells; one more of either throws.
    EXPECT_THROW(fuses->failFuse(Row::Key1, 128), vx::ValueError);
    EXPECT_THROW(fuses->blow(Row::Key1, Cells(129, 1)), vx::ValueError);
}

// Sequences of a write that must blow nothing, and the note each leaves.
struct RefusalCase {
    const char *name;
    std::vector<std::uint8_t> instructions;
    // False loads the next instruction straight after the scan, while the write is still pending.
    bool waitForFuses;
    const char *note;
};

// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class FuseRefusals : public FuseTest, public ::testing::WithParamInterface<RefusalCase> { };

TEST_P(FuseRefusals, BlowNothingAndFlagTheState)
{
    const RefusalCase &c = GetParam();
    for (std::uint8_t code : c.instructions)
        inst(code);
    b.send(cat({ idleToShiftDr(), shiftBits(cellsWith({ 0, 64, 127 }), true, false), exitToIdle() }));
    if (c.waitForFuses)
        wait(0.5);
    // Loading one more instruction closes the sequence. In the case that does not wait, this is
    // the step that interrupts the write.
    inst(op::ISC_NOOP);

    EXPECT_EQ(fuses->row(Row::Key1), Cells(128, 0));
    EXPECT_EQ(fuses->programmed(), 0);
    const std::vector<std::string> seen = notes();
    // A search, not an exact comparison, because one sequence may leave more notes than the one
    // named in the case.
    EXPECT_NE(std::find(seen.begin(), seen.end(), c.note), seen.end()) << c.note;
    // The state row reads as zeros outside ISC mode, and some of the sequences end there. The
    // failure flag has to survive this ISC_ENABLE to be seen.
    inst(op::ISC_ENABLE);
    inst(op::E_READ_STATE);
    EXPECT_EQ(b.readDr(128), cellsWith({ emu::FusePart::kStateFailed }));
}

// Each case breaks one condition of a write: ISC mode when arming, the arm itself, the arm
// directly before the program instruction, ISC mode at the write, and time for the fuses. The name
// becomes part of the test name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Fuses, FuseRefusals,
    ::testing::Values(RefusalCase { "NoIscMode", { op::E_PROGRAM_EFUSE, op::E_PROGRAM_KEY }, true,
                          "E_PROGRAM_EFUSE refused outside ISC mode" },
        RefusalCase { "NotArmed", { op::ISC_ENABLE, op::E_PROGRAM_KEY }, true,
            "E_PROGRAM_KEY write refused without E_PROGRAM_EFUSE" },
        RefusalCase { "ArmSpentByAnotherInstruction",
            { op::ISC_ENABLE, op::E_PROGRAM_EFUSE, op::ISC_NOOP, op::E_PROGRAM_KEY }, true,
            "E_PROGRAM_KEY write refused without E_PROGRAM_EFUSE" },
        RefusalCase { "IscModeLeftAfterArming",
            { op::ISC_ENABLE, op::E_PROGRAM_EFUSE, op::ISC_DISABLE, op::E_PROGRAM_KEY }, true,
            "E_PROGRAM_KEY write refused outside ISC mode" },
        RefusalCase { "NextInstructionBeforeTheFusesBlew",
            { op::ISC_ENABLE, op::E_PROGRAM_EFUSE, op::E_PROGRAM_KEY }, false,
            "fuse write interrupted before its fuses blew" }),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

TEST_F(FuseTest, ReadsOutsideIscModeReadZeros)
{
    // The rows need set cells here, otherwise zeros would be the right answer inside ISC mode too.
    fuses->blow(Row::Key1, cellsWith({ 0, 1 }));
    fuses->blow(Row::MfgData, cellsWith({ 126, 127 }));
    for (std::uint8_t read : { op::E_READ_KEY, op::E_READ_MFG_DATA, op::E_READ_STATE }) {
        inst(read);
        // The cast makes the failure message show a number; a uint8_t would print as a character.
        EXPECT_EQ(b.readDr(128), Cells(128, 0)) << int(read);
    }
    EXPECT_EQ(notes(),
        (std::vector<std::string> { "E_READ_KEY outside ISC mode reads zeros",
            "E_READ_MFG_DATA outside ISC mode reads zeros", "E_READ_STATE outside ISC mode reads zeros" }));
}

// ---- secrecy of fuse scans ----

TEST_F(FuseTest, TraceMasksTheDataOfFuseScansOnly)
{
    b.board->clearTrace();
    inst(op::ISC_ENABLE);
    inst(op::E_PROGRAM_EFUSE);
    inst(op::E_PROGRAM_KEY);
    const Bytes scan = cat({ idleToShiftDr(), kKeyShift, exitToIdle() });
    b.send(scan);
    wait(0.8);

    // The key's write: every data byte of the commands that shifted it is masked, nothing else.
    const emu::TraceEntry &w = b.board->trace().back();
    ASSERT_EQ(w.call, emu::CableCall::Write);
    std::vector<std::size_t> expected;
    // The scan starts with the three bytes of the move to Shift-DR and the three of the command
    // header, so data runs from index 6 to 20. After it, 1B 06 takes 21 and 22 with its data at
    // 23, and 4B 00 takes 24 and 25 with its data at 26.
    for (std::size_t i = 6; i < 21; ++i) // the 15 bytes of 19 0E 00
        expected.push_back(i);
    expected.insert(expected.end(), { 23, 26 }); // 1B 06 xx and 4B 00 xx
    EXPECT_EQ(w.masked, expected);
    Bytes shown = scan;
    for (std::size_t i : expected)
        shown[i] = 0;
    EXPECT_EQ(w.data, shown);
    const emu::ScanRecord &rec = b.board->chain().scans().back();
    EXPECT_TRUE(rec.secret);
    EXPECT_TRUE(rec.tdi.empty());
    EXPECT_TRUE(rec.tdo.empty());
    // A secret record keeps its length, 120 + 7 + 1 clocks, and drops only the bits.
    EXPECT_EQ(rec.shiftClocks, 128u);

    // Read back: the host gets the key, the trace does not.
    inst(op::E_READ_KEY);
    EXPECT_EQ(b.readDr(128), keyCells());
    const emu::TraceEntry &r = b.board->trace().back();
    ASSERT_EQ(r.call, emu::CableCall::Read);
    EXPECT_EQ(r.data, Bytes(r.data.size(), 0));
    EXPECT_EQ(r.masked.size(), r.data.size());

    // A scan of the same bytes through a register that is not secret stays in the clear.
    inst(op::ISC_DISABLE);
    // Masking depends on the register the loaded instruction selects, not on the bytes, so the
    // same scan is now recorded in full.
    inst(op::READ_ID_CODE);
    b.send(cat({ idleToShiftDr(), kKeyShift, exitToIdle() }));
    const emu::TraceEntry &plain = b.board->trace().back();
    EXPECT_TRUE(plain.masked.empty());
    EXPECT_EQ(plain.data, scan);
    EXPECT_FALSE(b.board->chain().scans().back().secret);
    EXPECT_EQ(b.board->chain().scans().back().tdi.size(), 128u);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("trace.txt");
    b.board->writeTrace(path.toStdString());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts);
    // In the text form a masked byte is two dashes, which keeps it apart from a real 00.
    EXPECT_TRUE(lines.contains("write 4B 02 01 19 0E 00 -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- "
                               "1B 06 -- 4B 00 -- 4B 01 01 4B 05 00"));
    EXPECT_TRUE(lines.contains("write 4B 02 01 19 0E 00 01 23 45 67 89 AB CD EF 10 32 54 76 98 BA DC "
                               "1B 06 FE 4B 00 81 4B 01 01 4B 05 00"));
}

TEST_F(FuseTest, ACommandSplitAcrossWritesIsMaskedInBoth)
{
    inst(op::ISC_ENABLE);
    inst(op::E_PROGRAM_EFUSE);
    inst(op::E_PROGRAM_KEY);
    b.send(idleToShiftDr());
    // Clearing here, after the move to Shift-DR, leaves exactly the two key writes in the trace.
    b.board->clearTrace();
    // The byte command ends in the second write; its data began in the first.
    b.send(Bytes(kKeyShift.begin(), kKeyShift.begin() + 8));
    b.send(cat({ Bytes(kKeyShift.begin() + 8, kKeyShift.end()), exitToIdle() }));
    const auto &t = b.board->trace();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].masked, (std::vector<std::size_t> { 3, 4, 5, 6, 7 }));
    EXPECT_EQ(t[0].data, (Bytes { 0x19, 0x0E, 0x00, 0, 0, 0, 0, 0 }));
    // The first write carried five of the 15 data bytes, so ten remain at 0 to 9. The 1B 06 data
    // byte follows at 12 and the 4B 00 data byte at 15.
    EXPECT_EQ(t[1].masked, (std::vector<std::size_t> { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15 }));
    wait(0.8);
    inst(op::ISC_DISABLE);
    EXPECT_EQ(fuses->row(Row::Key1), keyCells());
}

TEST_F(FuseTest, RepliesQueuedBeforeAResetAreNotMaskedLater)
{
    fuses->blow(Row::Key1, cellsWith({ 0, 1, 2, 3 }));
    inst(op::ISC_ENABLE);
    inst(op::E_READ_KEY);
    // A key read whose reply is dropped by a device reset, then a plain IDCODE read.
    b.send(cat({ idleToShiftDr(), shiftBits(Cells(128, 0), true, true), exitToIdle(), { 0x87 } }));
    // The key reply is never read. If its masking were still queued after the reset, it would fall
    // on the next reply, the IDCODE below.
    b.port->resetDevice();
    inst(op::READ_ID_CODE);
    const std::vector<std::uint8_t> id = b.readDr(32);
    EXPECT_EQ(bitsValue(id, 0, 32), 0x0000281Bu);
    EXPECT_TRUE(b.board->trace().back().masked.empty());
}

} // namespace
