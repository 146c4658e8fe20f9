#include <gtest/gtest.h>

#include "base/errors.h"
#include "bitstream/fs_file.h"
#include "fixture_dir.h"

using bitstream::ByteList;
using bitstream::FsFile;
using testsupport::bitText;
using testsupport::patternBytes;

namespace {

ByteList allFF(int n)
{
    return ByteList(n, 0xFF);
}

// The data lines of @p bytes, @p perLine bytes a line.
QByteArray bitLines(const std::vector<std::uint8_t> &bytes, std::size_t perLine)
{
    QByteArray out;
    // The last line takes whatever is left: 12 bytes at 5 a line give lines of 5, 5 and 2 bytes.
    // perLine must be above zero or the loop would not advance.
    for (std::size_t i = 0; i < bytes.size(); i += perLine) {
        const std::vector<std::uint8_t> chunk(
            bytes.begin() + i, bytes.begin() + std::min(bytes.size(), i + perLine));
        out += QByteArray::fromStdString(bitText(chunk)) + "\n";
    }
    return out;
}

} // namespace

TEST(FsContents, ForcedEntriesOverwriteTheFirstTwoDataBytes)
{
    FixtureDir dir;
    // The sixteen bits are the bytes 01 and 23. They land on entries 20 and 21, both forced to FF,
    // so nothing of them remains.
    const std::string path = dir.write("a.fs", lines({ "//one", "//two", "0000000100100011" }));
    EXPECT_EQ(FsFile::contents(path), allFF(256));
}

TEST(FsContents, DataBytesFollowThePreambleAndFillToWholePages)
{
    struct Case {
        std::size_t dataBytes;
        int entries;
    } cases[] = { { 0, 256 }, { 3, 256 }, { 236, 256 }, { 237, 512 }, { 492, 512 }, { 493, 768 } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dataBytes);
        FixtureDir dir;
        const std::vector<std::uint8_t> data = patternBytes(c.dataBytes, 7);
        int fileBytes = -1;
        const ByteList list = FsFile::contents(dir.write("d.fs", "//c\n" + bitLines(data, 5)), &fileBytes);
        ASSERT_EQ(list.size(), c.entries);
        EXPECT_EQ(fileBytes, static_cast<int>(c.dataBytes)) << "neither the preamble nor the fill";
        for (int i = 0; i < list.size(); ++i) {
            const int d = i - 20;
            const bool fill = i < 22 || d >= static_cast<int>(data.size());
            ASSERT_EQ(list.byteAt(i), fill ? 0xFF : data[static_cast<std::size_t>(d)]) << "entry " << i;
        }
    }
}

TEST(FsContents, RawBinIsTheFileFilledWithFF)
{
    FixtureDir dir;
    std::vector<std::uint8_t> bytes(256, 0x11);
    const ByteList full = FsFile::contents(dir.write("full.bin", QByteArray(256, 0x11)));
    ASSERT_EQ(full.size(), 256);
    // Entries 19 and 22 show that just the two entries between them are overwritten, and that raw
    // data is not shifted by leading fill.
    EXPECT_EQ(full.at(19), "11");
    EXPECT_EQ(full.at(20), "FF");
    EXPECT_EQ(full.at(21), "FF");
    EXPECT_EQ(full.at(22), "11");
    EXPECT_EQ(full.at(255), "11");

    ByteList one = FsFile::contents(dir.write("one.bin", QByteArray("\x5A", 1)));
    ByteList expected = allFF(256);
    expected.setByte(0, 0x5A);
    EXPECT_EQ(one, expected);

    EXPECT_EQ(FsFile::contents(dir.write("ab.bin", QByteArray("\xab", 1))).at(0), "AB");
    // The file ends inside the forced range, at entry 20, and still gives one page.
    EXPECT_EQ(FsFile::contents(dir.write("short.bin", QByteArray(21, 0x00))).size(), 256);
    EXPECT_EQ(FsFile::contents(dir.write("more.bin", QByteArray(257, 0x00))).size(), 512);
}

TEST(FsContents, RefusesWhatHoldsNoImage)
{
    FixtureDir dir;
    const QByteArray fs = lines({ "00000000" });
    const char *names[] = { "empty.bin", "x.binx", "x.FS", "x.Bin", "x.txt", "missing.fs", "missing.bin" };
    dir.write("empty.bin", QByteArray());
    // These files hold a valid data line, so only the ending, matched by case, can cause the
    // refusal. The two missing files are never written.
    for (const char *name : { "x.binx", "x.FS", "x.Bin", "x.txt" })
        dir.write(name, fs);
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_THROW(FsFile::contents(dir.path(name)), vx::FileFormatError);
    }
}

TEST(FsContents, FileWithoutDataLinesGivesOnePageOfFF)
{
    FixtureDir dir;
    EXPECT_EQ(FsFile::contents(dir.write("c.fs", lines({ "//only", "", "   ", "//comments" }))), allFF(256));
    // An empty .fs file is accepted and gives a page of FF, although an empty .bin file is
    // refused.
    EXPECT_EQ(FsFile::contents(dir.write("e.fs", QByteArray())), allFF(256));
}

TEST(FsContents, LineEndsDoNotMatter)
{
    FixtureDir dir;
    const std::vector<std::uint8_t> data = patternBytes(300, 3);
    QByteArray lf = "//head\n\n" + bitLines(data, 7) + "//tail\n";
    QByteArray crlf = lf;
    crlf.replace("\n", "\r\n");
    QByteArray cr = lf;
    cr.replace("\n", "\r");
    QByteArray noFinalEnd = lf;
    // Removes the line end after the closing comment.
    noFinalEnd.chop(1);
    const ByteList expected = FsFile::contents(dir.write("lf.fs", lf));
    EXPECT_EQ(FsFile::contents(dir.write("crlf.fs", crlf)), expected);
    EXPECT_EQ(FsFile::contents(dir.write("cr.fs", cr)), expected);
    EXPECT_EQ(FsFile::contents(dir.write("nofinal.fs", noFinalEnd)), expected);
    // The image alone would hide a CR LF pair counted as two line ends, since blank lines add no
    // bytes. The line lists keep blank lines and would show it.
    const std::vector<std::string> dataLines = FsFile::readlines(dir.path("lf.fs"));
    EXPECT_EQ(FsFile::readlines(dir.path("crlf.fs")), dataLines);
    EXPECT_EQ(FsFile::readlines(dir.path("cr.fs")), dataLines);
    EXPECT_EQ(FsFile::readlines(dir.path("nofinal.fs")), dataLines);
}

TEST(FsReadlines, KeepsEmptyLinesAndDropsComments)
{
    FixtureDir dir;
    const std::string path
        = dir.write("r.fs", lines({ "//c", "  00000001  ", "", "\t", "   //Comment", "1111 0000", "//end" }));
    // Blanks are trimmed at both ends but kept inside a line, and an indented comment is still a
    // comment.
    EXPECT_EQ(FsFile::readlines(path), (std::vector<std::string> { "00000001", "", "", "1111 0000" }));
    // A missing file or another ending gives an empty list here, where contents() throws.
    EXPECT_TRUE(FsFile::readlines(dir.path("missing.fs")).empty());
    EXPECT_TRUE(FsFile::readlines(dir.write("r.FS", lines({ "00000001" }))).empty());
    EXPECT_TRUE(FsFile::readlines(dir.write("r.bin", lines({ "00000001" }))).empty());
}

TEST(FsContents, BadDataLinesAreRefusedWithTheirLine)
{
    struct Case {
        const char *name;
        const char *badLine;
    } cases[] = {
        { "blank inside", "1111 0000" },
        { "twelve bits", "000000010000" },
        { "seven bits", "0000000" },
        { "other digit", "00000002" },
        { "letters", "0000000a" },
        { "sign", "+0000000" },
        { "prefix", "0b000000" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDir dir;
        // The comment and the blank line count too, so the bad line is number 4. Several of the
        // bad texts have eight characters, which leaves their content as the only reason to refuse
        // them.
        const std::string path = dir.write("bad.fs", lines({ "//c", "00000000", "", c.badLine, "00000000" }));
        try {
            FsFile::contents(path);
            ADD_FAILURE() << "no error";
        } catch (const vx::FileFormatError &e) {
            EXPECT_EQ(e.file(), path);
            EXPECT_EQ(e.line(), 4);
        }
        // The data lines list does not look inside lines.
        EXPECT_EQ(FsFile::readlines(path).at(2), c.badLine);
    }
}

TEST(FsContents, ReadsWhatTheWriterLaidOut)
{
    testsupport::BitstreamRecipe recipe;
    recipe.payload = patternBytes(1000, 11);
    // Thirteen bytes a line keeps line ends from falling together with page ends.
    recipe.bytesPerLine = 13;
    FixtureDir dir;
    const ByteList list = FsFile::contents(
        testsupport::writeFs(QString::fromStdString(dir.path("")), "w.fs", recipe).toStdString());
    EXPECT_EQ(list.bytes(), testsupport::loadedFsImage(recipe));
}

TEST(FsContents, LineEndSplitAcrossReadBlocks)
{
    // The reader takes 1 MiB blocks: put the CR of a CR LF pair at the last byte of the first
    // block, on either side of it, and as a lone CR there.
    constexpr int BLOCK = 1 << 20;
    // At BLOCK - 1 the CR is the last byte of the first block and its LF the first of the second.
    // The neighbouring values put the whole pair on one side.
    for (int crAt : { BLOCK - 2, BLOCK - 1, BLOCK }) {
        for (const char *end : { "\r\n", "\r" }) {
            SCOPED_TRACE(std::to_string(crAt) + (end[1] ? " CR LF" : " CR"));
            const QByteArray data = "00000001";
            QByteArray text = data + end;
            // Pads a comment until the text is exactly crAt bytes long, so the CR added next sits
            // at index crAt.
            text += "//" + QByteArray(crAt - text.size() - 2, 'c');
            ASSERT_EQ(text.size(), crAt);
            // The first end closes the long comment and the second makes one blank line. A split
            // pair read as two ends would add another blank entry to the list below.
            text += QByteArray(end) + end + data + end + "//tail";
            FixtureDir dir;
            const std::string path = dir.write("b.fs", text);
            EXPECT_EQ(FsFile::readlines(path), (std::vector<std::string> { "00000001", "", "00000001" }));
            const ByteList list = FsFile::contents(path);
            EXPECT_EQ(list.size(), 256);
            // The two data bytes fall on the forced entries, so even the first entry after them is
            // fill.
            EXPECT_EQ(list.at(22), "FF");
            EXPECT_EQ(FsFile::readlines(path).size(), 3u);
        }
    }
}

TEST(FsContents, FolderNamedLikeABitstreamIsAnError)
{
    FixtureDir dir;
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.path("folder.fs"))));
    try {
        FsFile::contents(dir.path("folder.fs"));
        ADD_FAILURE() << "accepted";
    } catch (const vx::FileFormatError &e) {
        EXPECT_EQ(std::string(e.what()), dir.path("folder.fs") + ": is a folder, not a file");
    }
    EXPECT_THROW(FsFile::readlines(dir.path("folder.fs")), vx::FileFormatError);
    EXPECT_THROW(FsFile(dir.path("folder.fs")), vx::FileFormatError);
}
