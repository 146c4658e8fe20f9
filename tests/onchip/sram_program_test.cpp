#include "../support/prog_bench.h"

#include "base/errors.h"
#include "catalogue/devices.h"
#include "emulator/jtag/fpga_parts.h"
#include "onchip/sram_program.h"
#include "support/bitstream_writer.h"

#include <QTemporaryDir>

#include <algorithm>

using namespace progtest;

namespace {

/// Stands in for the configuration logic: counts the FAST_PROGRAM stream, and on ISC_DISABLE
/// after a stream sets DONE (unless told to fail) and takes the given USERCODE.
class StreamConfigPart : public emu::FpgaPart {
public:
    explicit StreamConfigPart(emu::FpgaDevice &fpga)
        : emu::FpgaPart(fpga)
        , m_reg([this](bool) { ++m_bits; })
    {
    }
    emu::DataRegister *registerFor(std::uint8_t instruction) override
    {
        // The part answers for the stream instruction only and gives no register for any other.
        return instruction == emu::fpga_op::FAST_PROGRAM ? &m_reg : nullptr;
    }
    void instructionLoaded(std::uint8_t instruction) override
    {
        // program() writes rows and sends no stream, so m_bits stays 0 and this instruction has to
        // mark the load as finished.
        if (instruction == emu::fpga_op::ISC_PROGRAM_DONE)
            m_rowsDone = true;
        // Neither m_bits nor m_rowsDone is cleared, so after one load each later ISC_DISABLE would
        // raise DONE again. A test that needs a device without DONE has to build a new one.
        if (instruction == emu::fpga_op::ISC_DISABLE && (m_bits > 0 || m_rowsDone) && !failing) {
            m_fpga.setDone(true);
            m_fpga.setUsercode(usercode);
        }
    }
    std::uint64_t bits() const { return m_bits; }

    // May be set at any time before ISC_DISABLE. DONE and the USERCODE then stay as they were.
    bool failing = false;
    std::uint32_t usercode = 0x0000ECB1;

private:
    emu::StreamRegister m_reg;
    std::uint64_t m_bits = 0;
    bool m_rowsDone = false;
};

class SramTest : public ProgBench<SRAM_Program> {
protected:
    void build(emu::FpgaConfig config = emu::FpgaConfig {})
    {
        // The board owns the device and the device owns the part; these pointers only refer to
        // them. A test that replaces the board must call build() again before it uses them.
        fpga = &board->addFpga(config);
        stream = &fpga->addPart(std::make_unique<StreamConfigPart>(*fpga));
    }

    /// A .fs image of @p payload bytes. @return its path.
    std::string image(std::size_t payload, const std::string &name = "design.fs")
    {
        testsupport::BitstreamRecipe recipe;
        recipe.payload = testsupport::patternBytes(payload, 7);
        return testsupport::writeFs(dir.path(), QString::fromStdString(name), recipe).toStdString();
    }

    std::vector<std::uint32_t> instructions() const
    {
        std::vector<std::uint32_t> out;
        // Entries caused by a TAP reset are left out, because the program did not load them.
        for (const auto &r : board->chain().instructionLog())
            if (!r.fromReset)
                out.push_back(r.instruction);
        return out;
    }

    /// The last @p n instructions loaded (the closing status read included).
    std::vector<std::uint32_t> lastInstructions(std::size_t n) const
    {
        // The smaller of the two counts keeps the start inside the list when fewer than n
        // instructions were loaded.
        const auto v = instructions();
        return std::vector<std::uint32_t>(
            v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end());
    }

    int count(std::uint32_t inst) const
    {
        const auto v = instructions();
        return static_cast<int>(std::count(v.begin(), v.end(), inst));
    }

    int writesStartingWith(const std::string &head) const
    {
        int n = 0;
        // rfind with position 0 tests for a prefix only and does not search the rest of the
        // string.
        for (const std::string &w : writes())
            n += w.rfind(head, 0) == 0 ? 1 : 0;
        return n;
    }

    QTemporaryDir dir;
    emu::FpgaDevice *fpga = nullptr;
    StreamConfigPart *stream = nullptr;
};

// ---- fastProgram ----

TEST_F(SramTest, OnePageImageIsOneChunkBetweenPreambleAndTail)
{
    build();
    open();
    const std::string path = image(100); // well under one page
    EXPECT_EQ(dev.fastProgram(path, vx::VX2H_55_ID), (ResultPair { true, "Finished" }));

    const std::vector<std::string> w = writes();
    // The length bytes hold the count less one: 3A 00 is 58, so 59 bytes follow, and 1B 07 adds
    // eight bits. The preamble is 60 bytes of FF.
    const std::string preamble = "19 3A 00 " + repeat("FF", 59) + " 1B 07 FF";
    EXPECT_EQ(std::count(w.begin(), w.end(), preamble), 1);
    EXPECT_EQ(writesStartingWith("11 FE 00"), 1);
    const auto chunk
        = std::find_if(w.begin(), w.end(), [](const std::string &s) { return s.rfind("11 FE 00", 0) == 0; });
    ASSERT_NE(chunk, w.end());
    // FE 00 stands for 255 bytes, each three characters long in the text. The last byte of the
    // page of 256 goes out as eight bits with 13 07.
    EXPECT_EQ(chunk->size(), std::string("11 FE 00 ").size() + 255 * 3 + std::string("13 07 FF").size());
    EXPECT_EQ(chunk->substr(chunk->size() - 8, 5), "13 07");
    // One byte, seven bits and a last bit that goes with the exit from Shift-DR: 16 bits of ones
    // that end the stream.
    EXPECT_EQ(std::count(w.begin(), w.end(), "39 00 00 FF 1B 06 FF 6B 00 81"), 1);
    // 480 bits of preamble, one page of 256 * 8 = 2048 bits and 16 bits of tail, 2544 in all.
    EXPECT_EQ(stream->bits(), 480u + 2048u + 16u);

    std::vector<std::pair<std::string, int>> programming;
    for (const auto &p : progress)
        if (p.first == "Programming...")
            programming.push_back(p);
    // The value is reported per chunk, so a single page gives just 0 and no closing 100.
    EXPECT_EQ(programming, (std::vector<std::pair<std::string, int>> { { "Programming...", 0 } }));
    EXPECT_EQ(progress.front(), (std::pair<std::string, int> { "Preparing data...", 0 }));
    EXPECT_EQ(messageCount("User Code: 0x0000ECB1"), 1);
    EXPECT_EQ(messageCount("Status Code: 0x00002000"), 1);
    EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
}

TEST_F(SramTest, ProgressPerChunkWithIntegerDivision)
{
    build();
    open();
    const std::string path = image(256 * 3); // 20 + header + payload: four pages
    dev.fastProgram(path, vx::VX2H_55_ID);
    std::vector<int> values;
    for (const auto &p : progress)
        if (p.first == "Programming...")
            values.push_back(p.second);
    // The 768 payload bytes and what stands before them need a fourth page. Chunk i reports i *
    // 100 / 4.
    EXPECT_EQ(values, (std::vector<int> { 0, 25, 50, 75 }));
    EXPECT_EQ(writesStartingWith("11 FE 00"), 4);
}

TEST_F(SramTest, SramIsClearedOnlyWhenDoneWasSet)
{
    for (bool doneBefore : { true, false }) {
        SCOPED_TRACE(doneBefore);
        // Each pass needs a new board, since the DONE state of the first load would otherwise
        // decide the second.
        board = std::make_shared<emu::Board>(clock);
        emu::FpgaConfig config;
        config.status = doneBefore ? emu::fpga_status::DONE_FINAL : 0;
        build(config);
        open();
        dev.fastProgram(image(10), vx::VX2H_55_ID);
        EXPECT_EQ(count(emu::fpga_op::ISC_ERASE), doneBefore ? 1 : 0);
        dev.closeDevice();
    }
}

TEST_F(SramTest, StopRequestBeforeTheStreamSendsOnlyTheTail)
{
    build();
    open();
    const std::string path = image(600);
    // The request waits before the call, so not one page goes out.
    vx::QuitQueue().put(vx::STOP_REQUEST);
    EXPECT_EQ(dev.fastProgram(path, vx::VX2H_55_ID), (ResultPair { false, "Terminated" }));
    EXPECT_EQ(writesStartingWith("11 FE 00"), 0);
    const std::vector<std::string> w = writes();
    // The tail is still needed: it takes the TAP out of Shift-DR, where the preamble left it.
    EXPECT_EQ(std::count(w.begin(), w.end(), "39 00 00 FF 1B 06 FF 6B 00 81"), 1);
    // Without ISC_DISABLE the load is not closed, and no status or user code is reported.
    EXPECT_EQ(count(emu::fpga_op::ISC_DISABLE), 0);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
}

TEST_F(SramTest, StopRequestDuringTheStreamKeepsTheChunksSent)
{
    build();
    open();
    const std::string path = image(256 * 3);
    QObject::connect(&dev, &Base_JTAG_Mode::progressChanged, [](const QString &t, int v) {
        // The 25 comes with the second of four chunks, which still goes out. The request is seen
        // before the third, so two chunks are counted.
        if (t == "Programming..." && v == 25)
            vx::QuitQueue().put(vx::STOP_REQUEST);
    });
    EXPECT_EQ(dev.fastProgram(path, vx::VX2H_55_ID), (ResultPair { false, "Terminated" }));
    EXPECT_EQ(writesStartingWith("11 FE 00"), 2);
}

TEST_F(SramTest, ConfigureFailedWhenDoneStaysClear)
{
    build();
    stream->failing = true;
    open();
    EXPECT_EQ(dev.fastProgram(image(10), vx::VX2H_55_ID), (ResultPair { false, "Configure Failed" }));
    EXPECT_EQ(messageCount("Status Code: 0x00000000"), 1) << "the status is reported before the test";
}

TEST_F(SramTest, MissingImageIsAnErrorAfterThePreamble)
{
    build();
    open();
    // The image is read only after the preamble has been sent. The exception passes without the
    // tail, and the chain stays in Shift-DR.
    EXPECT_THROW(dev.fastProgram(dir.filePath("none.fs").toStdString(), vx::VX2H_55_ID), vx::FileFormatError);
    EXPECT_EQ(board->chain().state(), emu::TapState::ShiftDr);
}

TEST_F(SramTest, LostCableIsNeverReportedAsSuccess)
{
    build();
    open();
    const std::string path = image(256 * 2);
    bool armed = false;
    QObject::connect(&dev, &Base_JTAG_Mode::progressChanged, [&](const QString &t, int) {
        // Armed once, at the 0 of the first chunk. The message count below then shows that the
        // loss is reported a single time.
        if (t == "Programming..." && !armed) {
            armed = true;
            board->shortWrite(10); // the next chunk reaches the cable only in part
        }
    });
    EXPECT_EQ(dev.fastProgram(path, vx::VX2H_55_ID), (ResultPair { false, "Cable lost!" }));
    EXPECT_EQ(messageCount("Cable lost!"), 1);
}

struct ChecksumCase {
    const char *name;
    // No checksum and an empty one are separate cases, and both end in "Verify Failed" when a
    // verify is asked for.
    std::optional<std::string> checksum;
    ResultPair result;
};

void PrintTo(const ChecksumCase &c, std::ostream *os)
{
    *os << c.name;
}

class SramVerifyTest : public SramTest, public ::testing::WithParamInterface<ChecksumCase> { };

TEST_P(SramVerifyTest, ChecksumOfTheReadBack)
{
    const ChecksumCase &c = GetParam();
    // A small device keeps the read-back short.
    build(emu::FpgaConfig::forIdcode(vx::VX1P_1_ID));
    open();
    std::vector<std::uint8_t> row(static_cast<std::size_t>(fpga->sram().rowLength()), 0);
    const std::uint16_t word = 0xABCD;
    // The word is laid into the first 16 cells with its top bit first: bit 15 goes to cell 0 and
    // bit 0 to cell 15. The other cells add nothing, so the checksum is ABCD.
    for (int k = 0; k < 16; ++k)
        row[static_cast<std::size_t>(k)] = (word >> (15 - k)) & 1;
    fpga->sram().setRow(0, row);
    progress.clear();
    // The last argument asks for the read-back. The stream part does not write to the cells, so
    // the row set above is still there to be read.
    EXPECT_EQ(dev.fastProgram(image(10), vx::VX1P_1_ID, c.checksum, true), c.result);
    EXPECT_NE(std::find(progress.begin(), progress.end(),
                  std::pair<std::string, int> { "Computing checksum...", 100 }),
        progress.end());
}

// A leading 0x is accepted, but the digits are compared with regard to letter case: "abcd" fails
// where "ABCD" passes.
INSTANTIATE_TEST_SUITE_P(Checksums, SramVerifyTest,
    ::testing::Values(ChecksumCase { "Prefixed", std::string("0xABCD"), { true, "Verify success" } },
        ChecksumCase { "Plain", std::string("ABCD"), { true, "Verify success" } },
        ChecksumCase { "LowerCase", std::string("abcd"), { false, "Verify Failed" } },
        ChecksumCase { "Other", std::string("0xABCE"), { false, "Verify Failed" } },
        ChecksumCase { "None", std::nullopt, { false, "Verify Failed" } },
        ChecksumCase { "Empty", std::string(), { false, "Verify Failed" } }),
    [](const ::testing::TestParamInfo<ChecksumCase> &i) { return i.param.name; });

TEST_F(SramTest, VerifySuccessButDoneClearIsConfigureFailed)
{
    build(emu::FpgaConfig::forIdcode(vx::VX1P_1_ID));
    stream->failing = true;
    open();
    // Erased rows sum to 0000.
    EXPECT_EQ(dev.fastProgram(image(10), vx::VX1P_1_ID, std::string("0x0000"), true),
        (ResultPair { false, "Configure Failed" }));
}

// ---- program ----

class RowProgramTest : public SramTest {
protected:
    /// A .fs file of raw data lines.
    std::string rowsFile(const std::vector<std::string> &lines)
    {
        // The first line is a comment line that must not count as a row. Each call writes the same
        // rows.fs, so a test can hold one such file at a time.
        QByteArray text = "//Device: test\n";
        for (const std::string &l : lines)
            text += QByteArray::fromStdString(l) + "\n";
        const QString path = dir.filePath("rows.fs");
        testsupport::writeFile(path, text);
        return path.toStdString();
    }

    static std::string rowBits(int n, unsigned seed)
    {
        std::string s;
        // Different seeds give different rows: seed * 7 leaves the remainders 1, 2 and 0 for the
        // seeds 1, 2 and 3. With seed 1, i = 0 gives 7 % 3 = 1 and a '0', and i = 2 gives 33 % 3 =
        // 0 and a '1'.
        for (int i = 0; i < n; ++i)
            s.push_back(((i * 13 + seed * 7 + i / 5) % 3) == 0 ? '1' : '0');
        return s;
    }

    // The emulated SRAM holds one byte per cell, with the value 0 or 1, in the order of the
    // characters.
    std::vector<std::uint8_t> asCells(const std::string &bits)
    {
        std::vector<std::uint8_t> out;
        for (char ch : bits)
            out.push_back(ch == '1' ? 1 : 0);
        return out;
    }
};

TEST_F(RowProgramTest, Vx1p6RowsStartAtTheFifthCharacterAndShortLinesAreSkipped)
{
    build(emu::FpgaConfig::forIdcode(vx::VX1P_6_ID));
    open();
    const int n = 2836;
    const std::string r0 = rowBits(n, 1), r1 = rowBits(n, 2), r2 = rowBits(n, 3);
    // The good lines have 2840 characters, of which the first four are dropped. The leading four
    // differ from line to line, so a wrong offset would show in the cells. The short lines, one of
    // them a single character below 2836, take no row number, and the good ones land in rows 0, 1
    // and 2.
    const std::string path
        = rowsFile({ "0000" + r0, "1111", "", "1010" + r1, std::string(n - 1, '1'), "0101" + r2 });
    EXPECT_EQ(dev.program(path, vx::VX1P_6_ID), (ResultPair { true, "Finished" }));
    EXPECT_EQ(fpga->sram().row(0), asCells(r0));
    EXPECT_EQ(fpga->sram().row(1), asCells(r1));
    EXPECT_EQ(fpga->sram().row(2), asCells(r2));
    // Three rows give two values, because the first row reports none. Both are 0 by integer
    // division over the 1224 rows.
    EXPECT_EQ(progress,
        (std::vector<std::pair<std::string, int>> {
            { "Programming..", 100 / 1224 }, { "Programming..", 200 / 1224 } }));
    EXPECT_EQ(messageCount("Programming..."), 1);
    EXPECT_EQ(lastInstructions(5), (std::vector<std::uint32_t> { 0x08, 0x3A, 0x02, 0x11, 0x41 }));
}

TEST_F(RowProgramTest, TwoPrefixDevicesEndEveryRowWithTwoZeros)
{
    // The two devices join the chain before the FPGA, with instruction registers of 4 and 6 bits
    // that match the strings given to open().
    board->addBypass(4);
    board->addBypass(6);
    build(emu::FpgaConfig::forIdcode(vx::VX1P_1_ID));
    open({ "1111", "111111" });
    const int n = 1216;
    const std::string path = rowsFile({ rowBits(n, 1), rowBits(n, 2) });
    dev.program(path, vx::VX1P_1_ID);
    int tails = 0;
    // 13 00 00 shifts one zero and 4B 00 01 a second one together with the exit, one for each
    // bypass register. It is counted once per row.
    for (const std::string &w : writes())
        tails += w == "13 00 00 4B 00 01" ? 1 : 0;
    EXPECT_EQ(tails, 2);
    EXPECT_EQ(fpga->sram().row(1), asCells(rowBits(n, 2)));
}

TEST_F(RowProgramTest, StopEndsTheRowsButStillClosesTheLoad)
{
    build(emu::FpgaConfig::forIdcode(vx::VX1P_1_ID));
    open();
    const int n = 1216;
    const std::string path = rowsFile({ rowBits(n, 1), rowBits(n, 2), rowBits(n, 3) });
    // The request is looked at after a row has been sent, so the first of the three rows still
    // goes out.
    vx::QuitQueue().put(vx::STOP_REQUEST);
    // The outcome is the device's DONE bit, here set by the closing instructions.
    EXPECT_EQ(dev.program(path, vx::VX1P_1_ID), (ResultPair { true, "Finished" }));
    EXPECT_TRUE(progress.empty()) << "only the first row went out";
    // The closing sequence is the same as after a full load. It makes the model raise DONE, so the
    // result here does not tell a stopped load from a finished one.
    EXPECT_EQ(lastInstructions(5), (std::vector<std::uint32_t> { 0x08, 0x3A, 0x02, 0x11, 0x41 }));
}

TEST_F(RowProgramTest, DeviceWithoutRowsIsRefusedBeforeAnythingIsSent)
{
    build();
    open();
    // The row length depends on the IDCODE, so an unknown one has to be refused before the first
    // write.
    EXPECT_THROW(dev.program(rowsFile({ "0101" }), "12345678"), vx::ValueError);
    EXPECT_TRUE(since().empty());
}

TEST_F(RowProgramTest, FileWithoutAWholeRowIsAnError)
{
    build(emu::FpgaConfig::forIdcode(vx::VX1P_1_ID));
    open();
    // A row of this device has 1216 cells. The longer line is one character short and is skipped,
    // so no row is left.
    EXPECT_THROW(
        dev.program(rowsFile({ "0101", std::string(1215, '0') }), vx::VX1P_1_ID), vx::FileFormatError);
    // The error comes when the row scan is already open, and the chain stays in Shift-DR.
    EXPECT_EQ(board->chain().state(), emu::TapState::ShiftDr);
}

} // namespace
