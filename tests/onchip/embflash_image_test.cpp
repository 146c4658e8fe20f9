// Whole-image embedded-flash programming against the emulated FPGA: the boot pattern, the
// image and user-flash rows, verify, the restart that boots the design, and background mode.

#include "embflash_bench.h"

#include <QDir>

#include "support/bitstream_writer.h"

#include <QTemporaryDir>

using namespace progtest;
using Area = emu::EmbFlashPart::Area;

namespace {

// Image rows and user-flash rows report their progress under this same text, so
// progressOf(kProgrammingRows) returns both in one list, in the order they were tried.
const std::string kProgrammingRows = "Programming...";

// Reads four bytes as one big-endian word, the order in which the flash rows hold their words:
// bytes 56 58 31 50 give 0x56583150. at() throws when fewer than four bytes are left, so a wrong
// offset fails the test instead of reading past the vector.
std::uint32_t wordOf(const std::vector<std::uint8_t> &bytes, std::size_t at)
{
    // Each byte is widened to 32 bits before its shift. A plain uint8_t would be promoted to a
    // signed int, and a byte of 0x80 or more shifted left by 24 would run into the sign bit.
    return std::uint32_t { bytes.at(at) } << 24 | std::uint32_t { bytes.at(at + 1) } << 16
        | std::uint32_t { bytes.at(at + 2) } << 8 | bytes.at(at + 3);
}

// Adds input files to the bench. A typical test calls build(), open() and eraseFirst(), then
// jtag_ef_prog() once, and afterwards compares the emulated cells, the messages and the
// instruction counts.
class EmbFlashImage : public EmbFlashBench {
protected:
    // Kept apart from design() so that a test can hold on to the recipe, write the file from it
    // and later compute the expected flash content from it with loadedFsImage().
    testsupport::BitstreamRecipe recipe(const std::string &idcode, const std::string &usercode)
    {
        testsupport::BitstreamRecipe r;
        r.format = testsupport::HeaderFormat::Old;
        r.idcode = idcode;
        r.usercode = usercode;
        r.payload = testsupport::patternBytes(3000, 7);
        return r;
    }
    // The ID code goes into the file and need not be that of the built device, which is how a test
    // gets a design for another part. The file name is fixed, so two different designs cannot lie
    // side by side in one test.
    std::string design(const std::string &idcode, const std::string &usercode = "5EED0001")
    {
        return testsupport::writeFs(dir.path(), "design.fs", recipe(idcode, usercode)).toStdString();
    }
    std::string file(const std::string &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(QString::fromStdString(name));
        testsupport::writeFile(path, bytes);
        return path.toStdString();
    }
    std::string binOf(const std::string &name, const std::vector<std::uint8_t> &bytes)
    {
        // The length is passed explicitly, so zero bytes do not end the data, and QByteArray makes
        // its own copy, so the vector may be a temporary.
        return file(
            name, QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size())));
    }
    /// A user-flash file for @p device (hex words "[row:word] data").
    std::string userFlash(const std::string &device, const std::vector<std::string> &lines)
    {
        // Both header lines are needed: the UserFlashFileWithoutHeader case shows that a file
        // without them is refused. A device of VX1P-4 gives the line "//Device-package: VX1P-4-X".
        QByteArray text = QByteArray("//File Format: hex\n//Device-package: ") + device.c_str() + "-X\n";
        for (const std::string &l : lines)
            text += QByteArray(l.c_str()) + "\n";
        return file("user.txt", text);
    }
    /// Flash bytes of the main array from row 0.
    std::vector<std::uint8_t> mainBytes(int rows) const
    {
        // Rows are joined without gaps, so cell c of row r is found at index r * 256 + c; index
        // 516, for example, is the fifth byte of row 2.
        std::vector<std::uint8_t> out;
        for (int r = 0; r < rows; ++r) {
            const std::vector<std::uint8_t> row = flash->rowBytes(Area::Main, r);
            out.insert(out.end(), row.begin(), row.end());
        }
        return out;
    }
    // The erase comes first and its traces are dropped afterwards, so that later counts such as
    // loads(0x3C) cover the run under test alone. A failed ASSERT in here ends only this helper;
    // the calling test still goes on.
    void eraseFirst(const std::string &idcode)
    {
        ASSERT_TRUE(dev.ef_erase(idcode));
        board->chain().clearRecords();
        messages.clear();
        progress.clear();
        mark();
    }

    // The folder and its contents are deleted with the fixture, and gtest builds a new fixture for
    // each test, so no input file or result carries over to the next one.
    QTemporaryDir dir;
};

class EmbFlashImagePerKind : public EmbFlashImage, public ::testing::WithParamInterface<FlashKindCase> { };

// Runs the same programming once per flash kind. The kinds differ in how often they restart on the
// way, but must end with the same messages, cells and user code.
TEST_P(EmbFlashImagePerKind, VerifiedImageBootsAndShowsItsOwnUserCode)
{
    const FlashKindCase &k = GetParam();
    build(k.idcode);
    open();
    eraseFirst(k.idcode);
    const testsupport::BitstreamRecipe r = recipe(k.idcode, "5EED0001");
    const std::string path = testsupport::writeFs(dir.path(), "design.fs", r).toStdString();

    // The third argument selects the information area and the fourth asks for a verify, so this
    // call writes the main array and reads it back.
    dev.jtag_ef_prog(path, k.idcode, false, true);

    // The whole list is compared, so an extra, missing or reordered message fails as well. The
    // user code can only be the design's own if the closing restart loaded it from the flash.
    EXPECT_EQ(messageTexts(),
        (std::vector<std::string> {
            "Verify success!", "Status Code: 0x0001B020", "User Code: 0x5EED0001", "Finished!" }));
    EXPECT_EQ(dev.readUserCode().first, "5EED0001");
    EXPECT_TRUE(fpga->done());
    EXPECT_EQ(dev.eflash, k.kind);
    // Word 0 is the autoboot pattern and the loaded image follows it whole.
    const std::vector<std::uint8_t> image = testsupport::loadedFsImage(r);
    // One row more than the image has whole rows. That covers the image and the four pattern bytes
    // in front of it as long as the size leaves a remainder of at most 252 after division by 256;
    // a change of the payload size has to keep to this.
    const std::vector<std::uint8_t> cellsRead = mainBytes(static_cast<int>(image.size() / 256) + 1);
    EXPECT_EQ(wordOf(cellsRead, 0), 0x56583150u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), cellsRead.begin() + 4));
    // A streamed operand is evaluated only when the expectation fails, so front() is not called on
    // the empty list of a passing run.
    EXPECT_TRUE(flash->faultLog().empty()) << flash->faultLog().front();
    EXPECT_EQ(progress.front(), (std::pair<std::string, int> { "Reading BitStream File...", 1 }));
    // TSMC restarts once on its read pattern before the verify; ZOVAV restarts in its
    // preparation; every kind restarts at the end.
    EXPECT_EQ(loads(0x3C), k.kind == vx::EFlash::SMIC ? 1 : 2);
}

// The generated name becomes the last part of the test name, so it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, EmbFlashImagePerKind, ::testing::ValuesIn(flashKinds()),
    [](const ::testing::TestParamInfo<FlashKindCase> &i) { return std::string(i.param.name); });

// The ID code in the file is not compared with the device before writing: the rows go in, and only
// the restart shows that the design does not start. The run still closes with "Finished!".
TEST_F(EmbFlashImage, DesignOfAnotherDeviceDoesNotWakeUp)
{
    build(vx::VX1P_4B_ID);
    open();
    eraseFirst(vx::VX1P_4B_ID);
    dev.jtag_ef_prog(design(vx::VX1P_1_ID), vx::VX1P_4B_ID);
    EXPECT_EQ(messageTexts(),
        (std::vector<std::string> {
            "Status Code: 0x00011020", "Finished, NOT wakes up", "User Code: 0x00000000", "Finished!" }));
    // Of the four messages only this one counts as an error; the status and user codes are
    // reported as plain text even though the design did not start.
    EXPECT_EQ(errors(), (std::vector<std::string> { "Finished, NOT wakes up" }));
    EXPECT_EQ(loads(0x73), 0) << "no verify asked for";
}

// Follows word 0 through a TSMC run: it holds the read pattern during the verify and the autoboot
// pattern at the end. Every bit set in 0x56583150 is also set in 0xF6F83F5F (0x56 & 0xF6 is 0x56),
// so the second write only has to clear bits and needs no erase.
TEST_F(EmbFlashImage, TsmcVerifyRunsOnTheReadPatternAndThenStampsTheAutobootWord)
{
    build(vx::VX1P_4B_ID);
    open();
    eraseFirst(vx::VX1P_4B_ID);
    // A 512-byte .bin: with the pattern in front its last four bytes need a row of their own.
    const std::vector<std::uint8_t> bytes = testsupport::patternBytes(512, 3);
    // 512 bytes and the 4 of the pattern make 516, so rows 0 and 1 are full and row 2 takes the
    // remaining four.
    const std::string path = binOf("image.bin", bytes);
    std::vector<std::uint32_t> wordZeroAtVerify;
    // A connection to a plain lambda is direct, so the lambda runs inside the emitting call and
    // sees the cells exactly as they are when the verify starts. A look at the flash after the run
    // would find only the final word.
    QObject::connect(&dev, &Base_JTAG_Mode::progressChanged, [&](const QString &t, int v) {
        if (t == "Verifying..." && v == 0 && wordZeroAtVerify.empty())
            wordZeroAtVerify.push_back(flash->word(Area::Main, 0, 0));
    });

    dev.jtag_ef_prog(path, vx::VX1P_4B_ID, false, true);

    EXPECT_EQ(wordZeroAtVerify, (std::vector<std::uint32_t> { 0xF6F83F5F }));
    EXPECT_EQ(flash->word(Area::Main, 0, 0), 0x56583150u);
    // Three rows were written; the fourth is read along to show that nothing spilled over.
    const std::vector<std::uint8_t> cellsRead = mainBytes(4);
    std::vector<std::uint8_t> expected = bytes;
    // These entries are replaced in the file's own numbering. With the pattern in front they sit
    // at cells 24 and 25.
    expected[20] = expected[21] = 0xFF; // the bitstream reader's two entries
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), cellsRead.begin() + 4));
    // File offset 508 lands at cell 508 + 4 = 512, the first word of row 2. An image cut to its
    // own two rows would lose exactly this word.
    EXPECT_EQ(wordOf(cellsRead, 512), wordOf(bytes, 508)) << "the image's last four bytes";
    EXPECT_TRUE(
        std::all_of(cellsRead.begin() + 516, cellsRead.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(
        progressOf("Preparing..."), (std::vector<std::pair<std::string, int>> { { "Preparing...", 1 } }));
    EXPECT_EQ(messageCount("Verify success!"), 1);
    // 192 word reads in total: the verify covers the partly filled third row too, but does not go
    // on to the rest of the array.
    EXPECT_EQ(flash->counters().wordReads, 3u * 64u) << "the three rows written, no more";
    EXPECT_EQ(messageCount("Finished, NOT wakes up"), 1) << "random bytes are no design";
}

// A verify that fails must not make the device boot the image, so the autoboot word may be stamped
// only after a passed verify.
TEST_F(EmbFlashImage, FailedVerifyEndsWithoutRestartAndLeavesTheReadPattern)
{
    build(vx::VX1P_4B_ID);
    open();
    eraseFirst(vx::VX1P_4B_ID);
    // From here on a read through 0x73 returns this fixed value instead of the cells, so the
    // comparison already fails at the first word although the flash was written correctly.
    fpga->overrideRegister(0x73, 0x0BADBEEF, 32);
    dev.jtag_ef_prog(design(vx::VX1P_4B_ID), vx::VX1P_4B_ID, false, true);
    EXPECT_EQ(errors(), (std::vector<std::string> { "Verify Failed at 0", "Verify Failed!" }));
    EXPECT_EQ(messageCount("Finished!"), 0);
    EXPECT_EQ(loads(0x3C), 1) << "only the restart before the verify";
    EXPECT_EQ(instructions().back(), 0x02u);
    // The read pattern is still in word 0, which proves that the autoboot word was not written
    // after the failure.
    EXPECT_EQ(flash->word(Area::Main, 0, 0), 0xF6F83F5Fu);
}

TEST_F(EmbFlashImage, McuImageKeepsItsFirstBytes)
{
    // An MCU-family part: no pattern in front, nothing dropped, the short ending.
    build(vx::VX1PS_2C_ID);
    open();
    eraseFirst(vx::VX1PS_2C_ID);
    const std::vector<std::uint8_t> bytes = testsupport::patternBytes(700, 9);
    // The fifth argument marks the file as an MCU image. 700 bytes then take three rows, starting
    // at cell 0.
    dev.jtag_ef_prog(binOf("mcu.bin", bytes), vx::VX1PS_2C_ID, false, true, true);
    std::vector<std::uint8_t> expected = bytes;
    expected[20] = expected[21] = 0xFF; // the bitstream reader's two entries
    const std::vector<std::uint8_t> cellsRead = mainBytes(3);
    // Compared from cell 0, not from cell 4 as in the design tests, since no pattern was put in
    // front.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), cellsRead.begin()));
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { "Verify success!" }));
    EXPECT_EQ(instructions().back(), 0x02u);
    EXPECT_EQ(loads(0x3C), 1);
    EXPECT_EQ(loads(0x41), 0) << "no status report";
}

// The ID string passed in matches no flash kind, so eflash stays empty. The image must still go
// out whole, without the pattern that a known design part would get in front.
TEST_F(EmbFlashImage, McuImageOnADeviceOfNoKnownKindLosesNothing)
{
    build(vx::VX1P_4B_ID);
    open();
    const std::vector<std::uint8_t> bytes = testsupport::patternBytes(256, 5);
    dev.jtag_ef_prog(binOf("mcu.bin", bytes), "12345678", false, false, true);
    EXPECT_FALSE(dev.eflash.has_value());
    std::vector<emu::ScanRecord> words;
    // instructions.back() is the instruction of the last device in the chain, here the only one.
    // Keeping the scans made under 0x71 leaves the row writes: first the address, then the data
    // words.
    for (const emu::ScanRecord &s : drScans())
        if (s.instructions.back() == 0x71)
            words.push_back(s);
    // 256 bytes are 64 words. Four more bytes in front would have needed a second row and given
    // 130 scans, so the count alone rules out a pattern. It is an ASSERT because the next lines
    // index the list.
    ASSERT_EQ(words.size(), 65u) << "one row: its address and 64 words";
    EXPECT_EQ(tdiValue(words[0]), 0u) << "row 0";
    EXPECT_EQ(tdiValue(words[1]), wordOf(bytes, 0));
    EXPECT_EQ(tdiValue(words[64]), wordOf(bytes, 252));
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { "Finished!" }));
}

TEST_F(EmbFlashImage, UserFlashRowsOfTheVx1p4AreComplementedAtTheTopRows)
{
    build(vx::VX1P_4_ID);
    open();
    eraseFirst(vx::VX1P_4_ID);
    // Row index x lands at row 1023 - x, word y at slot 63 - y; missing words read FFFFFFFF.
    const std::string uf = userFlash("VX1P-4", { "[0:0] 0000005A", "[2:1] 12345678" });
    const testsupport::BitstreamRecipe r = recipe(vx::VX1P_4_ID, "5EED0001");
    const std::string path = testsupport::writeFs(dir.path(), "design.fs", r).toStdString();
    dev.jtag_ef_prog(path, vx::VX1P_4_ID, false, false, false, uf);

    // Line [0:0] goes to row 1023, slot 63, and 0000005A is stored as its complement FFFFFFA5.
    EXPECT_EQ(flash->word(Area::Main, 1023, 63), 0xFFFFFFA5u);
    // No line gives this word, so it counts as FFFFFFFF and is stored as zero.
    EXPECT_EQ(flash->word(Area::Main, 1023, 0), 0x00000000u);
    // Row index 1 has no line, but it lies below the highest index used, 2, so it is written as a
    // row of missing words, which are zeros once complemented.
    EXPECT_EQ(flash->rowBytes(Area::Main, 1022), std::vector<std::uint8_t>(256, 0x00));
    // Line [2:1] goes to row 1023 - 2 = 1021, slot 63 - 1 = 62, with 12345678 complemented to
    // EDCBA987.
    EXPECT_EQ(flash->word(Area::Main, 1021, 62), 0xEDCBA987u);
    EXPECT_EQ(flash->word(Area::Main, 1021, 63), 0u);
    // Index 3 is beyond the last line of the file, so its row stays erased. Row 896 below is the
    // lowest of the 128 user rows.
    EXPECT_EQ(flash->rowBytes(Area::Main, 1020), std::vector<std::uint8_t>(256, 0xFF));
    EXPECT_EQ(flash->rowBytes(Area::Main, 896), std::vector<std::uint8_t>(256, 0xFF));

    // Every progress value divides by 1024: image rows, then each user row tried, then 100.
    std::vector<int> expected;
    // Rounds up to whole rows: the image, the 4 pattern bytes, and 255 so that a started row
    // counts as one.
    const int imageRows = static_cast<int>((testsupport::loadedFsImage(r).size() + 4 + 255) / 256);
    for (int x = 0; x < imageRows; ++x)
        expected.push_back(x * 100 / 1024);
    // All 128 user rows report progress, also those the file leaves out, from 896 * 100 / 1024 =
    // 87 up to 1023 * 100 / 1024 = 99.
    for (int i = 896; i <= 1023; ++i)
        expected.push_back(i * 100 / 1024);
    expected.push_back(100);
    std::vector<int> got;
    for (const auto &p : progressOf(kProgrammingRows))
        got.push_back(p.second);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(messageCount("User Code: 0x5EED0001"), 1) << "the design boots with its user flash";
}

// Programs the largest mix of image and user rows used here for this part. The values fit a
// divisor of 336 + 48 = 384 rows: 335 * 100 / 384 is 87, and so is 336 * 100 / 384, so the step to
// the user rows shows no jump.
TEST_F(EmbFlashImage, Vx1p1With336ImageRowsReachesEightySevenBeforeItsUserRows)
{
    build(vx::VX1P_1_ID);
    open();
    eraseFirst(vx::VX1P_1_ID);
    // 335 rows of file and the pattern: 336 rows, the last holding the file's last four bytes.
    const std::vector<std::uint8_t> bytes = testsupport::patternBytes(335 * 256, 11);
    // Upwards from row 336, words in order, missing words 00000000, bytes as in the file.
    const std::string uf = userFlash("VX1P-1", { "[0:3] 0000005A", "[1:0] A5A5A5A5" });
    dev.jtag_ef_prog(binOf("big.bin", bytes), vx::VX1P_1_ID, false, false, false, uf);

    std::vector<int> got;
    for (const auto &p : progressOf(kProgrammingRows))
        got.push_back(p.second);
    // Has to stop the test when the count is wrong, because the lines below index up to entry 383.
    ASSERT_EQ(got.size(), 336u + 48u + 1u);
    EXPECT_EQ(got[335], 87);
    EXPECT_EQ(got[336], 87);
    EXPECT_EQ(got[336 + 47], 99);
    EXPECT_EQ(got.back(), 100);
    // 335 * 256 file bytes start at cell 4, so the last four begin at cell 335 * 256, the first
    // word of row 335. The rest of that row keeps its FF fill.
    EXPECT_EQ(flash->word(Area::Main, 335, 0), wordOf(bytes, 335 * 256 - 4));
    EXPECT_EQ(flash->word(Area::Main, 335, 1), 0xFFFFFFFFu);
    // Line [0:3] lands in the first user row at word 3 unchanged. Neither the complement nor the
    // reversed slot order of the VX1P-4 applies to this part.
    EXPECT_EQ(flash->word(Area::Main, 336, 3), 0x0000005Au);
    EXPECT_EQ(flash->word(Area::Main, 336, 0), 0u);
    EXPECT_EQ(flash->word(Area::Main, 337, 0), 0xA5A5A5A5u);
    EXPECT_EQ(flash->rowBytes(Area::Main, 338), std::vector<std::uint8_t>(256, 0xFF));
}

// A stop request raised while the user rows are written must take effect after the current row and
// end the run at once, with no closing steps and no "Finished!".
TEST_F(EmbFlashImage, StopDuringTheUserRowsTerminatesInProgrammingMode)
{
    build(vx::VX1P_4_ID);
    open();
    eraseFirst(vx::VX1P_4_ID);
    std::vector<std::string> lines;
    char line[32];
    // One line for each of the 128 user rows, so that every row would be written if the run went
    // on and the first row still blank shows where it stopped.
    for (int x = 0; x < 128; ++x) {
        std::snprintf(line, sizeof line, "[%X:0] 00000001", x); // indexes are hex
        lines.push_back(line);
    }
    const std::string uf = userFlash("VX1P-4", lines);
    bool asked = false;
    QObject::connect(&dev, &Base_JTAG_Mode::progressChanged, [&](const QString &t, int v) {
        // Several rows share the value 90, so the flag makes sure that a single request is queued.
        // Row 921 still gives 92100 / 1024 = 89.
        if (!asked && t == "Programming..." && v == 90) {
            asked = true;
            vx::QuitQueue().put(vx::STOP_REQUEST);
        }
    });
    dev.jtag_ef_prog(design(vx::VX1P_4_ID), vx::VX1P_4_ID, false, false, false, uf);

    EXPECT_EQ(messageTexts(), (std::vector<std::string> { "Terminated" }));
    EXPECT_EQ(errors(), (std::vector<std::string> { "Terminated" }));
    // 922 * 100 / 1024 is the first 90: rows 896 to 922 are written, the rest not.
    EXPECT_EQ(flash->word(Area::Main, 922, 63), 0xFFFFFFFEu);
    EXPECT_EQ(flash->rowBytes(Area::Main, 923), std::vector<std::uint8_t>(256, 0xFF));
    // The device stays in programming mode because the sequence that would leave it is not sent
    // after a stop.
    EXPECT_TRUE(fpga->iscEnabled()) << "nothing more is sent";
    EXPECT_EQ(progressOf(kProgrammingRows).back(), (std::pair<std::string, int> { kProgrammingRows, 90 }));
}

// Describes the devices around the FPGA by their instruction register lengths: before and after
// are given in chain order, and two empty lists mean the FPGA is alone.
struct ChainCase {
    const char *name;
    std::vector<int> before;
    std::vector<int> after;
};

// gtest finds this overload through the namespace of ChainCase and prints the case name in failure
// texts; without it the parameter would appear as raw bytes.
void PrintTo(const ChainCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmbFlashBackground : public EmbFlashImage, public ::testing::WithParamInterface<ChainCase> { };

// Programs the flash while a design is running. The pins must keep their levels and the design
// must survive, so there may be no restart, no read pattern in word 0 and no report of status or
// user code.
TEST_P(EmbFlashBackground, EndsWithExtestLoadedAndTheDesignStillRunning)
{
    const ChainCase &c = GetParam();
    emu::FpgaConfig config = emu::FpgaConfig::forIdcode(vx::VX1P_4B_ID);
    // The device starts out as already configured, so that done() at the end can show whether the
    // run cleared the design.
    config.status = emu::fpga_status::DONE_FINAL;
    config.boundaryLength = 40;
    build(config, c.before);
    dev.eflash = vx::EFlash::TSMC;
    // build() places the leading devices and the FPGA; the trailing ones have to be added
    // afterwards so that they come behind it.
    for (int ir : c.after)
        board->addBypass(ir);
    std::vector<std::string> prefix;
    std::vector<std::string> suffix;
    // BYPASS is all ones in an instruction register of any length: a length of 5 gives "11111".
    for (int ir : c.before)
        prefix.push_back(std::string(static_cast<std::size_t>(ir), '1'));
    for (int ir : c.after)
        suffix.push_back(std::string(static_cast<std::size_t>(ir), '1'));
    std::vector<std::uint8_t> pins(40);
    // An uneven pattern, 0 1 0 repeated, with 13 of the 40 cells set. A latch filled with one
    // value or shifted by one cell would differ from it.
    for (std::size_t i = 0; i < pins.size(); ++i)
        pins[i] = static_cast<std::uint8_t>(i % 3 == 1);
    fpga->boundaryScan().setCaptured(pins);
    open(prefix, suffix);
    dev.backgroundProgramming = 1;
    // Comes after the background flag is set, so the erase too runs in background mode and must
    // leave the running design alone.
    eraseFirst(vx::VX1P_4B_ID);

    dev.jtag_ef_prog(design(vx::VX1P_4B_ID), vx::VX1P_4B_ID, false, true);

    EXPECT_EQ(messageTexts(), (std::vector<std::string> { "Verify success!", "Finished!" }));
    EXPECT_EQ(loads(0x3C), 0) << "no restart";
    const std::vector<std::uint32_t> all = instructions();
    ASSERT_GE(all.size(), 2u);
    // The order matters: the boundary latch has to hold the sampled pin levels by the time the
    // last instruction, EXTEST, hands the pins over to it.
    EXPECT_EQ(all[all.size() - 2], 0x01u);
    EXPECT_EQ(all.back(), 0x04u);
    EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
    EXPECT_EQ(fpga->boundaryScan().latch(), pins) << "EXTEST drives the pins as they were";
    EXPECT_TRUE(fpga->boundaryScan().drivingPins());
    EXPECT_TRUE(fpga->done()) << "the running design was never cleared";
    EXPECT_EQ(flash->word(Area::Main, 0, 0), 0x56583150u) << "the autoboot pattern from the start";
    EXPECT_EQ(progressOf("Preparing...").size(), 0u);
    // Every bypass device holds its BYPASS instruction (all ones).
    for (int d = 0; d < board->chain().deviceCount(); ++d) {
        // The FPGA is told apart by its address, since its place in the chain depends on the case.
        // It holds EXTEST, not BYPASS.
        if (&board->chain().device(d) == fpga)
            continue;
        const int ir = board->chain().device(d).irLength();
        EXPECT_EQ(board->chain().device(d).instruction(), (1u << ir) - 1) << d;
    }
}

INSTANTIATE_TEST_SUITE_P(Chains, EmbFlashBackground,
    ::testing::Values(ChainCase { "Alone", {}, {} }, ChainCase { "Between", { 5, 8 }, { 4 } }),
    [](const ::testing::TestParamInfo<ChainCase> &i) { return std::string(i.param.name); });

// Holds a function instead of finished paths, because the parameters are created before any
// fixture exists and the files need the temporary folder of the running test.
struct BadInputCase {
    const char *name;
    /// Writes the inputs into @p t's folder: image path, user-flash path.
    std::function<std::pair<std::string, std::string>(EmbFlashImage &)> inputs;
};

void PrintTo(const BadInputCase &c, std::ostream *os)
{
    *os << c.name;
}

// Makes the protected file helpers reachable for the lambdas of the parameter list, which are not
// members of the fixture.
class EmbFlashImageInput : public EmbFlashImage, public ::testing::WithParamInterface<BadInputCase> {
public:
    std::string designFile() { return design(vx::VX1P_1_ID); }
    std::string someFile(const std::string &name, const QByteArray &bytes) { return file(name, bytes); }
    std::string missing() const { return dir.filePath("gone.fs").toStdString(); }
};

// All inputs are read and checked before the first transfer. A ZOVAV part with verify is the
// strict case, as its preparation already changes the array before the image is written.
TEST_P(EmbFlashImageInput, IsRefusedBeforeTheDeviceIsTouched)
{
    build(vx::VX1P_1_ID);
    // Filled rows make any erase or write visible; on a blank array an erase would leave no trace.
    for (int r = 0; r < 4; ++r)
        flash->setRowBytes(Area::Main, r, rowPattern(r));
    open();
    const auto before = cells();
    const auto in = GetParam().inputs(*this);
    // ZOVAV with verify: its preparation would write row 0 and erase.
    dev.jtag_ef_prog(in.first, vx::VX1P_1_ID, false, true, false, in.second);
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_TRUE(writes().empty()) << "no cable traffic at all";
    EXPECT_EQ(cells(), before);
    EXPECT_EQ(progress, (std::vector<std::pair<std::string, int>> { { "Reading BitStream File...", 1 } }));
}

INSTANTIATE_TEST_SUITE_P(Inputs, EmbFlashImageInput,
    ::testing::Values(BadInputCase { "MissingImage",
                          [](EmbFlashImage &t) {
                              // The downcast is valid because the only caller passes *this of an
                              // EmbFlashImageInput test.
                              return std::make_pair(
                                  static_cast<EmbFlashImageInput &>(t).missing(), std::string());
                          } },
        BadInputCase { "ImageOfNoKnownKind",
            [](EmbFlashImage &t) {
                return std::make_pair(
                    static_cast<EmbFlashImageInput &>(t).someFile("image.hex", "0102"), std::string());
            } },
        BadInputCase { "ImageLargerThanTheFlash",
            [](EmbFlashImage &t) {
                // 1024 * 256 bytes are 1024 full rows, far more than the 336 image and 48 user
                // rows that another test programs on this part.
                return std::make_pair(
                    static_cast<EmbFlashImageInput &>(t).someFile("huge.bin", QByteArray(1024 * 256, '\x11')),
                    std::string());
            } },
        BadInputCase { "MissingUserFlashFile",
            [](EmbFlashImage &t) {
                auto &s = static_cast<EmbFlashImageInput &>(t);
                // The design itself is valid, so the refusal can only come from the user-flash
                // file, and it must come before the design is written.
                return std::make_pair(s.designFile(), s.missing());
            } },
        BadInputCase { "UserFlashFileWithoutHeader",
            [](EmbFlashImage &t) {
                auto &s = static_cast<EmbFlashImageInput &>(t);
                return std::make_pair(s.designFile(), s.someFile("user.txt", "[0:0] 00000001\n"));
            } },
        BadInputCase { "UserFlashFileWithABadWord",
            [](EmbFlashImage &t) {
                auto &s = static_cast<EmbFlashImageInput &>(t);
                return std::make_pair(s.designFile(),
                    s.someFile(
                        "user.txt", "//File Format: hex\n//Device-package: VX1P-1-X\n[0:0] 0000000G\n"));
            } }),
    [](const ::testing::TestParamInfo<BadInputCase> &i) { return std::string(i.param.name); });

// The folder is named data.bin so that its ending passes as an image; only the check for a folder
// can refuse it. The image and the user-flash argument have texts of their own.
TEST_F(EmbFlashImage, FolderGivenAsAFileIsCalledAFolder)
{
    build(vx::VX1P_1_ID);
    open();
    const QString folder = dir.filePath("data.bin");
    ASSERT_TRUE(QDir().mkpath(folder));
    dev.jtag_ef_prog(folder.toStdString(), vx::VX1P_1_ID);
    dev.jtag_ef_prog(design(vx::VX1P_1_ID), vx::VX1P_1_ID, false, false, false, folder.toStdString());
    ASSERT_EQ(errors().size(), 2u);
    EXPECT_EQ(errors()[0], folder.toStdString() + ": is a folder, not a file");
    EXPECT_EQ(errors()[1], folder.toStdString() + ": is a folder, not a user-flash file");
    EXPECT_TRUE(writes().empty());
}

// The file names a VX1P-4 in its header and is accepted all the same, but none of its rows are
// written on this part.
TEST_F(EmbFlashImage, UserFlashFileIsReadEvenForADeviceWithoutUserRows)
{
    build(vx::VX1P_2_ID);
    open();
    eraseFirst(vx::VX1P_2_ID);
    dev.jtag_ef_prog(
        design(vx::VX1P_2_ID), vx::VX1P_2_ID, false, false, false, userFlash("VX1P-4", { "[0:0] 00000000" }));
    // By the VX1P-4 rule the missing words of row index 0 would have put zeros here, so a blank
    // row proves that it was not written.
    EXPECT_EQ(flash->rowBytes(Area::Main, 1023), std::vector<std::uint8_t>(256, 0xFF));
    EXPECT_EQ(messageCount("User Code: 0x5EED0001"), 1);
}

// The third argument sends the image to the information area, which has its own instructions: rows
// are written through 0x70 and read through 0x76 instead of 0x71 and 0x73.
TEST_F(EmbFlashImage, InformationAreaTakesEveryRowButTheZovavPreparationRow)
{
    build(vx::VX1P_1_ID);
    open();
    const std::vector<std::uint8_t> bytes = testsupport::patternBytes(600, 13);
    dev.jtag_ef_prog(binOf("info.bin", bytes), vx::VX1P_1_ID, true, true);
    EXPECT_EQ(loads(0x71), 1) << "the preparation row, in the main array";
    // The reader first fills the 600 bytes up to three rows, 768 bytes; the pattern makes them 772
    // and so opens a fourth row. 600 + 4 bytes alone would have fitted into three.
    EXPECT_EQ(loads(0x70), 4) << "the image rows: 768 bytes and the pattern";
    EXPECT_EQ(loads(0x73), 0);
    EXPECT_EQ(loads(0x76), 1) << "the verify";
    std::vector<std::uint8_t> expected = bytes;
    expected[20] = expected[21] = 0xFF;
    std::vector<std::uint8_t> info;
    for (int r = 0; r < 3; ++r) {
        const std::vector<std::uint8_t> row = flash->rowBytes(Area::Info, r);
        info.insert(info.end(), row.begin(), row.end());
    }
    EXPECT_EQ(wordOf(info, 0), 0x56583150u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), info.begin() + 4));
    // The preparation row was written to the main array, so a blank array shows that the
    // preparation also erased it again.
    EXPECT_TRUE(flash->blank(Area::Main));
    EXPECT_EQ(messageCount("Verify success!"), 1);
}

// With the erase failing, the preparation row stays in the array and can be inspected, and the run
// must end before any image row is written.
TEST_F(EmbFlashImage, ZovavPreparationWhoseEraseFailsStopsBeforeTheImage)
{
    build(vx::VX1P_1_ID);
    open();
    flash->setFaults({ true, false, false, -1 }); // no erase takes, and DONE reads set
    dev.jtag_ef_prog(design(vx::VX1P_1_ID), vx::VX1P_1_ID, false, true);
    EXPECT_EQ(errors(), (std::vector<std::string> { "Erase Failed!" }));
    EXPECT_EQ(loads(0x71), 1) << "only the preparation row";
    std::vector<std::uint8_t> row(256, 0x00);
    row[0] = 0x06, row[1] = 0x08, row[2] = 0x30, row[3] = 0x50;
    EXPECT_EQ(flash->rowBytes(Area::Main, 0), row) << "the read pattern, then zeros";
}

} // namespace
