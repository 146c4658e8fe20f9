// The AC, CSR and firmware rows of the VX1PS-2C against the emulated part: where they land,
// the AC read-back file, and that the AC rows survive every firmware and CSR run.

#include "embflash_bench.h"

#include "base/errors.h"
#include "onchip/private_file.h"
#include "support/bitstream_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>

using namespace progtest;
using Area = emu::EmbFlashPart::Area;

namespace {

// Closes an AC run that verified; CSR and firmware runs end with it too, once they have written
// the saved AC rows back.
const std::string kAcVerified = "AC File Program and Verify Successfully!";

// Builds the four AC rows, 1024 bytes. The pattern numbers 40 to 43 are kept apart from 0 to 2, 20
// and 30 to 33, which buildMcu() uses for the other rows, so that a row written to the wrong place
// can be told from the right one.
std::vector<std::uint8_t> acBytes()
{
    std::vector<std::uint8_t> ac;
    for (int k = 0; k < 4; ++k) {
        const std::vector<std::uint8_t> row = rowPattern(40 + k);
        ac.insert(ac.end(), row.begin(), row.end());
    }
    return ac;
}

/// @p bytes with every group of four in reverse order.
std::vector<std::uint8_t> wordsReversed(std::vector<std::uint8_t> bytes)
{
    // Works on whole groups only; one to three bytes left at the end stay as they are. Reversing
    // twice gives the input again, which is why a reverted read-back file programs the original
    // rows.
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4)
        std::reverse(bytes.begin() + static_cast<std::ptrdiff_t>(at),
            bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
    return bytes;
}

std::vector<std::uint8_t> contentsOf(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened gives an empty vector, which fails any comparison with expected
    // data.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = f.readAll();
    return std::vector<std::uint8_t>(all.begin(), all.end());
}

// Returns the permission bits without the file type. A missing file gives 0, which cannot be
// mistaken for the 0600 the tests expect.
mode_t modeOf(const QString &path)
{
    // The word struct is needed here because stat is also the name of the function called on the
    // next line.
    struct stat st { };
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Fixture for the second flash of the VX1PS-2C. Firmware starts at row 0, the CSR rows are 504 to
// 507 and the AC rows 508 to 511. Most tests check that a run that writes one group leaves the AC
// rows as they were or restores them.
class EmbFlashMcu : public EmbFlashBench {
protected:
    /// A VX1PS-2C whose second flash holds firmware, CSR and AC rows, and whose first flash
    /// holds a design.
    void buildMcu()
    {
        // The device has to exist before its rows can be filled, and it is filled before open()
        // connects to it.
        build(vx::VX1PS_2C_ID);
        for (int r = 0; r < 3; ++r)
            flash->setRowBytes(Area::Second, r, rowPattern(r));
        for (int k = 0; k < 4; ++k)
            flash->setRowBytes(Area::Second, 504 + k, rowPattern(30 + k));
        setAc(acBytes());
        flash->setRowBytes(Area::Main, 0, rowPattern(20));
        // Backups go to the test's own folder, where backups() looks for them and from where they
        // disappear with the fixture.
        dev.ac_backup_folder = dir.path().toStdString();
        open();
    }
    void setAc(const std::vector<std::uint8_t> &ac)
    {
        // Splits the bytes into rows of 256: k = 1 copies bytes 256 to 511 into row 509. The
        // vector must hold at least 1024 bytes.
        for (int k = 0; k < 4; ++k)
            flash->setRowBytes(Area::Second, 508 + k,
                std::vector<std::uint8_t>(ac.begin() + 256 * k, ac.begin() + 256 * (k + 1)));
    }
    std::vector<std::uint8_t> rows(Area area, int first, int count) const
    {
        std::vector<std::uint8_t> out;
        for (int r = first; r < first + count; ++r) {
            const std::vector<std::uint8_t> row = flash->rowBytes(area, r);
            out.insert(out.end(), row.begin(), row.end());
        }
        return out;
    }
    std::vector<std::uint8_t> acRows() const { return rows(Area::Second, 508, 4); }
    std::string file(const std::string &name, const std::vector<std::uint8_t> &bytes)
    {
        const QString path = dir.filePath(QString::fromStdString(name));
        testsupport::writeFile(
            path, QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size())));
        return path.toStdString();
    }
    /// The file of @p c, written unless it is to be missing.
    template <class Case> std::string input(const Case &c)
    {
        // Works for any case type with a fileName and optional bytes. Without bytes only the path
        // is returned, so the file stays missing; an empty vector does create a file, an empty
        // one.
        return c.bytes ? file(c.fileName, *c.bytes)
                       : dir.filePath(QString::fromStdString(c.fileName)).toStdString();
    }
    /// Files in the test folder other than the inputs written by file().
    QStringList backups() const
    {
        // Hidden files are listed too, so that a leftover starting with a dot would not go
        // unnoticed if it matched the name.
        return QDir(dir.path()).entryList({ "ac-backup*" }, QDir::Files | QDir::Hidden);
    }
    /// The cable is unplugged and plugged in again: the device as it was (its cells, its
    /// second flash on or off) behind a new board, and dev opened on it.
    void replug()
    {
        // The state is copied before the board is replaced, because the cells belong to the device
        // on the old board.
        const bool second = flash->secondEnabled();
        std::vector<std::pair<Area, std::vector<std::vector<std::uint8_t>>>> kept;
        for (Area a : { Area::Main, Area::Info, Area::Second }) {
            kept.emplace_back(a, std::vector<std::vector<std::uint8_t>>());
            for (int r = 0; r < flash->rows(a); ++r)
                kept.back().second.push_back(flash->rowBytes(a, r));
        }
        // The lost connection cannot be closed: it is dropped.
        dev.handle.reset();
        // A fresh board takes the place of the lost one, and build() then puts a new, still
        // unfilled device on it.
        board = std::make_shared<emu::Board>(clock);
        build(vx::VX1PS_2C_ID);
        for (const auto &area : kept)
            for (std::size_t r = 0; r < area.second.size(); ++r)
                flash->setRowBytes(area.first, static_cast<int>(r), area.second[r]);
        open();
        // Switching the second flash on again goes through dev and leaves records of its own, so a
        // test that counts instructions has to clear them after replug().
        if (second)
            dev.ef_2nd_enable(vx::VX1PS_2C_ID);
    }
    void eraseBoth()
    {
        // The second argument extends the erase to the second flash; without it the firmware, CSR
        // and AC rows would keep their content. As an ASSERT in a helper, a failure ends only this
        // helper.
        ASSERT_TRUE(dev.ef_erase(vx::VX1PS_2C_ID, true));
        board->chain().clearRecords();
        messages.clear();
        progress.clear();
        mark();
    }

    QTemporaryDir dir;
};

// ---- AC rows ----

TEST_F(EmbFlashMcu, AcRowsAreWrittenReadBackAndRestoredBitForBit)
{
    // Takes the AC rows through a full circle: program from a list, read back plain and reverted,
    // erase, program from the reverted file, and compare the rows bit for bit.
    buildMcu();
    eraseBoth();
    const std::vector<std::uint8_t> ac = acBytes();
    // The first argument is an AC image path, the second a list of byte texts. A list is stored in
    // the order given, while an image file has the bytes of each word reversed.
    dev.jtag_ef_prog_acbin(std::nullopt, byteTexts(ac));
    EXPECT_EQ(acRows(), ac);
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { kAcVerified }));
    std::vector<std::uint8_t> marker(256, 0xFF);
    // Word 7 covers bytes 28 to 31, and the rest of row 0 stays erased.
    marker[28] = 0xF6, marker[29] = 0xF8, marker[30] = 0x3F, marker[31] = 0x5F;
    EXPECT_EQ(flash->rowBytes(Area::Second, 0), marker) << "the readable marker row, word 7";
    EXPECT_EQ(instructions().back(), 0x02u);
    EXPECT_EQ(loads(0x3C), 1);

    // Read back as it was written; the file holds the list's bytes.
    const QString plain = dir.filePath("ac-plain.bin");
    EXPECT_EQ(dev.jtag_ef_read_acbin(), byteTexts(ac));
    // With a path the same bytes also go into a file. The next checks make sure that only the
    // owner can read it.
    EXPECT_EQ(dev.jtag_ef_read_acbin(plain.toStdString()), byteTexts(ac));
    EXPECT_EQ(contentsOf(plain), ac);
    EXPECT_EQ(modeOf(plain), 0600u);
    // Reverted: the layout of an AC image .bin, which programs back to the same rows.
    const QString reverted = dir.filePath("ac-image.bin");
    // The second argument reverses the bytes of each word, both in the returned list and in the
    // file.
    EXPECT_EQ(dev.jtag_ef_read_acbin(reverted.toStdString(), true), byteTexts(wordsReversed(ac)));
    EXPECT_EQ(contentsOf(reverted), wordsReversed(ac));
    EXPECT_EQ(modeOf(reverted), 0600u);
    EXPECT_FALSE(flash->secondEnabled()) << "the read-back disables the second flash";
    EXPECT_EQ(acRows(), ac) << "reading changes nothing";

    eraseBoth();
    // Programming an image file reverses each word again, which cancels the reversal of the
    // read-back and gives the original rows.
    dev.jtag_ef_prog_acbin(reverted.toStdString());
    EXPECT_EQ(acRows(), ac);
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { kAcVerified }));
}

// Shows the byte order of an image file with one word, and the run with both options switched off:
// no marker row and no verify.
TEST_F(EmbFlashMcu, AcImageWordsAreLittleEndian)
{
    buildMcu();
    eraseBoth();
    std::vector<std::uint8_t> image(1024, 0xEE);
    // File bytes 01 02 03 04 become the word 0x04030201: the first byte of the file ends up
    // lowest.
    image[0] = 0x01, image[1] = 0x02, image[2] = 0x03, image[3] = 0x04;
    dev.jtag_ef_prog_acbin(file("ac.bin", image), std::nullopt, false, false);
    EXPECT_EQ(flash->word(Area::Second, 508, 0), 0x04030201u);
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { "AC File Program Finished!" }));
    // Row 0 is still erased because the third argument, false, leaves out the readable marker.
    EXPECT_EQ(flash->rowBytes(Area::Second, 0), std::vector<std::uint8_t>(256, 0xFF)) << "not readable";
    EXPECT_EQ(loads(0x73), 0) << "nothing verified";
}

// A list of eight rows must not reach past row 511. The zeros behind the first 1024 bytes would
// show in row 512 or make the verify fail.
TEST_F(EmbFlashMcu, LongAcListWritesAndVerifiesTheFourAcRowsOnly)
{
    buildMcu();
    eraseBoth();
    std::vector<std::uint8_t> list = acBytes();
    list.resize(2048, 0x00); // rows 512 to 515 would never match these
    // The counter runs on over the whole life of the device, so only the difference counts the
    // words of this verify.
    const std::uint64_t readsBefore = flash->counters().wordReads;
    dev.jtag_ef_prog_acbin(std::nullopt, byteTexts(list), false);
    EXPECT_EQ(acRows(), acBytes());
    EXPECT_EQ(flash->rowBytes(Area::Second, 512), std::vector<std::uint8_t>(256, 0xFF));
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { kAcVerified }));
    EXPECT_EQ(flash->counters().wordReads - readsBefore, 4u * 64u);
}

// Describes one refused call by its list and its file, either of which can be absent, empty, too
// short or of an unknown kind.
struct AcInputCase {
    const char *name;
    std::optional<std::vector<std::uint8_t>> list;
    /// File name and bytes; no name: no file given; no bytes: the file does not exist.
    std::optional<std::string> fileName;
    std::optional<std::vector<std::uint8_t>> fileBytes;
};

void PrintTo(const AcInputCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmbFlashAcInput : public EmbFlashMcu, public ::testing::WithParamInterface<AcInputCase> { };

TEST_P(EmbFlashAcInput, IsRefusedWithAnErrorAndNothingSent)
{
    const AcInputCase &c = GetParam();
    buildMcu();
    const auto before = cells();
    std::optional<std::string> path;
    // Three situations are kept apart: no path at all, a path to an existing file, and a path to a
    // file that was not created.
    if (c.fileName)
        path = c.fileBytes ? file(*c.fileName, *c.fileBytes)
                           : dir.filePath(QString::fromStdString(*c.fileName)).toStdString();
    std::optional<std::vector<std::string>> list;
    // An empty list is passed on as an empty list and not as no list, so both forms are covered.
    if (c.list)
        list = byteTexts(*c.list);
    dev.jtag_ef_prog_acbin(path, list);
    // One error and no other message: the call reports the bad input once and then ends.
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(cells(), before);
}

// 1020 bytes are one word short of the four rows, and 768 bytes are exactly three rows, so a check
// for whole words or whole rows alone would let these inputs through.
INSTANTIATE_TEST_SUITE_P(Inputs, EmbFlashAcInput,
    ::testing::Values(AcInputCase { "NoListNoFile", std::nullopt, std::nullopt, std::nullopt },
        AcInputCase { "EmptyListNoFile", std::vector<std::uint8_t> {}, std::nullopt, std::nullopt },
        AcInputCase { "ShortList", std::vector<std::uint8_t>(1020, 0x12), std::nullopt, std::nullopt },
        AcInputCase { "MissingFile", std::nullopt, std::string("ac.bin"), std::nullopt },
        AcInputCase {
            "ShortFile", std::nullopt, std::string("ac.bin"), std::vector<std::uint8_t>(768, 0x12) },
        AcInputCase { "EmptyFile", std::nullopt, std::string("ac.bin"), std::vector<std::uint8_t> {} },
        AcInputCase { "FileOfNoKnownKind", std::nullopt, std::string("ac.dat"),
            std::vector<std::uint8_t>(1024, 0x12) }),
    [](const ::testing::TestParamInfo<AcInputCase> &i) { return std::string(i.param.name); });

/// An AC image or CSR file of a given size: the rows need 1024 bytes of the file itself,
/// whatever fill the reader adds to whole rows.
struct ShortFileCase {
    std::string name;
    std::string fileName;
    // Counts the data bytes. For an .ini file the text is longer, with two digits for each byte
    // and the line ends.
    int bytes;
};

void PrintTo(const ShortFileCase &c, std::ostream *os)
{
    *os << c.name;
}

/// The text of an AC image .ini holding @p bytes, 16 a line (four words W0 to W3).
std::vector<std::uint8_t> iniText(const std::vector<std::uint8_t> &bytes)
{
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Two hex digits and the closing zero.
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        text += digits;
        // Ends the line after 16 bytes and after the last byte: 1000 bytes give 62 full lines and
        // one of 8. No bytes give an empty text.
        if (i % 16 == 15 || i + 1 == bytes.size())
            text += "\n";
    }
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

/// The rows an AC image .ini of 1024 bytes programs: each line's words W3 to W0.
std::vector<std::uint8_t> iniRows(const std::vector<std::uint8_t> &bytes)
{
    std::vector<std::uint8_t> out;
    // Within a line of 16 bytes the groups come out as 12 to 15, 8 to 11, 4 to 7 and 0 to 3, each
    // in its own byte order. The size must be a multiple of 16, or the last line would be read
    // past its end.
    for (std::size_t line = 0; line < bytes.size(); line += 16)
        for (int w = 3; w >= 0; --w)
            out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(line + 4 * w),
                bytes.begin() + static_cast<std::ptrdiff_t>(line + 4 * w + 4));
    return out;
}

class EmbFlashShortFile : public EmbFlashMcu, public ::testing::WithParamInterface<ShortFileCase> { };

// Checks both sides of the limit: 1024 bytes are programmed, fewer are refused. The error has to
// give the size of the file itself, not the size after the reader has filled up the last row.
TEST_P(EmbFlashShortFile, FewerThanTheRowsNeedIsRefusedBeforeAnythingIsSent)
{
    const ShortFileCase &c = GetParam();
    buildMcu();
    // Programming needs erased rows in the second flash, and the size of 1024 really programs
    // them. Clearing the traces also lets the refused sizes show that nothing was sent.
    eraseBoth();
    const std::vector<std::uint8_t> bytes = testsupport::patternBytes(static_cast<std::size_t>(c.bytes), 7);
    const bool ini = c.fileName == "ac.ini";
    const bool ac = c.fileName != "csr.bin";
    const std::string path = file(c.fileName, ini ? iniText(bytes) : bytes);
    const auto before = cells();

    if (c.bytes >= 1024) {
        if (ac) {
            dev.jtag_ef_prog_acbin(path, std::nullopt, false);
            // The two image kinds differ in layout: a .bin has the bytes of each word reversed, an
            // .ini has the words of each line reversed.
            EXPECT_EQ(acRows(), ini ? iniRows(bytes) : wordsReversed(bytes));
            EXPECT_EQ(messageTexts(), (std::vector<std::string> { kAcVerified }));
        } else {
            dev.jtag_ef_prog_csrbin(path);
            EXPECT_EQ(rows(Area::Second, 504, 4), bytes);
            EXPECT_EQ(messageTexts(), (std::vector<std::string> { "CSR Program and Verify Successfully!" }));
        }
        EXPECT_TRUE(errors().empty()) << errors().front();
        return;
    }

    const std::string held = c.bytes == 0 ? "holds no data" : "of " + std::to_string(c.bytes) + " bytes";
    if (ac) {
        dev.jtag_ef_prog_acbin(path);
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_EQ(messages.size(), 1u);
    } else {
        // A valid firmware file, so that the third call can fail only because of the CSR file.
        const std::string firmware = file("fw.bin", testsupport::patternBytes(512, 1));
        dev.jtag_ef_prog_csrbin(path);
        EXPECT_EQ(dev.jtag_ef_prog_csrbin_standalone(path), std::optional<bool>(false));
        // The firmware run checks its CSR file before it starts, so neither an erase nor an AC
        // backup may have happened.
        EXPECT_EQ(dev.jtag_ef_prog_mcubin(firmware, true, true, true, path), std::optional<bool>(false));
        ASSERT_EQ(errors().size(), 3u);
        EXPECT_TRUE(backups().isEmpty());
    }
    // Each error must name the file and state what it holds, so the reason can be seen from the
    // text alone.
    for (const std::string &e : errors()) {
        EXPECT_NE(e.find(path), std::string::npos) << e;
        EXPECT_NE(e.find(held), std::string::npos) << e;
    }
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(cells(), before);
}

std::vector<ShortFileCase> shortFileCases()
{
    std::vector<ShortFileCase> out;
    const std::vector<std::pair<std::string, std::string>> kinds
        = { { "AcBin", "ac.bin" }, { "AcIni", "ac.ini" }, { "CsrBin", "csr.bin" } };
    // Three kinds with seven sizes each give 21 cases. 768 is three whole rows; 769, 1000 and 1023
    // would look complete once filled up to whole rows, and 1024 is the first size accepted.
    for (const auto &k : kinds)
        for (const int n : { 0, 1, 768, 769, 1000, 1023, 1024 })
            out.push_back({ k.first + "Of" + std::to_string(n), k.second, n });
    return out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, EmbFlashShortFile, ::testing::ValuesIn(shortFileCases()),
    [](const ::testing::TestParamInfo<ShortFileCase> &i) { return i.param.name; });

// A list entry that is no hex byte is reported by its position only; its text must not show up,
// since it may be part of the AC data.
TEST_F(EmbFlashMcu, BadAcListEntryIsNamedByItsPositionOnly)
{
    buildMcu();
    const auto before = cells();
    std::vector<std::string> list = byteTexts(acBytes());
    list[700] = "C3X";
    // Turns the exception into its text. If nothing is thrown the result is "accepted", which
    // lacks the position and so fails the first check; an exception of another type leaves the
    // lambda and fails the test.
    auto refusal = [](const std::function<void()> &call) {
        try {
            call();
        } catch (const vx::ValueError &e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    const std::string listText = refusal([&] { dev.jtag_ef_prog_acbin(std::nullopt, list); });
    EXPECT_NE(listText.find("700"), std::string::npos) << listText;
    EXPECT_EQ(listText.find("C3"), std::string::npos) << listText;
    // Entries 512 to 767 are the third AC row, row 510. The bad entry 700 is then at position 700
    // - 512 = 188 of the row.
    const std::vector<std::string> row(list.begin() + 512, list.begin() + 768);
    const std::string rowText = refusal([&] { dev.jtag_ef_prog_one_X(row, 510); });
    EXPECT_NE(rowText.find("188"), std::string::npos) << rowText;
    EXPECT_EQ(rowText.find("C3"), std::string::npos) << rowText;
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(cells(), before);
}

// ---- CSR rows ----

TEST_F(EmbFlashMcu, CsrBinIsWrittenAsItsRawBytes)
{
    buildMcu();
    eraseBoth();
    const std::vector<std::uint8_t> csr = testsupport::patternBytes(1024, 17);
    // Guards the test itself: if this byte were 0xFF already, the check below could not tell raw
    // bytes from bytes the bitstream reader had replaced.
    ASSERT_NE(csr[20], 0xFF);
    dev.jtag_ef_prog_csrbin(file("csr.bin", csr));
    EXPECT_EQ(rows(Area::Second, 504, 4), csr) << "bytes 20 and 21 included";
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { "CSR Program and Verify Successfully!" }));
    EXPECT_EQ(progress.front(), (std::pair<std::string, int> { "Programming CSR File", 1 }));
    EXPECT_EQ(instructions().back(), 0x02u);
    // A CSR run alone ends without a restart, unlike the AC run, which loads 0x3C once.
    EXPECT_EQ(loads(0x3C), 0) << "no restart";
}

// The second half of the file would fall on rows 508 to 511, so writing it whole would overwrite
// the AC rows.
TEST_F(EmbFlashMcu, LongCsrFileWritesAndVerifiesTheFourCsrRowsOnly)
{
    buildMcu();
    eraseBoth();
    const std::vector<std::uint8_t> csr = testsupport::patternBytes(2048, 5);
    const std::uint64_t readsBefore = flash->counters().wordReads;
    dev.jtag_ef_prog_csrbin(file("csr.bin", csr));
    EXPECT_EQ(rows(Area::Second, 504, 4), std::vector<std::uint8_t>(csr.begin(), csr.begin() + 1024));
    EXPECT_EQ(acRows(), std::vector<std::uint8_t>(1024, 0xFF));
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { "CSR Program and Verify Successfully!" }));
    EXPECT_EQ(flash->counters().wordReads - readsBefore, 4u * 64u);
    // Without the verify the closing text is a different one, so a caller cannot take an unchecked
    // run for a verified one.
    dev.jtag_ef_prog_csrbin(file("csr2.bin", csr), false);
    EXPECT_EQ(messageCount("CSR Program Finished!"), 1);
}

struct FileCase {
    const char *name;
    std::string fileName;
    std::optional<std::vector<std::uint8_t>> bytes; ///< no value: the file does not exist
};

void PrintTo(const FileCase &c, std::ostream *os)
{
    *os << c.name;
}

class EmbFlashCsrInput : public EmbFlashMcu, public ::testing::WithParamInterface<FileCase> { };

// Three operations take a CSR file: the plain write, the standalone update and the firmware run.
// Each one must refuse a bad file, and the last two, which would erase the flash and save the AC
// rows, must do so before either step.
TEST_P(EmbFlashCsrInput, IsRefusedByEveryCsrOperationBeforeTheDeviceIsTouched)
{
    const FileCase &c = GetParam();
    buildMcu();
    const std::string path = input(c);
    const std::string firmware = file("fw.bin", testsupport::patternBytes(512, 1));
    const auto before = cells();

    dev.jtag_ef_prog_csrbin(path);
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_EQ(dev.jtag_ef_prog_csrbin_standalone(path), std::optional<bool>(false));
    EXPECT_EQ(dev.jtag_ef_prog_mcubin(firmware, true, true, true, path), std::optional<bool>(false));
    EXPECT_EQ(errors().size(), 3u);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(cells(), before);
    EXPECT_TRUE(backups().isEmpty());
}

// The two .fs cases are readable files without any data; the .txt case has enough bytes but an
// ending that no reader takes.
INSTANTIATE_TEST_SUITE_P(Inputs, EmbFlashCsrInput,
    ::testing::Values(FileCase { "Missing", "csr.bin", std::nullopt },
        FileCase { "Empty", "csr.bin", std::vector<std::uint8_t> {} },
        FileCase { "Short", "csr.bin", std::vector<std::uint8_t>(700, 0x33) },
        FileCase { "EmptyFs", "csr.fs", std::vector<std::uint8_t> {} },
        FileCase { "FsOfComments", "csr.fs", std::vector<std::uint8_t> { '/', '/', 'x', '\n' } },
        FileCase { "OfNoKnownKind", "csr.txt", std::vector<std::uint8_t>(1024, 0x33) }),
    [](const ::testing::TestParamInfo<FileCase> &i) { return std::string(i.param.name); });

TEST_F(EmbFlashMcu, CsrTextsSayWhatIsWrongWithTheFile)
{
    buildMcu();
    const std::string empty = file("csr.fs", {});
    const QString folder = dir.filePath("csr-folder.bin");
    ASSERT_TRUE(QDir().mkpath(folder));
    // 1003 data bytes behind the 20-entry preamble: one short of the rows; 1004 fill them.
    auto fs = [&](const std::string &name, int bytes) {
        // An .fs line holds the eight bits of one byte as text, here 10100101 for A5.
        std::string text;
        for (int i = 0; i < bytes; ++i)
            text += "10100101\n";
        return file(name, std::vector<std::uint8_t>(text.begin(), text.end()));
    };
    dev.jtag_ef_prog_csrbin(empty);
    dev.jtag_ef_prog_csrbin(folder.toStdString());
    // With the 20 entries in front the file gives 1023 bytes, one short of the 1024 that the rows
    // need. The error counts without the preamble, hence 1003 and 1004.
    dev.jtag_ef_prog_csrbin(fs("short.fs", 1003));
    EXPECT_EQ(errors(),
        (std::vector<std::string> { empty + ": CSR file holds no data",
            folder.toStdString() + ": is a folder, not a file",
            dir.filePath("short.fs").toStdString()
                + ": CSR file of 1003 bytes: the CSR rows need 1004 bytes" }));
    EXPECT_TRUE(writes().empty());

    eraseBoth();
    dev.jtag_ef_prog_csrbin(fs("full.fs", 1004));
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { "CSR Program and Verify Successfully!" }));
    std::vector<std::uint8_t> expected(1024, 0xA5);
    // 20 entries of preamble and then entries 20 and 21, which the reader sets to FF, so the first
    // two data bytes of the file do not reach the flash.
    std::fill(expected.begin(), expected.begin() + 22, 0xFF);
    EXPECT_EQ(rows(Area::Second, 504, 4), expected) << "the preamble, then the file's bytes";
}

// The update has to erase the second flash, which takes the AC rows with it. They are therefore
// read and saved to a file first, and written back and verified at the end.
TEST_F(EmbFlashMcu, CsrUpdateKeepsTheAcRows)
{
    buildMcu();
    const std::vector<std::uint8_t> csr = testsupport::patternBytes(1024, 23);
    const std::optional<bool> result = dev.jtag_ef_prog_csrbin_standalone(file("csr.bin", csr));
    // The result has two forms in these tests: no value when the run went through, and false when
    // it was refused or failed.
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(acRows(), acBytes());
    EXPECT_EQ(rows(Area::Second, 504, 4), csr);
    EXPECT_TRUE(errors().empty()) << errors().front();
    const std::string backup = dir.filePath("ac-backup-1.bin").toStdString();
    // The order is part of the check: the backup is reported before the CSR rows are programmed,
    // and the AC rows come last.
    EXPECT_EQ(messageTexts(),
        (std::vector<std::string> {
            "AC rows saved in " + backup, "CSR Program and Verify Successfully!", kAcVerified }));
    EXPECT_TRUE(backups().isEmpty()) << "removed once the AC rows verified";
    EXPECT_TRUE(dev.acBackupFile().empty());
    ASSERT_GE(progress.size(), 2u);
    // The update's own text ends in a full stop, the one of the row write does not, so
    // progressOf() below counts only the inner step.
    EXPECT_EQ(progress.front(), (std::pair<std::string, int> { "Programming CSR File.", 1 }));
    EXPECT_EQ(progressOf("Programming CSR File"),
        (std::vector<std::pair<std::string, int>> { { "Programming CSR File", 1 } }));
    const std::vector<std::uint32_t> all = instructions();
    EXPECT_EQ(
        std::vector<std::uint32_t>(all.end() - 2, all.end()), (std::vector<std::uint32_t> { 0x3C, 0x02 }));
}

// With the second argument false the AC rows are neither saved nor written back, and the erase
// therefore removes them for good.
TEST_F(EmbFlashMcu, CsrUpdateWithoutSecurityRestartsAndLeavesTheAcRowsErased)
{
    buildMcu();
    board->chain().clearRecords();
    const std::vector<std::uint8_t> csr = testsupport::patternBytes(1024, 23);
    EXPECT_EQ(dev.jtag_ef_prog_csrbin_standalone(file("csr.bin", csr), false), std::nullopt);
    const std::vector<std::uint32_t> all = instructions();
    EXPECT_EQ(std::vector<std::uint32_t>(all.end() - 4, all.end()),
        (std::vector<std::uint32_t> { 0x3A, 0x02, 0x3C, 0x02 }));
    // 0x75 is the erase. If it were not found, the count on the next line would cover the whole
    // list instead.
    const auto erase = std::find(all.begin(), all.end(), 0x75u);
    EXPECT_EQ(std::count(all.begin(), erase, 0x73u), 0) << "no AC read-back before the erase";
    EXPECT_EQ(acRows(), std::vector<std::uint8_t>(1024, 0xFF));
    EXPECT_EQ(flash->rowBytes(Area::Second, 0), std::vector<std::uint8_t>(256, 0xFF))
        << "readable has no effect";
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { "CSR Program and Verify Successfully!" }));
}

// ---- firmware ----

TEST_F(EmbFlashMcu, FirmwareRunKeepsTheAcRowsAndVerifiesTheStampedRowZero)
{
    // Runs the full sequence: save the AC rows, erase, write and verify the firmware, then the CSR
    // rows, then the AC rows. Row 0 is special, as the readable marker is put over the firmware
    // there.
    buildMcu();
    const std::vector<std::uint8_t> fw = testsupport::patternBytes(512, 29);
    const std::vector<std::uint8_t> csr = testsupport::patternBytes(1024, 31);
    const std::optional<bool> result
        = dev.jtag_ef_prog_mcubin(file("fw.bin", fw), true, true, true, file("csr.bin", csr));
    EXPECT_EQ(result, std::nullopt);

    EXPECT_EQ(acRows(), acBytes());
    EXPECT_EQ(rows(Area::Second, 504, 4), csr);
    // Firmware words are stored like those of an AC image, with the first file byte lowest.
    std::vector<std::uint8_t> expected = wordsReversed(fw);
    // Word 7 of row 0 holds the marker over the firmware.
    const std::uint8_t marker[4] = { 0xF6, 0xF8, 0x3F, 0x5F };
    // Programming can only clear bits, so the cell keeps what both have set: a firmware byte of
    // 0x0F under the marker byte 0xF6 would read 0x06.
    for (int k = 0; k < 4; ++k)
        expected[28 + k] &= marker[k];
    EXPECT_EQ(rows(Area::Second, 0, 2), expected);
    EXPECT_EQ(flash->rowBytes(Area::Second, 2), std::vector<std::uint8_t>(256, 0xFF)) << "the closing FF row";
    EXPECT_TRUE(errors().empty()) << errors().front();
    EXPECT_EQ(messageTexts(),
        (std::vector<std::string> { "AC rows saved in " + dir.filePath("ac-backup-1.bin").toStdString(),
            "Program and Verify firmware successfully.", "CSR Program and Verify Successfully!",
            kAcVerified }));
    std::vector<int> values;
    for (const auto &p : progressOf("Programming..."))
        values.push_back(p.second);
    // Two firmware rows and the closing FF row make three steps: 0, 100 / 3 = 33 and 200 / 3 = 66.
    EXPECT_EQ(values, (std::vector<int> { 0, 33, 66 }));
    EXPECT_EQ(progress.front(), (std::pair<std::string, int> { "Programming MCU Firmware", 1 }));
    EXPECT_TRUE(backups().isEmpty());
}

// 300 bytes start a second row, and the closing FF row is the third. An empty CSR name means no
// CSR step, so those rows stay as the erase left them.
TEST_F(EmbFlashMcu, FirmwareOfThreeHundredBytesTakesThreeRowsAndNoCsrStepWithoutAName)
{
    buildMcu();
    EXPECT_EQ(
        dev.jtag_ef_prog_mcubin(file("fw.bin", testsupport::patternBytes(300, 2)), true, false, false, ""),
        std::nullopt);
    std::vector<int> values;
    for (const auto &p : progressOf("Programming..."))
        values.push_back(p.second);
    EXPECT_EQ(values, (std::vector<int> { 0, 33, 66 }));
    EXPECT_TRUE(progressOf("Programming CSR File").empty());
    EXPECT_EQ(rows(Area::Second, 504, 4), std::vector<std::uint8_t>(1024, 0xFF));
    EXPECT_EQ(messageCount("Program and Verify firmware successfully."), 0);
    EXPECT_EQ(acRows(), acBytes());
}

class EmbFlashFirmwareInput : public EmbFlashMcu, public ::testing::WithParamInterface<FileCase> { };

TEST_P(EmbFlashFirmwareInput, IsRefusedBeforeTheAcRowsAreReadOrAnythingErased)
{
    const FileCase &c = GetParam();
    buildMcu();
    const auto before = cells();
    const std::string path = input(c);
    // Called with the file alone. The refusal has to come before the AC rows are read, so no
    // transfer and no backup file may show up.
    EXPECT_EQ(dev.jtag_ef_prog_mcubin(path), std::optional<bool>(false));
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(cells(), before);
    EXPECT_TRUE(backups().isEmpty());
}

// The last file fills rows 0 to 503 exactly. The FF row that closes the firmware would then land
// on row 504, the first CSR row, so this size is already too large.
INSTANTIATE_TEST_SUITE_P(Inputs, EmbFlashFirmwareInput,
    ::testing::Values(FileCase { "Missing", "fw.bin", std::nullopt },
        FileCase { "Empty", "fw.bin", std::vector<std::uint8_t> {} },
        FileCase { "OfNoKnownKind", "fw.hex", std::vector<std::uint8_t>(512, 0x44) },
        FileCase {
            "IniWithAByteThatIsNoHex", "fw.ini", std::vector<std::uint8_t> { '0', '1', 'x', 'y', '\n' } },
        FileCase { "ReachingTheCsrRows", "fw.bin", std::vector<std::uint8_t>(504 * 256, 0x44) }),
    [](const ::testing::TestParamInfo<FileCase> &i) { return std::string(i.param.name); });

// Covers the worst moment for a lost connection: the AC rows are erased from the device and not
// yet written back. The backup file must then survive, be named in the last error and be usable as
// an AC image.
TEST_F(EmbFlashMcu, CableLostAfterTheEraseLeavesTheAcRowsInTheBackupFile)
{
    buildMcu();
    bool lost = false;
    QObject::connect(&dev, &Base_JTAG_Mode::progressChanged, [&](const QString &t, int v) {
        // The value 100 marks the end of the erase, so the device is lost right after its AC rows
        // are gone. The flag keeps this to one time.
        if (!lost && t == "Erasing embFlash ..." && v == 100) {
            lost = true;
            board->loseDevice();
        }
    });
    EXPECT_THROW(dev.jtag_ef_prog_mcubin(file("fw.bin", testsupport::patternBytes(512, 3))), vx::CableError);
    ASSERT_TRUE(lost);
    EXPECT_EQ(acRows(), std::vector<std::uint8_t>(1024, 0xFF)) << "the erase took them off the device";
    const QString backup = dir.filePath("ac-backup-1.bin");
    // The path stays set as long as the rows are not restored, unlike after a good run, where it
    // is empty.
    EXPECT_EQ(dev.acBackupFile(), backup.toStdString());
    EXPECT_EQ(errors().back(), "AC rows not written back: they are kept in " + backup.toStdString());
    EXPECT_EQ(messageCount("AC rows saved in " + backup.toStdString()), 1);
    EXPECT_EQ(modeOf(backup), 0600u);
    EXPECT_EQ(contentsOf(backup), wordsReversed(acBytes())) << "an AC image .bin";

    // On a new connection the backup programs the AC rows back bit for bit.
    auto fresh = std::make_shared<emu::Board>(clock);
    emu::EmbFlashPart *second = fresh->addFpga(emu::FpgaConfig::forIdcode(vx::VX1PS_2C_ID)).embFlash();
    // board and flash are pointed at the new device so that acRows() reads it, and fpga is cleared
    // because it referred to the old one.
    board = fresh;
    flash = second;
    fpga = nullptr;
    // A new programmer object takes over, so the restore depends on nothing but the file. The
    // emulated cable has to be bound before open_device().
    EMBFlash_Program again;
    again.setClock(&clock);
    ft::bindAccess(board->access());
    ASSERT_TRUE(again.open_device({}, {}, vx::Cable(0, vx::Frequency::_15M)));
    ASSERT_TRUE(again.ef_erase(vx::VX1PS_2C_ID, true));
    again.jtag_ef_prog_acbin(backup.toStdString());
    EXPECT_EQ(acRows(), acBytes());
}

// After a lost cable the device reads blank AC rows while a backup exists. A second run must not
// erase or save those blank rows as if they were the data, but stop and point to the backup.
TEST_F(EmbFlashMcu, RetryAfterALostCableStopsBeforeTheEraseAndNamesTheBackup)
{
    buildMcu();
    const std::string firmware = file("fw.bin", testsupport::patternBytes(512, 3));
    bool lost = false;
    const QMetaObject::Connection loss
        = QObject::connect(&dev, &Base_JTAG_Mode::progressChanged, [&](const QString &t, int v) {
              if (!lost && t == "Erasing embFlash ..." && v == 100) {
                  lost = true;
                  board->loseDevice();
              }
          });
    EXPECT_THROW(dev.jtag_ef_prog_mcubin(firmware), vx::CableError);
    // The handler has done its work; removing it keeps it away from the later runs of this test.
    QObject::disconnect(loss);
    ASSERT_TRUE(lost);
    const std::string backup = dir.filePath("ac-backup-1.bin").toStdString();
    ASSERT_EQ(backups(), QStringList { "ac-backup-1.bin" });

    // The cable is plugged in again: the same device on a new connection.
    replug();
    // Taken after replug(), which has filled the new device with the cells of the old one.
    const auto before = cells();
    board->chain().clearRecords();
    EXPECT_EQ(dev.jtag_ef_prog_mcubin(firmware), std::optional<bool>(false));
    EXPECT_EQ(errors(),
        (std::vector<std::string> {
            "The device's AC rows read blank: program back the AC image " + backup }));
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(loads(0x75), 0) << "no erase";
    EXPECT_EQ(loads(0x71), 0) << "no row written";
    EXPECT_EQ(cells(), before);
    // Still only the first file: a second backup holding blank rows could be mistaken for the real
    // one.
    EXPECT_EQ(backups(), QStringList { "ac-backup-1.bin" }) << "no backup of blank rows";
    EXPECT_EQ(dev.jtag_ef_prog_csrbin_standalone(file("csr.bin", testsupport::patternBytes(1024, 4))),
        std::optional<bool>(false));
    EXPECT_EQ(errors().size(), 2u) << "the CSR update stops the same way";
    EXPECT_EQ(cells(), before);

    // The backup programs the rows back bit for bit (after an erase that reaches the second
    // flash, as in every run); then the run goes through.
    ASSERT_TRUE(dev.ef_erase(vx::VX1PS_2C_ID, true));
    // errors() is taken from the messages, so this also drops the two earlier refusals and lets
    // the last check of the test start from zero.
    messages.clear();
    dev.jtag_ef_prog_acbin(backup);
    EXPECT_EQ(acRows(), acBytes());
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { kAcVerified }));
    // The AC rows are no longer blank, so the same call that was refused before now goes through,
    // although the old backup file was there when it started.
    EXPECT_EQ(dev.jtag_ef_prog_mcubin(firmware), std::nullopt);
    EXPECT_EQ(acRows(), acBytes());
    EXPECT_TRUE(errors().empty()) << errors().front();
}

// Blank rows without a backup mean that there is nothing to lose, so the run goes on after saying
// so. The blank rows are still written back and verified at the end.
TEST_F(EmbFlashMcu, BlankAcRowsWithoutABackupGoOnAndSaySoFirst)
{
    buildMcu();
    setAc(std::vector<std::uint8_t>(1024, 0xFF));
    // A backup of another device's rows elsewhere does not count.
    const std::vector<std::uint8_t> one { 1 };
    QTemporaryDir other;
    // A file with a fitting name but in a different folder: only ac_backup_folder counts in the
    // search for a backup.
    onchip::writeNewPrivateFile(other.path().toStdString(), "ac-backup", ".bin", one.data(), one.size());
    EXPECT_EQ(dev.jtag_ef_prog_csrbin_standalone(file("csr.bin", testsupport::patternBytes(1024, 4))),
        std::nullopt);
    EXPECT_EQ(messageTexts(),
        (std::vector<std::string> { "The device's AC rows read blank: it holds no AC data",
            "CSR Program and Verify Successfully!", kAcVerified }));
    EXPECT_EQ(acRows(), std::vector<std::uint8_t>(1024, 0xFF));
    EXPECT_TRUE(backups().isEmpty()) << "blank rows need no backup";
    EXPECT_TRUE(dev.acBackupFile().empty());
}

// When the erase reports a failure, the saved AC rows are still written back before the run ends
// with false, and neither firmware nor marker may be put on rows that are not erased.
TEST_F(EmbFlashMcu, FailedEraseWritesTheAcRowsBackAndReturnsFalse)
{
    buildMcu();
    flash->setFaults({ false, false, false, -1 });
    const std::optional<bool> result
        = dev.jtag_ef_prog_mcubin(file("fw.bin", testsupport::patternBytes(512, 3)));
    EXPECT_EQ(result, std::optional<bool>(false));
    EXPECT_EQ(acRows(), acBytes());
    // The content from buildMcu() is still there; new data over it would have left a mix of both,
    // as programming only clears bits.
    EXPECT_EQ(flash->rowBytes(Area::Second, 1), rowPattern(1)) << "no firmware row written";
    EXPECT_EQ(flash->rowBytes(Area::Second, 0), rowPattern(0)) << "no marker over the old row 0";
    EXPECT_EQ(errors(), (std::vector<std::string> { "Erase Failed!", "Quit!" }));
    EXPECT_EQ(messageCount(kAcVerified), 1);
    // The rows were verified on the device, so the backup is no longer needed and is removed even
    // though the run failed.
    EXPECT_TRUE(backups().isEmpty());
}

// Without a backup file the erase would leave the AC rows in memory alone, so a failed write of
// the file must end the run while the rows are still on the device.
TEST_F(EmbFlashMcu, BackupThatCannotBeWrittenStopsBeforeTheErase)
{
    buildMcu();
    dev.ac_backup_folder = dir.filePath("no/such/folder").toStdString();
    const auto before = cells();
    board->chain().clearRecords();
    EXPECT_EQ(dev.jtag_ef_prog_csrbin_standalone(file("csr.bin", testsupport::patternBytes(1024, 1))),
        std::optional<bool>(false));
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_NE(errors().front().find("no/such/folder/ac-backup-1.bin"), std::string::npos) << errors().front();
    EXPECT_EQ(loads(0x75), 0) << "no erase";
    EXPECT_EQ(cells(), before);
}

// AC data is kept out of what a user or a log can see: the messages may not contain it, and the
// scans that carry it are marked secret and recorded without their bits.
TEST_F(EmbFlashMcu, AcBytesStayOutOfTheMessagesAndTheRecords)
{
    buildMcu();
    dev.jtag_ef_prog_csrbin_standalone(file("csr.bin", testsupport::patternBytes(1024, 1)));
    const std::vector<std::uint8_t> ac = acBytes();
    char word[9];
    // The first AC word as eight hex digits, the form in which a message would most likely show
    // it.
    std::snprintf(word, sizeof word, "%02X%02X%02X%02X", ac[0], ac[1], ac[2], ac[3]);
    for (const std::string &t : messageTexts())
        EXPECT_EQ(t.find(word), std::string::npos) << t;
    int secret = 0;
    for (const emu::ScanRecord &s : drScans()) {
        if (s.secret) {
            ++secret;
            EXPECT_TRUE(s.tdi.empty());
        }
    }
    // Four rows of 64 words are 256 scans in each of the three passes, 768 in total. A lower count
    // would mean that some AC word went out unmarked.
    EXPECT_EQ(secret, 256 + 4 * 64 + 256) << "read before the erase, written back, verified";
}

} // namespace
