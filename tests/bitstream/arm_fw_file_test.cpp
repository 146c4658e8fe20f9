#include <gtest/gtest.h>

#include "base/errors.h"
#include "bitstream/arm_fw_file.h"
#include "fixture_dir.h"

using bitstream::ACBinFile;
using bitstream::ArmFwFile;
using bitstream::ByteList;

namespace {

// @p head followed by "FF" up to @p total entries.
ByteList filled(const std::string &head, int total = 256)
{
    ByteList list = ByteList::fromHex(head);
    while (list.size() < total)
        list.append(0xFF);
    return list;
}

} // namespace

TEST(ArmFwFile, RawWordsSwapTheirBytes)
{
    // An incomplete last word is filled with FF before it is reversed, so a lone 05 becomes
    // 05FFFFFF and then FFFFFF05. With 257 bytes, 64 whole words fill the first page and the last
    // byte opens a second, giving 512 entries.
    struct Case {
        const char *name;
        QByteArray file;
        std::string head;
        int total;
    } cases[] = {
        { "two words", QByteArray::fromHex("0011223344556677"), "3322110077665544", 256 },
        { "partial word", QByteArray::fromHex("0102030405"), "04030201FFFFFF05", 256 },
        { "20 bytes", QByteArray(20, 0x00), std::string(40, '0'), 256 },
        { "257 bytes", QByteArray(257, 0x00), std::string(512, '0') + "FFFFFF00", 512 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDir dir;
        EXPECT_EQ(ArmFwFile::contents(dir.write("fw.bin", c.file)), filled(c.head, c.total));
    }
    // Exactly one page of data must not gain a page of fill.
    FixtureDir dir;
    const ByteList exact = ArmFwFile::contents(dir.write("x.bin", QByteArray(256, 0x12)));
    EXPECT_EQ(exact, ByteList(256, 0x12));
}

TEST(ArmFwFile, FileBytesAreCountedBeforeAnyFill)
{
    struct Case {
        const char *name;
        QByteArray file;
        int fileBytes;
        int entries;
    } cases[] = {
        { "fw.bin", QByteArray(1000, 0x01), 1000, 1024 },
        { "fw.bin", QByteArray(1, 0x01), 1, 256 },
        { "fw.ini", QByteArray("00112233445566778899AABBCCDDEEFF\n\n0011\n"), 18, 256 },
        { "fw.dat", QByteArray(1000, 0x01), 0, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDir dir;
        int fileBytes = -1;
        EXPECT_EQ(ArmFwFile::contents(dir.write(c.name, c.file), &fileBytes).size(), c.entries);
        EXPECT_EQ(fileBytes, c.fileBytes);
    }
}

TEST(ArmFwFile, TextLinesReverseTheirWords)
{
    // Words are groups of eight digits counted from the left, and their bytes keep their order. A
    // short last group moves to the front: 01234567 89AB gives 89AB 01234567. Digits past the 32nd
    // are dropped, as the 40-digit line shows.
    struct Case {
        const char *line;
        std::string head;
    } cases[] = {
        { "00112233445566778899AABBCCDDEEFF", "CCDDEEFF8899AABB4455667700112233" },
        { "1a2b3c4d", "1A2B3C4D" },
        { "0123456789AB", "89AB01234567" },
        { "  0123456789  ", "8901234567" },
        { "00112233445566778899AABBCCDDEEFF01234567", "CCDDEEFF8899AABB4455667700112233" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        FixtureDir dir;
        EXPECT_EQ(ArmFwFile::contents(dir.write("fw.ini", lines({ "", c.line, "   " }))), filled(c.head));
    }
}

TEST(ArmFwFile, BadTextLinesNameTheirLine)
{
    // The second and fourth texts have eight characters, so length alone would not reject them.
    for (const char *bad : { "0011223G", "00112 33", "0011223", "0x112233" }) {
        SCOPED_TRACE(bad);
        FixtureDir dir;
        const std::string path = dir.write("fw.ini", lines({ "00112233", bad }));
        try {
            ArmFwFile::contents(path);
            ADD_FAILURE() << "no error";
        } catch (const vx::FileFormatError &e) {
            // Lines count from 1.
            EXPECT_EQ(e.line(), 2);
        }
    }
}

TEST(ArmFwFile, OtherEndingsAndEmptyFilesGiveNothing)
{
    FixtureDir dir;
    // Endings are matched by case, so .BIN yields an empty list rather than an error. Only a
    // missing .bin or .ini file throws.
    EXPECT_TRUE(ArmFwFile::contents(dir.write("fw.BIN", QByteArray(4, 0x01))).isEmpty());
    EXPECT_TRUE(ArmFwFile::contents(dir.write("fw.hex", QByteArray(4, 0x01))).isEmpty());
    EXPECT_TRUE(ArmFwFile::contents(dir.write("e.bin", QByteArray())).isEmpty());
    EXPECT_TRUE(ArmFwFile::contents(dir.write("e.ini", QByteArray())).isEmpty());
    EXPECT_THROW(ArmFwFile::contents(dir.path("none.bin")), vx::FileFormatError);
    EXPECT_THROW(ArmFwFile::contents(dir.path("none.ini")), vx::FileFormatError);
    // The file does not exist: constructing the object only keeps the path.
    EXPECT_EQ(ArmFwFile(dir.path("p.bin")).fwFileName(), dir.path("p.bin"));
}

TEST(ACBinFile, BytesInFileOrder)
{
    FixtureDir dir;
    const ACBinFile small(dir.write("ac.img", QByteArray::fromHex("A5C512")));
    EXPECT_EQ(small.size(), 3);
    EXPECT_EQ(small.hexContents().toTexts(), (std::vector<std::string> { "A5", "C5", "12" }));
    EXPECT_EQ(small.hexContentsFilled(), filled("A5C512"));

    const ACBinFile big(dir.write("ac.bin", QByteArray(300, 0x00)));
    EXPECT_EQ(big.hexContents().size(), 300);
    // 300 bytes round up to 512 entries, with fill starting at index 300. The size check after it
    // shows that filling leaves the object's own contents alone.
    const ByteList f = big.hexContentsFilled();
    EXPECT_EQ(f.size(), 512);
    EXPECT_EQ(f.at(299), "00");
    EXPECT_EQ(f.at(300), "FF");
    EXPECT_EQ(big.hexContents().size(), 300);

    const ACBinFile empty(dir.write("e.bin", QByteArray()));
    EXPECT_TRUE(empty.hexContentsFilled().isEmpty());
    // Unlike ArmFwFile, the constructor itself reads the file and so reports a missing one.
    EXPECT_THROW(ACBinFile(dir.path("none.bin")), vx::FileFormatError);
}
