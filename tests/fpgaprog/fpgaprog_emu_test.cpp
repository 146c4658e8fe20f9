// fpgaprog-emu as a process: each test copies the executable, its data folder, the flash
// loader and a board file into a folder of its own, runs it and checks its console lines,
// exit status, trace and flash dump.
#include "tests/support/bitstream_writer.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace {

// Both macros come from the build and must expand to string literals, or QStringLiteral does not
// compile.
const QString kExe = QStringLiteral(FPGAPROG_EMU);
const QString kBinDir = QStringLiteral(FPGAPROG_BIN_DIR);

// The two special values of status, -1000 for a run that did not finish and -999 for a crash, lie
// outside 0..255 and so can never equal an expected exit status.
struct Result {
    int status = -1000; ///< the exit status as the shell sees it (0..255)
    QStringList lines; ///< standard output, one entry per line
    QString err;
};

/// The process exit status of a negative return value.
int st(int code)
{
    // Only the low byte of a return value reaches the parent process: -1 becomes 255 and -5
    // becomes 251.
    return code & 0xFF;
}

// Most significant bit first and always 32 characters, the form the console prints beside the hex
// text: 0x0000281B ends in 0010100000011011.
QString bits32(std::uint32_t v)
{
    QString s;
    for (int i = 31; i >= 0; --i)
        s += (v >> i) & 1u ? '1' : '0';
    return s;
}

// Copies recursively and stops at the first failure, leaving what was copied so far. The target
// should be new, because QFile::copy does not overwrite an existing file.
bool copyTree(const QString &from, const QString &to)
{
    QDir src(from);
    if (!QDir().mkpath(to))
        return false;
    // Without NoDotAndDotDot the listing would contain the folder itself and its parent, and the
    // recursion would not end.
    for (const QFileInfo &fi : src.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString target = to + "/" + fi.fileName();
        if (fi.isDir()) {
            if (!copyTree(fi.filePath(), target))
                return false;
        } else if (!QFile::copy(fi.filePath(), target)) {
            return false;
        }
    }
    return true;
}

/// Image bytes of @p pages pages; bytes 20 and 21 are FF as the reader forces them.
std::vector<std::uint8_t> image(int pages, std::uint32_t seed = 7)
{
    std::vector<std::uint8_t> bytes = testsupport::patternBytes(static_cast<std::size_t>(pages) * 256, seed);
    // The dumps are compared with this vector byte for byte, so the two bytes have to be set here
    // too. This needs at least one page.
    bytes[20] = 0xFF;
    bytes[21] = 0xFF;
    return bytes;
}

// Gives each test its own program folder inside a temporary one. Board file, catalogue, loader,
// trace and dump all lie beside the copied executable, so a test can change or remove any of them
// without touching the build tree or another test.
class FpgaprogEmu : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_dir = m_tmp.path() + "/bin";
        ASSERT_TRUE(QDir().mkpath(m_dir));
        m_exe = m_dir + "/fpgaprog-emu";
        ASSERT_TRUE(QFile::copy(kExe, m_exe));
        ASSERT_TRUE(copyTree(kBinDir + "/data", m_dir + "/data"));
        const QString loader = kBinDir + "/flashloader2h55.fs";
        // The built loader is used if there is one; otherwise a small one is written. Its USERCODE
        // has to be 0000ECB1, the value middle() expects on the console.
        if (QFileInfo::exists(loader)) {
            ASSERT_TRUE(QFile::copy(loader, m_dir + "/flashloader2h55.fs"));
        } else {
            testsupport::BitstreamRecipe recipe;
            recipe.usercode = "0000ECB1";
            recipe.payload = testsupport::patternBytes(4096, 3);
            testsupport::writeFs(m_dir, "flashloader2h55.fs", recipe);
        }
    }

    // Takes effect at the next run. Without this call there is no board file and the program runs
    // on the default board.
    void board(const std::string &text)
    {
        testsupport::writeFile(m_dir + "/fpgaprog-emu.board", QByteArray::fromStdString(text));
    }

    // The file goes into the program's folder while run() starts the process one level above it.
    // Tests still pass the bare name, so they also rely on the program looking in its own folder.
    void writeImage(const QString &name, const std::vector<std::uint8_t> &bytes)
    {
        testsupport::writeFile(m_dir + "/" + name,
            QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size())));
    }

    // Runs the program to its end and collects both streams. The defaults are the copied
    // executable and the temporary folder, which is deliberately not the program's own.
    Result run(const QStringList &args, const QString &program = QString(), const QString &cwd = QString())
    {
        QProcess p;
        p.setProgram(program.isEmpty() ? m_exe : program);
        p.setArguments(args);
        p.setWorkingDirectory(cwd.isEmpty() ? m_tmp.path() : cwd);
        p.start();
        Result r;
        // After two minutes the process is killed and waited for, so that none is left behind; the
        // result then keeps its status of -1000.
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            ADD_FAILURE() << "fpgaprog-emu did not finish";
            return r;
        }
        // exitCode() has a meaning only after a normal exit, so a crash gets a value of its own.
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -999;
        QString out = QString::fromUtf8(p.readAllStandardOutput());
        // Removes just one newline, so that split does not add an empty last entry while a surplus
        // blank line in the output would still be seen.
        if (out.endsWith('\n'))
            out.chop(1);
        // Splitting an empty string gives one empty entry, which would break the checks that
        // nothing was printed.
        r.lines = out.isEmpty() ? QStringList() : out.split('\n');
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // A file that cannot be opened reads as empty, so tests that need a dump check its size or its
    // contents.
    QByteArray readFile(const QString &name)
    {
        QFile f(m_dir + "/" + name);
        if (!f.open(QIODevice::ReadOnly))
            return QByteArray();
        return f.readAll();
    }

    /// The trace lines of the last run ("write 4B 02 01", "read ...").
    QStringList trace()
    {
        // The name has to match the trace = run.trace line of the board text. A missing trace and
        // an empty one both give an empty list, which is what the tests for an untouched cable
        // check.
        const QString text = QString::fromUtf8(readFile("run.trace"));
        return text.split('\n', Qt::SkipEmptyParts);
    }

    // The first three lines of a run on the default board; a test that sets another IDCODE has to
    // spell out its own.
    static QStringList head()
    {
        return { "Loading flash-loader...", "Loaded...ok",
            "Detect fpga idcode: ('0000281B', '" + bits32(0x0000281B) + "')" };
    }

    /// Lines after the status line up to "Preparing data..." of a good flash.
    static QStringList middle()
    {
        return { "Detect fpga usercode: ('0000ECB1', '" + bits32(0x0000ECB1) + "')",
            "Detect spi flash idcode: ('EF6017', '111011110110000000010111')", "Chip Erasing...",
            "spi id Verifying...", "Spi Id: EF6017", "Preparing data..." };
    }

    // Checks only the form, eight hex digits and 32 bits, because no test fixes the status value.
    // That is why this line is kept out of head() and middle().
    static void expectStatusLine(const QString &line)
    {
        EXPECT_TRUE(QRegularExpression("^Detect fpga status: \\('[0-9A-F]{8}', '[01]{32}'\\)$")
                        .match(line)
                        .hasMatch())
            << line.toStdString();
    }

    // One or two decimals, as elapsedText writes them; the time itself varies from run to run.
    static void expectTimeLine(const QString &line)
    {
        EXPECT_TRUE(QRegularExpression("^Time cost:[0-9]+\\.[0-9]{1,2}s$").match(line).hasMatch())
            << line.toStdString();
    }

    /// Checks a run that reached the page loop: fixed lines, then @p loop, then T1 and done.
    static void expectFullRun(const Result &r, const QStringList &loop)
    {
        const QStringList h = head();
        const QStringList m = middle();
        // Three head lines, the status line, six middle lines, the loop and two closing lines:
        // with two loop lines that makes 14. The size is asserted first because the checks below
        // index into the list. A failed ASSERT leaves only this helper, not the calling test.
        ASSERT_EQ(r.lines.size(), h.size() + 1 + m.size() + loop.size() + 2)
            << r.lines.join('\n').toStdString() << r.err.toStdString();
        EXPECT_EQ(r.lines.mid(0, h.size()), h);
        expectStatusLine(r.lines[h.size()]);
        EXPECT_EQ(r.lines.mid(h.size() + 1, m.size()), m);
        EXPECT_EQ(r.lines.mid(h.size() + 1 + m.size(), loop.size()), loop);
        // A run that fails verification in the page loop also ends with the time and done, so only
        // the exit status and the loop lines tell it from a good one.
        expectTimeLine(r.lines[r.lines.size() - 2]);
        EXPECT_EQ(r.lines.last(), "done");
    }

    QTemporaryDir m_tmp;
    QString m_dir;
    QString m_exe;
};

// The board asks for a trace, so an empty one shows that usage is printed before any cable
// traffic.
TEST_F(FpgaprogEmu, NoArgumentPrintsUsageAndTouchesNoCable)
{
    board("trace = run.trace\n");
    const Result r = run({});
    EXPECT_EQ(r.status, st(-1));
    EXPECT_EQ(r.lines, (QStringList { "Need to define file name.", "Usage:", "\t .exe <filename>" }));
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_TRUE(trace().isEmpty());
}

// status holds the program's own return value; the test passes it through st() before comparing.
struct EarlyExit {
    const char *name;
    const char *boardText;
    int status;
    QStringList lines;
};

TEST_F(FpgaprogEmu, ChecksBeforeTheFlashEndWithTheirOwnStatus)
{
    // The printed lines show the order of the checks: a missing cable and a wrong IDCODE end the
    // run before the loader is announced, a wrong USERCODE only after it was loaded.
    const EarlyExit cases[] = {
        { "cable not found", "fault.open = 1\n", -2, { "Cable not found" } },
        { "cable at another index", "cable.index = 1\n", -2, { "Cable not found" } },
        { "wrong IDCODE", "idcode = 0100381B\n", -4, { "Device Not Found" } },
        { "loader USERCODE wrong", "fault.usercode = 0000ECB2\n", -3,
            { "Loading flash-loader...", "Loaded...failed." } },
    };
    writeImage("image.bin", image(4));
    for (const EarlyExit &c : cases) {
        SCOPED_TRACE(c.name);
        board(c.boardText);
        const Result r = run({ "image.bin" });
        EXPECT_EQ(r.status, st(c.status));
        EXPECT_EQ(r.lines, c.lines);
        // The run's own exits report nothing on standard error.
        EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    }
}

// Only the IDCODE changes, not the device name. expectFullRun cannot be used here, because head()
// contains the default IDCODE.
TEST_F(FpgaprogEmu, SmallerPartIdcodeIsAccepted)
{
    board("idcode = 0000081B\n");
    writeImage("image.bin", image(2));
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    ASSERT_GE(r.lines.size(), 3);
    EXPECT_EQ(r.lines[0], "Loading flash-loader...");
    EXPECT_EQ(r.lines[1], "Loaded...ok");
    EXPECT_EQ(r.lines[2], "Detect fpga idcode: ('0000081B', '" + bits32(0x0000081B) + "')");
    EXPECT_EQ(r.lines.last(), "done");
}

// The first open loads the flash loader and succeeds; the second one fails. Unlike a failure of
// the first open, which returns -2 with nothing on standard error, this ends with status 1 and a
// message.
TEST_F(FpgaprogEmu, SecondCableOpenFailingIsFatalBeforeTheIdLine)
{
    board("fault.open = 2\n");
    writeImage("image.bin", image(4));
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, (QStringList { "Loading flash-loader...", "Loaded...ok" }));
    EXPECT_TRUE(r.err.contains("fpgaprog: error while")) << r.err.toStdString();
}

struct IdCase {
    const char *name;
    const char *boardText;
    const char *idLine; ///< the I4 pair
    int failedLines; ///< V2 lines expected (always 1)
    const char *failure;
};

// fault.id_from counts ID reads. With 2 or 3 the printed pair is still right and the verification
// fails, so a wrong ID has to be noticed even if it starts one read later. In the last case the
// pair shows 0B4018 but the failure line B4018, as jedecIdText drops the zero.
TEST_F(FpgaprogEmu, JedecIdFailures)
{
    const IdCase cases[] = {
        { "first read", "fault.id_from = 2\nfault.id = 123456\n",
            "Detect spi flash idcode: ('EF6017', '111011110110000000010111')", 1,
            "ID Verify Failed, 123456" },
        { "second read", "fault.id_from = 3\nfault.id = EF4017\n",
            "Detect spi flash idcode: ('EF6017', '111011110110000000010111')", 1,
            "ID Verify Failed, EF4017" },
        { "leading zero", "flash.id = 0B4018\n",
            "Detect spi flash idcode: ('0B4018', '000010110100000000011000')", 1, "ID Verify Failed, B4018" },
    };
    for (const IdCase &c : cases) {
        SCOPED_TRACE(c.name);
        board(c.boardText);
        writeImage("image.bin", image(4));
        const Result r = run({ "image.bin" });
        EXPECT_EQ(r.status, st(-5)) << r.err.toStdString();
        QStringList expected = head();
        expected << "Detect fpga usercode: ('0000ECB1', '" + bits32(0x0000ECB1) + "')" << c.idLine
                 << "Chip Erasing..."
                 << "spi id Verifying..." << c.failure;
        // One more than expected, for the status line. It stands at index 3, is checked by its
        // form and then removed, so that the rest can be compared exactly.
        ASSERT_EQ(r.lines.size(), expected.size() + 1) << r.lines.join('\n').toStdString();
        expectStatusLine(r.lines[3]);
        QStringList got = r.lines;
        got.removeAt(3);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(r.lines.filter("ID Verify Failed").size(), c.failedLines);
        // The Spi Id line belongs to a passed verification and must not appear after a failed one.
        EXPECT_TRUE(r.lines.filter("Spi Id:").isEmpty());
    }
}

TEST_F(FpgaprogEmu, Image256PagesProgramsAndDumpsEqual)
{
    board("trace = run.trace\ndump = flash.bin\n");
    const std::vector<std::uint8_t> img = image(256);
    writeImage("image.bin", img);
    // Only the first argument counts.
    const Result r = run({ "image.bin", "ignored.bin" });
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    // A progress line comes every 255 pages: page 0, then page 255 at 255 * 256 = 0xff00. 255/256
    // rounds to 1.00 and so already shows 100%.
    expectFullRun(r, { "address:0x0 -> 0%", "address:0xff00 -> 100%" });
    const QByteArray dump = readFile("flash.bin");
    // The dump covers the whole 64 Mbit flash, 8 MiB, and not only the image.
    ASSERT_EQ(dump.size(), 8 * 1024 * 1024);
    EXPECT_EQ(dump.left(static_cast<int>(img.size())),
        QByteArray(reinterpret_cast<const char *>(img.data()), static_cast<int>(img.size())));
    // Everything above the image has to read FF, as left by the chip erase.
    EXPECT_EQ(
        dump.mid(static_cast<int>(img.size())).count('\xFF'), dump.size() - static_cast<int>(img.size()));
}

// 880 pages give progress lines at pages 0, 255, 510 and 765; the next would be 1020, past the
// end. The percents follow progressPercent: 255/880 rounds to 0.29 and truncates to 28.
TEST_F(FpgaprogEmu, Image880PagesWritesTheRoundedPercents)
{
    board("dump = flash.bin\n");
    const std::vector<std::uint8_t> img = image(880, 11);
    writeImage("image.bin", img);
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    expectFullRun(r,
        { "address:0x0 -> 0%", "address:0xff00 -> 28%", "address:0x1fe00 -> 57%", "address:0x2fd00 -> 87%" });
    const QByteArray dump = readFile("flash.bin");
    EXPECT_EQ(dump.left(static_cast<int>(img.size())),
        QByteArray(reinterpret_cast<const char *>(img.data()), static_cast<int>(img.size())));
}

// The page that fails verification gets no progress line, so the error is the only line of the
// loop.
TEST_F(FpgaprogEmu, MismatchOnPageZero)
{
    board("fault.flip = 0\n");
    writeImage("image.bin", image(8));
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, st(-6)) << r.err.toStdString();
    expectFullRun(r, { "0x0  Error: verify failed" });
}

// The error line names the page, not the address: 300 is 0x12c. Page 255 was reported before it,
// and 255/600 gives 42%.
TEST_F(FpgaprogEmu, MismatchOnPage300Of600)
{
    board("fault.flip = 300\n");
    writeImage("image.bin", image(600));
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, st(-6)) << r.err.toStdString();
    expectFullRun(r, { "address:0x0 -> 0%", "address:0xff00 -> 42%", "0x12c  Error: verify failed" });
}

TEST_F(FpgaprogEmu, ProtectedFlashEndsWithThePageThatReadsBackDifferent)
{
    // The lowest 128 KiB are protected: the chip erase is ignored, page 0 cannot be written,
    // and the flash keeps what it held.
    const std::vector<std::uint8_t> start = testsupport::patternBytes(256 * 1024, 21);
    // Twice the protected size, so the dump also shows that the unprotected upper half was not
    // erased.
    writeImage("start.bin", start);
    board("flash.load = start.bin\nflash.protect = 24\ndump = flash.bin\n");
    writeImage("image.bin", image(8));
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, st(-6)) << r.err.toStdString();
    expectFullRun(r, { "0x0  Error: verify failed" });
    const QByteArray dump = readFile("flash.bin");
    EXPECT_EQ(dump.left(static_cast<int>(start.size())),
        QByteArray(reinterpret_cast<const char *>(start.data()), static_cast<int>(start.size())));
}

TEST_F(FpgaprogEmu, ProtectedTopSectorStopsTheRunAtItsFirstPage)
{
    // A 1 Mbit flash whose top 4 KiB sector (pages 0x1f0 to 0x1ff) is protected.
    board("flash.size = 1\nflash.protect = 44\ndump = flash.bin\n");
    // 1 Mbit holds 512 pages. An image of 500 pages reaches past page 496 (0x1f0) into the
    // protected sector, while all pages below can be written. 255/500 gives the 51% on the way.
    const std::vector<std::uint8_t> img = image(500);
    writeImage("image.bin", img);
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, st(-6)) << r.err.toStdString();
    expectFullRun(r, { "address:0x0 -> 0%", "address:0xff00 -> 51%", "0x1f0  Error: verify failed" });
    const QByteArray dump = readFile("flash.bin");
    ASSERT_EQ(dump.size(), 128 * 1024);
    // 0x1f000 is 496 * 256, the end of the last page that could be written.
    EXPECT_EQ(dump.left(0x1f000), QByteArray(reinterpret_cast<const char *>(img.data()), 0x1f000));
    EXPECT_EQ(dump.mid(0x1f000).count('\xFF'), 0x1000) << "the protected sector stays erased";
}

// The name is refused while the file itself exists, so the message on standard error has to be
// about IMAGE.FS and not about a missing file.
TEST_F(FpgaprogEmu, UpperCaseExtensionIsRefusedBeforeTheCable)
{
    board("trace = run.trace\n");
    writeImage("IMAGE.FS", image(4));
    const Result r = run({ "IMAGE.FS" });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.lines.isEmpty()) << r.lines.join('\n').toStdString();
    EXPECT_TRUE(r.err.contains("IMAGE.FS")) << r.err.toStdString();
    EXPECT_TRUE(trace().isEmpty());
}

// Like the refused extension, this ends with status 1 before any output or cable traffic.
TEST_F(FpgaprogEmu, MissingFileArgumentIsRefusedBeforeTheCable)
{
    board("trace = run.trace\n");
    const Result r = run({ "absent.bin" });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.lines.isEmpty());
    EXPECT_TRUE(trace().isEmpty());
}

TEST_F(FpgaprogEmu, MissingLoaderFileEndsWithOneLineBeforeTheFlash)
{
    // SetUp has always put a loader there, so it is taken away again for this test.
    ASSERT_TRUE(QFile::remove(m_dir + "/flashloader2h55.fs"));
    // The flash holds a design of its own, which the run must leave as it is.
    const std::vector<std::uint8_t> before = image(4, 21);
    writeImage("start.bin", before);
    board("flash.load = start.bin\ndump = flash.bin\n");
    writeImage("image.bin", image(4));
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.lines, QStringList { "Loading flash-loader..." });
    // One line that names the file and the folder it was looked for in.
    const QStringList err = r.err.split('\n', Qt::SkipEmptyParts);
    // Exactly one line, so that the reason is not buried in further messages.
    ASSERT_EQ(err.size(), 1) << r.err.toStdString();
    EXPECT_TRUE(err[0].contains("flashloader2h55.fs")) << r.err.toStdString();
    // The temporary path may contain a symbolic link, so the folder may be given as the test knows
    // it or in its resolved form.
    EXPECT_TRUE(err[0].contains(m_dir) || err[0].contains(QFileInfo(m_dir).canonicalFilePath()))
        << r.err.toStdString();
    EXPECT_EQ(readFile("flash.bin").left(static_cast<int>(before.size())),
        QByteArray(reinterpret_cast<const char *>(before.data()), static_cast<int>(before.size())));
}

// 64 Mbit are 8 MiB, or 32768 pages of 256 bytes; the image has one page more.
TEST_F(FpgaprogEmu, OversizedImageIsRefusedBeforeTheCable)
{
    board("trace = run.trace\ndump = flash.bin\n");
    writeImage("image.bin", image(32769));
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, st(-7));
    EXPECT_EQ(r.lines, QStringList { "File too large: 32769 pages, at most 32768 pages fit." });
    EXPECT_TRUE(trace().isEmpty());
}

TEST_F(FpgaprogEmu, ImageBeyondThreeByteAddressingIsRefusedBeforeTheCable)
{
    // A catalogue that makes the flash 256 Mbit leaves the page form as the only limit.
    QByteArray ini = readFile("data/spi/spi.ini");
    // The search for the size starts at the section header, so the entry changed is the first one
    // after it and not that of an earlier flash.
    const int at = ini.indexOf("[Winbond W25Q64FW]");
    ASSERT_GE(at, 0);
    const int size = ini.indexOf("size = 64", at);
    ASSERT_GT(size, at);
    // 9 is the length of size = 64. The edit touches only this test's copy of the catalogue.
    ini.replace(size, 9, "size = 256");
    testsupport::writeFile(m_dir + "/data/spi/spi.ini", ini);
    board("trace = run.trace\n");
    // 256 Mbit would hold 131072 pages, but three address bytes reach 2^24 bytes, or 65536 pages.
    // One page more has to be refused.
    writeImage("image.bin", image(65537));
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, st(-7)) << r.err.toStdString();
    EXPECT_EQ(r.lines, QStringList { "File too large: 65537 pages, at most 65536 pages fit." });
    EXPECT_TRUE(trace().isEmpty());
}

TEST_F(FpgaprogEmu, FullFlashImageFits)
{
    // 32768 pages would take long; the limit itself is checked with one page too many above,
    // and here a file just under it passes the check (the run then fails on a missing cable).
    board("fault.open = 1\n");
    writeImage("image.bin", image(32768));
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, st(-2));
    EXPECT_EQ(r.lines, QStringList { "Cable not found" });
}

// The erase waits for the flash to become idle, which never happens here. The run has to give up
// with status 1 and a message instead of waiting forever.
TEST_F(FpgaprogEmu, FlashThatStaysBusyIsFatalDuringTheErase)
{
    board("fault.busy = true\n");
    writeImage("image.bin", image(4));
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.lines.isEmpty());
    EXPECT_EQ(r.lines.last(), "Chip Erasing...");
    EXPECT_TRUE(r.err.contains("erasing")) << r.err.toStdString();
}

TEST_F(FpgaprogEmu, NoFlashReadsAsForeverBusyDuringTheErase)
{
    // The data pin floats high: the boundary-scan ID reads FFFFFF and the status byte FF.
    board("flash = none\n");
    writeImage("image.bin", image(4));
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, 1);
    // The ID of all ones is printed like any other, exactly once; a missing flash does not stop
    // the run at this point.
    EXPECT_EQ(r.lines.filter("Detect spi flash idcode: ('FFFFFF', '111111111111111111111111')").size(), 1)
        << r.lines.join('\n').toStdString();
    ASSERT_FALSE(r.lines.isEmpty());
    // A status byte of FF has its busy bit set, so the erase is where the run ends.
    EXPECT_EQ(r.lines.last(), "Chip Erasing...");
    EXPECT_TRUE(r.err.contains("busy")) << r.err.toStdString();
}

// The program is started by a relative path from a third folder, so neither the working folder nor
// an absolute path tells it where its files are.
TEST_F(FpgaprogEmu, StartedByPathFromAnotherFolderUsesItsOwnFolder)
{
    board("dump = flash.bin\n");
    const std::vector<std::uint8_t> img = image(3);
    writeImage("image.bin", img);
    const QString third = m_tmp.path() + "/elsewhere";
    ASSERT_TRUE(QDir().mkpath(third));
    // A file of the same name in the starting folder must not be the one read.
    testsupport::writeFile(third + "/image.bin", QByteArray(256, '\0'));
    // The path is relative to the elsewhere folder. Reading the decoy there would put 256 zero
    // bytes at the start of the dump instead of the image.
    const Result r = run({ "image.bin" }, "../bin/fpgaprog-emu", third);
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(r.lines.last(), "done");
    EXPECT_EQ(readFile("flash.bin").left(static_cast<int>(img.size())),
        QByteArray(reinterpret_cast<const char *>(img.data()), static_cast<int>(img.size())));
}

// The message has to name the board file and the line, the two values that vx::FileFormatError
// carries.
TEST_F(FpgaprogEmu, MalformedBoardFileEndsWithStatusOneAndNoOutput)
{
    board("flash = W25Q128\n");
    writeImage("image.bin", image(4));
    const Result r = run({ "image.bin" });
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.lines.isEmpty());
    EXPECT_TRUE(r.err.contains("fpgaprog-emu.board:1")) << r.err.toStdString();
}

TEST_F(FpgaprogEmu, MalformedFlashCatalogueEndsWithStatusOneAndNoOutput)
{
    // The section header lacks its closing bracket. The run gets no argument and still prints no
    // usage text, so the catalogue is read before the arguments are judged.
    testsupport::writeFile(m_dir + "/data/spi/spi.ini", QByteArray("[Winbond W25Q64FW\nsize = 64\n"));
    const Result r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.lines.isEmpty());
    EXPECT_TRUE(r.err.contains("spi.ini")) << r.err.toStdString();
}

// Checks the build tree itself and starts no program, hence a plain TEST without the fixture.
TEST(BuildLayout, EmulatedProgramsAndFixturesLieApartFromTheRealPrograms)
{
    const QDir real(QStringLiteral(FPGAPROG_REAL_DIR));
    const QDir emu(kBinDir);
    // Canonical paths resolve links, so one folder reached under two names is recognised as the
    // same.
    ASSERT_NE(real.canonicalPath(), emu.canonicalPath());
    for (const char *name : { "fpgaprog-emu", "bleprog-emu", "make-fixtures", "fpgaprog-emu.board" })
        EXPECT_FALSE(real.exists(name)) << name;
    EXPECT_TRUE(real.exists("data/spi/spi.ini"));
    EXPECT_TRUE(emu.exists("data/spi/spi.ini"));
    ASSERT_TRUE(emu.exists("flashloader2h55.fs"));
    // A flash-loader design beside the real programmer is the user's own, never the fixture.
    QFile fixture(emu.filePath("flashloader2h55.fs"));
    QFile beside(real.filePath("flashloader2h55.fs"));
    // The real folder may or may not hold a loader. Only if it does are the contents compared, and
    // they must differ from the fixture.
    if (beside.exists()) {
        ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
        ASSERT_TRUE(beside.open(QIODevice::ReadOnly));
        EXPECT_NE(beside.readAll(), fixture.readAll());
    }
}

struct StopCase {
    int signal;
    const char *report;
};

// Sends each signal in the middle of the page loop, then checks that the message, the last
// progress line and the dump agree on where the run stopped.
TEST_F(FpgaprogEmu, InterruptStopsBetweenPagesAndSaysWhere)
{
    const StopCase cases[] = {
        { SIGINT, "fpgaprog: interrupted from the keyboard; the run stopped in the page loop at address " },
        { SIGTERM, "fpgaprog: terminated (SIGTERM); the run stopped in the page loop at address " },
    };
    board("trace = run.trace\ndump = flash.bin\n");
    const std::vector<std::uint8_t> img = image(32768);
    writeImage("image.bin", img);
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.report);
        // Removes the files of the previous case, so that the checks below cannot pass on an old
        // trace or dump.
        QFile::remove(m_dir + "/run.trace");
        QFile::remove(m_dir + "/flash.bin");
        // run() waits for the end of the process, so this test drives its own QProcess to be able
        // to send a signal on the way.
        QProcess p;
        p.setProgram(m_exe);
        p.setArguments({ "image.bin" });
        p.setWorkingDirectory(m_tmp.path());
        p.start();
        ASSERT_TRUE(p.waitForStarted());
        // Stop once the page loop has written its first progress line; the whole image takes
        // seconds to write.
        QByteArray out;
        // Output may arrive in pieces, so it is collected and the whole of it searched each time.
        // A run that ends or stays silent for a minute fails the test.
        while (!out.contains("address:0x0 -> 0%\n")) {
            ASSERT_TRUE(p.waitForReadyRead(60000))
                << out.toStdString() << p.readAllStandardError().toStdString();
            out += p.readAllStandardOutput();
        }
        ::kill(static_cast<pid_t>(p.processId()), c.signal);
        ASSERT_TRUE(p.waitForFinished(120000));
        out += p.readAllStandardOutput();
        // A normal exit with status 1 shows that the program handled the signal; an unhandled one
        // would be reported as a crash.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1);
        EXPECT_FALSE(out.contains("done"));

        // One line: where the loop stopped, the pages written of the total, what that leaves.
        const QString err = QString::fromUtf8(p.readAllStandardError());
        // The report text is escaped because it contains parentheses and dots. The back-reference
        // makes the second address equal the first.
        const QRegularExpressionMatch m = QRegularExpression(QRegularExpression::escape(c.report)
            + "0x([0-9a-f]+), with ([0-9]+) of 32768 pages written; the flash is erased and holds the "
              "image's "
              "pages below address 0x\\1, read back equal, and nothing above\n$")
                                              .match(err);
        ASSERT_TRUE(m.hasMatch()) << err.toStdString();
        const int pages = m.captured(2).toInt();
        // The address is that of the first page not written: 256 pages written means a stop at
        // 0x10000.
        EXPECT_EQ(m.captured(1).toLongLong(nullptr, 16), 256LL * pages);
        // Both bounds are strict: page 0 was already reported when the signal was sent, and a
        // finished image would mean that the signal came too late to test anything.
        EXPECT_GT(pages, 0);
        EXPECT_LT(pages, 32768);
        // The last progress line came before the stop.
        const QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
        const QRegularExpressionMatch last
            = QRegularExpression("^address:0x([0-9a-f]+) -> ").match(lines.last());
        ASSERT_TRUE(last.hasMatch()) << lines.last().toStdString();
        // Strictly below, because a progress line names a page already written while the report
        // names the next one.
        EXPECT_LT(last.captured(1).toLongLong(nullptr, 16), 256LL * pages);

        // The trace and the dump are written as at any exit: the dump holds the pages reported
        // and nothing beyond them.
        EXPECT_FALSE(trace().isEmpty());
        const QByteArray dump = readFile("flash.bin");
        ASSERT_EQ(dump.size(), 8 * 1024 * 1024);
        EXPECT_EQ(
            dump.left(256 * pages), QByteArray(reinterpret_cast<const char *>(img.data()), 256 * pages));
        EXPECT_EQ(dump.mid(256 * pages).count('\xFF'), dump.size() - 256 * pages);
    }
}

/// The bytes of a trace line "write 4B 02 01" as hex words.
QStringList words(const QString &line)
{
    // The first word is the kind of entry, so a read of n bytes has n + 1 words.
    return line.split(' ', Qt::SkipEmptyParts);
}

QString repeated(const QString &word, int n)
{
    QStringList l;
    for (int i = 0; i < n; ++i)
        l << word;
    return l.join(' ');
}

// Compares the bytes sent for page 0 with frames built here and follows the trace through write
// enable, program, status polls and read-back. The index i moves forward only, so the order is
// checked as well as the contents.
TEST_F(FpgaprogEmu, TraceShowsTheFramesOfTheFirstPage)
{
    board("trace = run.trace\n");
    const std::vector<std::uint8_t> img = image(2);
    writeImage("image.bin", img);
    const Result r = run({ "image.bin" });
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    const QStringList t = trace();

    QStringList page;
    // Two hex digits per byte with a leading zero, in upper case as in the trace; arg() itself
    // writes lower case.
    for (int i = 0; i < 256; ++i)
        page << QString("%1").arg(img[static_cast<std::size_t>(i)], 2, 16, QChar('0')).toUpper();
    const QString enter = "write 4B 02 01";
    // Closes each of the four frames below. After 11 and 31 a length takes two bytes, low byte
    // first, and holds the count minus one: 03 00 stands before four bytes and FF 00 before 256.
    const QString exitReturn = "4B 00 01 4B 01 01 4B 05 00";
    const QString writeEnable = "write 11 02 00 09 BB BD 11 00 00 06 " + exitReturn;
    const QString program
        = "write 11 02 00 09 BB CC 11 03 00 02 00 00 00 11 FF 00 " + page.join(' ') + " " + exitReturn;
    // The reply has 257 bytes: 256 from the command with length FF 00 and one from the command
    // with length 00 00.
    const QString read = "write 11 02 00 09 BB CC 11 03 00 03 00 00 00 31 FF 00 " + repeated("00", 256)
        + " 31 00 00 00 " + exitReturn;
    // The same count gives the three bytes of a poll's answer: two from 31 01 00 and one from 31
    // 00 00.
    const QString poll = "write 11 02 00 09 BB DD 31 01 00 05 00 31 00 00 00 " + exitReturn;

    const int at = t.indexOf(program);
    // The checks below read up to three lines before the program frame, so it must not stand
    // earlier in the trace than index 3.
    ASSERT_GT(at, 2) << "no program frame for page 0";
    // Write enable, then the page frame, each entered with its own write.
    EXPECT_EQ(t[at - 1], enter);
    EXPECT_EQ(t[at - 2], writeEnable);
    EXPECT_EQ(t[at - 3], enter);

    // Status polls until idle: drain, then per poll the frame, a send-immediate and 3 bytes.
    int i = at + 1;
    ASSERT_LT(i, t.size());
    ASSERT_TRUE(t[i].startsWith("getQueueStatus")) << t[i].toStdString();
    // The word after getQueueStatus is the number of bytes waiting. If it is not zero, a read that
    // empties the queue follows and has to be skipped.
    if (words(t[i]).value(1) != "0")
        ++i; // the drain read
    ++i;
    int polls = 0;
    // Each poll starts with three writes: the entry, the poll frame and the send-immediate. The
    // bound keeps all of them and the line after them inside the trace.
    while (i + 3 < t.size() && t[i] == enter) {
        EXPECT_EQ(t[i + 1], poll);
        EXPECT_EQ(t[i + 2], "write 87");
        ++polls;
        i += 3;
        // The answer may take polls of the receive queue, then one read of 3 bytes.
        while (i < t.size() && t[i].startsWith("getQueueStatus"))
            ++i;
        ASSERT_LT(i, t.size());
        ASSERT_TRUE(t[i].startsWith("read ")) << t[i].toStdString();
        EXPECT_EQ(words(t[i]).size(), 1 + 3) << t[i].toStdString();
        ++i;
        // A further poll would begin with the entry again; any other line belongs to the page
        // read.
        if (t[i] != enter)
            break;
        // Another poll only while the last answer said busy; the page read starts with a drain.
    }
    // The number of polls depends on how long the flash stays busy, so only the lower bound is
    // fixed.
    EXPECT_GE(polls, 1);

    // The page read: drain, frame, send-immediate, 257 bytes.
    while (i < t.size() && (t[i].startsWith("getQueueStatus") || t[i].startsWith("read ")))
        ++i;
    // The three writes of the page read are indexed next, so they have to lie inside the trace.
    ASSERT_LT(i + 2, t.size());
    EXPECT_EQ(t[i], enter);
    EXPECT_EQ(t[i + 1], read);
    EXPECT_EQ(t[i + 2], "write 87");
    i += 3;
    while (i < t.size() && t[i].startsWith("getQueueStatus"))
        ++i;
    ASSERT_LT(i, t.size());
    ASSERT_TRUE(t[i].startsWith("read ")) << t[i].toStdString();
    // One word for the entry's kind, then the 257 bytes that the read frame asks for.
    EXPECT_EQ(words(t[i]).size(), 1 + 257);
}

} // namespace
