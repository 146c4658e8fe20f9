#include <gtest/gtest.h>

#include "base/errors.h"
#include "bitstream/fs_file.h"
#include "bitstream/fs_file_zq.h"
#include "fixture_dir.h"

using bitstream::FsFileZQ;
using testsupport::BitstreamRecipe;

TEST(FsFileZQ, CommentTextMustBeExactAndNearTheStart)
{
    // The searched text is 16 characters long and has to lie within the first 1000: after 984
    // fillers it ends at index 999 and is found, after 985 it ends at index 1000 and is not.
    struct Case {
        const char *name;
        QByteArray text;
        bool secure;
    } cases[] = {
        { "exact", "//SecureMode: ON\n", true },
        { "lower value", "//SecureMode: on\n", false },
        { "no blank", "//SecureMode:ON\n", false },
        { "ends at 999", QByteArray(984, 'x') + "//SecureMode: ON\n", true },
        { "ends at 1000", QByteArray(985, 'x') + "//SecureMode: ON\n", false },
        // CR LF counts as one character.
        { "crlf lines", QByteArray("ab\r\n").repeated(246) + "//SecureMode: ON\n", true },
        // A zero byte is a character like any other, not the end of the text.
        { "after a zero byte", QByteArray(1, '\0') + "\n//SecureMode: ON\n", true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDir dir;
        const FsFileZQ f(dir.write("s.fs", c.text));
        EXPECT_EQ(f.isSecureMode(), c.secure);
        EXPECT_FALSE(f.isJTAGAsRegularIO());
    }
    FixtureDir dir;
    EXPECT_TRUE(FsFileZQ(dir.write("j.fs", "//JTAGAsRegularIO: ON\n")).isJTAGAsRegularIO());
    EXPECT_THROW(FsFileZQ(dir.path("none.fs")).isSecureMode(), vx::FileFormatError);
}

TEST(FsFileZQ, FixedLinesOfEveryFile)
{
    // A new-format file too: this reader never looks at the header entries.
    BitstreamRecipe recipe;
    recipe.idcode = "0100681B";
    recipe.usercode = "CAFEF00D";
    recipe.checksum = "0102";
    recipe.payload = testsupport::patternBytes(40, 9);
    FixtureDir dir;
    const FsFileZQ f(dir.write("f.fs", testsupport::buildFs(recipe)));
    EXPECT_FALSE(f.isEncrypted());
    EXPECT_EQ(f.idcode(), "0100681B");
    EXPECT_EQ(f.usercode(), "CAFEF00D");
    EXPECT_EQ(f.chksum(), "FFFF0102");

    recipe.encrypted = true;
    const FsFileZQ e(dir.write("e.fs", testsupport::buildFs(recipe)));
    EXPECT_TRUE(e.isEncrypted());
    EXPECT_EQ(e.idcode(), "00000000");
    EXPECT_EQ(e.usercode(), "00000000");
}

TEST(FsFileZQ, ChecksumOfLineZero)
{
    FixtureDir dir;
    // The comment line is not counted, so line zero is the 16-digit line, read as 01 and 02.
    EXPECT_EQ(FsFileZQ(dir.write("c.fs", lines({ "//c", "0000000100000010" }))).chksum(), "0102");
    EXPECT_THROW(FsFileZQ(dir.write("e.fs", lines({ "", "0" }))).chksum(), vx::FileFormatError);
}

TEST(FsFileZQ, WithoutDataLines)
{
    // The ending is not .fs, so there are no lines and the object still constructs. Having no line
    // at all reads as encrypted with zero codes, while the two lines below are too few to decide
    // and throw.
    const FsFileZQ f("image.bin");
    EXPECT_TRUE(f.isEncrypted());
    EXPECT_EQ(f.idcode(), "00000000");
    EXPECT_EQ(f.usercode(), "00000000");
    EXPECT_THROW(f.chksum(), vx::FileFormatError);

    FixtureDir dir;
    const FsFileZQ two(dir.write("two.fs", lines({ "00000000", "00000000" })));
    EXPECT_THROW(two.isEncrypted(), vx::FileFormatError);
    EXPECT_THROW(two.idcode(), vx::FileFormatError);
}

TEST(FsFileZQ, CodesFromCharacter32)
{
    const std::string id = testsupport::bitText({ 0x12, 0x34, 0x56, 0x78 });
    FixtureDir dir;
    const std::string path
        = dir.write("l.fs", QByteArray::fromStdString("0\n0\n0\n" + std::string(32, '1') + id + "\n"));
    const FsFileZQ f(path);
    EXPECT_EQ(f.idcode(), "12345678");
    // Four lines: no fifth line from the end.
    EXPECT_THROW(f.usercode(), vx::FileFormatError);
}

TEST(FsFileZQ, ContentsKeepsEntries20And21)
{
    FixtureDir dir;
    // The two data bytes are 10100101 = A5 and 11000011 = C3. They follow 20 leading entries,
    // which puts them at 20 and 21, where FsFile::contents() gives FF instead.
    const std::string path = dir.write("a.fs", lines({ "//c", "1010010111000011" }));
    const bitstream::ByteList zq = FsFileZQ::contents(path);
    EXPECT_EQ(zq.at(20), "A5");
    EXPECT_EQ(zq.at(21), "C3");
    EXPECT_EQ(zq.size(), 256);
    const bitstream::ByteList fs = bitstream::FsFile::contents(path);
    EXPECT_EQ(fs.at(20), "FF");
    EXPECT_EQ(fs.at(21), "FF");

    QByteArray bin(22, 0x01);
    const bitstream::ByteList raw = FsFileZQ::contents(dir.write("r.bin", bin));
    EXPECT_EQ(raw.at(20), "01");
    EXPECT_EQ(raw.at(21), "01");
    EXPECT_TRUE(FsFileZQ::contents(dir.write("empty.bin", QByteArray())).isEmpty());
    EXPECT_TRUE(FsFileZQ::contents(dir.write("x.binx", bin)).isEmpty());
    EXPECT_EQ(FsFileZQ::readlines(path), bitstream::FsFile::readlines(path));
}
