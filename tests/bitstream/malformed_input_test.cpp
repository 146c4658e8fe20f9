#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "bitstream/arm_fw_file.h"
#include "bitstream/fs_file.h"
#include "bitstream/fs_file_zq.h"
#include "bitstream/user_flash_file.h"
#include "fixture_dir.h"

using namespace bitstream;

namespace {

// Every outcome but a result or one of our own errors is a fault.
void expectCleanOutcome(const std::function<void()> &call, const std::string &what)
{
    // Handlers are tried in order, so vx::Error has to come before the general one. It also needs
    // a message, and an empty one fails. A crash cannot be caught here; it ends the test program.
    try {
        call();
    } catch (const vx::Error &e) {
        EXPECT_NE(std::string(e.what()), "") << what;
    } catch (const std::exception &e) {
        ADD_FAILURE() << what << ": unexpected " << typeid(e).name() << ": " << e.what();
    }
}

// Drives every reader and query that takes @p path.
void readEverything(const std::string &path)
{
    expectCleanOutcome(
        [&] {
            // The queries run inside the lambda that owns f, so they are skipped when the
            // constructor throws. Their own wrappers catch first, which lets the next group go on
            // after a failure.
            const FsFile f(path);
            expectCleanOutcome(
                [&] {
                    f.isSecureMode();
                    f.isEncrypted();
                    f.isCompressed();
                },
                path + " flags");
            expectCleanOutcome(
                [&] {
                    f.spiaddr();
                    f.chksum();
                    f.createdTime();
                    f.quarnelVersion();
                },
                path + " texts");
            expectCleanOutcome([&] { f.idcode(); }, path + " idcode");
            expectCleanOutcome([&] { f.usercode(); }, path + " usercode");
        },
        path + " FsFile");
    // These take the path alone and so run even when no FsFile could be built.
    expectCleanOutcome([&] { FsFile::contents(path); }, path + " contents");
    expectCleanOutcome([&] { FsFile::readlines(path); }, path + " readlines");
    expectCleanOutcome([&] { isOlderCommentFormat(path); }, path + " version");
    expectCleanOutcome(
        [&] {
            const FsFileZQ z(path);
            expectCleanOutcome([&] { z.isSecureMode(); }, path + " zq secure");
            expectCleanOutcome([&] { z.idcode(); }, path + " zq idcode");
            expectCleanOutcome([&] { z.usercode(); }, path + " zq usercode");
            expectCleanOutcome([&] { z.chksum(); }, path + " zq chksum");
        },
        path + " FsFileZQ");
    expectCleanOutcome([&] { FsFileZQ::contents(path); }, path + " zq contents");
    expectCleanOutcome([&] { ArmFwFile::contents(path); }, path + " firmware");
    expectCleanOutcome([&] { ACBinFile(path).hexContentsFilled(); }, path + " AC");
    expectCleanOutcome([&] { UserFlashFile(path).contents(); }, path + " user flash");
}

struct Seed {
    const char *name;
    QByteArray bytes;
};

std::vector<Seed> seeds()
{
    testsupport::BitstreamRecipe newRecipe;
    newRecipe.payload = testsupport::patternBytes(96, 3);
    testsupport::BitstreamRecipe oldRecipe = newRecipe;
    oldRecipe.format = testsupport::HeaderFormat::Old;
    const QByteArray userFlash
        = "//File Format: hex\n//Device-package: VX1P-4B-LQFP144\n[0:0] 11223344\n[1:3F] ab\n";
    const QByteArray firmware = "00112233445566778899AABBCCDDEEFF\n0123456789abcdef\n";
    // The new-format text has to stay first, as a test below takes seeds()[0] and looks for
    // //Device in it.
    return { { "new", testsupport::buildFs(newRecipe) }, { "old", testsupport::buildFs(oldRecipe) },
        { "binx", testsupport::buildBinx(newRecipe) }, { "uflash", userFlash }, { "firmware", firmware } };
}

QByteArray mutate(QByteArray b, std::mt19937 &rng)
{
    // Gives 0 to n - 1, and 0 for an n of zero or less, where the modulo would otherwise divide by
    // zero.
    auto pick = [&](int n) { return n <= 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const int edits = 1 + pick(4);
    for (int e = 0; e < edits; ++e) {
        switch (pick(6)) {
        case 0: // flip a byte
            if (!b.isEmpty())
                b[pick(b.size())] = static_cast<char>(rng());
            break;
        case 1: // cut the file
            // The + 1 here and in the later cases makes the end of the data a possible position
            // too.
            b.truncate(pick(b.size() + 1));
            break;
        case 2: // junk in the middle
            b.insert(pick(b.size() + 1),
                QByteArray::fromStdString(std::string(1 + pick(8), static_cast<char>(rng()))));
            break;
        case 3: // drop a stretch
            b.remove(pick(b.size() + 1), pick(64));
            break;
        case 4: // repeat a stretch
        {
            // Held in a variable because the copy goes in right where it was taken from.
            const int at = pick(b.size() + 1);
            b.insert(at, b.mid(at, pick(64)));
            break;
        }
        default: // a line end somewhere
            b.insert(pick(b.size() + 1), pick(2) ? "\n" : "\r");
            break;
        }
    }
    return b;
}

} // namespace

TEST(MalformedInput, EveryKindOfBrokenFileEndsInAnError)
{
    FixtureDir dir;
    QByteArray junk;
    std::mt19937 rng(1234);
    for (int i = 0; i < 4096; ++i)
        junk += static_cast<char>(rng());
    const QByteArray fs = seeds()[0].bytes;
    // Cutting five characters into the //Device line leaves comments and no data line, so
    // contents() gives 256 entries of FF, as for the empty file. The other cases hold data it
    // cannot accept, or a comment that is not valid UTF-8, and must throw.
    const struct {
        const char *name;
        QByteArray bytes;
        // A text bitstream without data lines is a valid, empty design: 256 fill bytes.
        bool fsHasNoData;
    } cases[] = {
        { "empty", QByteArray(), true },
        { "junk", junk, false },
        { "header cut in half", fs.left(fs.indexOf("//Device") + 5), true },
        { "data cut in half", fs.left(fs.size() - 40), false },
        { "nul bytes", QByteArray(300, '\0'), false },
        { "invalid utf-8 comment", "//SecureMode: \xff\xfe\n11111111\n", false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *ending : { ".fs", ".bin", ".binx", ".ini", ".txt" })
            readEverything(dir.write(std::string("case") + ending, c.bytes));
        const std::string path = dir.write("contents.fs", c.bytes);
        if (c.fsHasNoData)
            EXPECT_EQ(FsFile::contents(path).toTexts(), std::vector<std::string>(256, "FF"));
        else
            EXPECT_THROW(FsFile::contents(path), vx::FileFormatError);
    }
}

TEST(MalformedInput, HugeLinesEndInAnErrorOrAResult)
{
    FixtureDir dir;
    QByteArray line(16 * 1024 * 1024, '0');
    const std::string good = dir.write("huge.fs", line + "\n");
    // Eight digits make a byte, so 16 Mi digits give 2 Mi entries, with 20 in front and 236 behind
    // that bring the total to a multiple of 256.
    EXPECT_EQ(FsFile::contents(good).size(), 20 + 2 * 1024 * 1024 + 236);
    // The bad digit stands near the end of the line. The reported line is 2 because the comment
    // counts and counting starts at 1.
    line[line.size() - 3] = '2';
    const std::string bad = dir.write("bad.fs", "//x\n" + line + "\n");
    try {
        FsFile::contents(bad);
        ADD_FAILURE() << "no error";
    } catch (const vx::FileFormatError &e) {
        EXPECT_EQ(e.line(), 2);
    }
    readEverything(dir.write("huge.ini", QByteArray(4 * 1024 * 1024, 'A')));
    readEverything(dir.write("huge.txt", "//File Format: hex\n" + QByteArray(4 * 1024 * 1024, '[')));
}

TEST(MalformedInput, MutatedFixturesNeverCrash)
{
    constexpr int MUTATIONS_PER_SEED = 120;
    // One generator runs through all seeds, so repeating a failing mutation means making the ones
    // before it too. With 5 seeds, 120 mutations and 5 endings, readEverything() runs 3000 times.
    std::mt19937 rng(20250106);
    FixtureDir dir;
    for (const Seed &seed : seeds()) {
        for (int i = 0; i < MUTATIONS_PER_SEED; ++i) {
            const QByteArray bytes = mutate(seed.bytes, rng);
            SCOPED_TRACE(std::string(seed.name) + " mutation " + std::to_string(i));
            for (const char *ending : { ".fs", ".binx", ".bin", ".ini", ".txt" })
                readEverything(dir.write(std::string("m") + ending, bytes));
        }
    }
}
