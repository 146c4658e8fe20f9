#include <gtest/gtest.h>

#include "base/errors.h"
#include "bitstream/user_flash_file.h"
#include "fixture_dir.h"

using bitstream::UserFlashFile;
using bitstream::UserFlashRowMap;

namespace {

QByteArray file(const char *format, const char *device, std::initializer_list<const char *> words)
{
    QByteArray text = QByteArray("//File Format: ") + format + "\n//Device-package: " + device + "\n";
    for (const char *w : words)
        text += QByteArray(w) + "\n";
    return text;
}

std::string words(const std::string &word, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i)
        s += word;
    return s;
}

} // namespace

TEST(UserFlashHeader, FormatAndDevice)
{
    // The device name needs a blank in front and a dash behind, is found in either case and is
    // given in the catalogue's spelling. Header entries count until the first word line, and a
    // repeated format replaces the earlier one. Format 1 is bin and 2 is hex.
    struct Case {
        const char *name;
        QByteArray text;
        int format; // 0: comments() fails
        const char *device;
    } cases[] = {
        { "hex", "//File Format: HEX\n//Device-package: VX1P-4B-LQFP144\n", 2, "VX1P-4B" },
        { "bin", "//File Format:bin\n//Device-package: VX1P-1-QFN32\n", 1, "VX1P-1" },
        { "raw", "//File Format: raw\n//Device-package: VX1P-4B-LQFP144\n", 0, nullptr },
        { "no format", "//Device-package: VX1P-4B-LQFP144\n", 0, nullptr },
        { "lower name", "//File Format: hex\n//Device-package: VX1p-4b-LQFP144\n", 2, "VX1P-4B" },
        { "no blank", "//File Format: hex\n//Device-package:VX1P-4B-LQFP144\n", 0, nullptr },
        { "no dash after", "//File Format: hex\n//Device-package: VX1P-4B\n", 0, nullptr },
        { "unknown", "//File Format: hex\n//Device-package: VX9-9-X\n", 0, nullptr },
        { "after data", "//File Format: hex\n[0:0] 1\n//Device-package: VX1P-4B-LQFP144\n", 0, nullptr },
        { "later wins", "//File Format: bin\n//File Format: hex\n//Device-package: VX1P-4B-X\n", 2,
            "VX1P-4B" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDir dir;
        UserFlashFile f(dir.write("u.txt", c.text));
        // The constructor does not parse the header; the format stays 0 until comments() has run.
        EXPECT_EQ(f.dataformat(), 0);
        if (c.format == 0) {
            EXPECT_THROW(f.comments(), vx::FileFormatError);
            continue;
        }
        f.comments();
        EXPECT_EQ(f.dataformat(), c.format);
        ASSERT_TRUE(f.device());
        EXPECT_EQ(f.device()->device_name, c.device);
    }
    EXPECT_THROW(UserFlashFile("/nonexistent/u.txt").comments(), vx::FileFormatError);
}

TEST(UserFlashRows, WordsLandInTheDevicesOrder)
{
    // A row is 64 words of 8 digits. On VX1PS-2 row 0 is 767 and word 0 comes first; on VX1P-4B
    // word 0 comes last, so [0:0] ends row 1023 and [0:3F] starts it. Rows below the highest one
    // named are filled in, so [2:0] yields 767, 768 and 769. Short words get zeros in front, ABC
    // becoming 00000ABC, and a word line with a comment behind it is skipped whole.
    struct Case {
        const char *name;
        QByteArray text;
        UserFlashRowMap rows;
    } cases[] = {
        { "upwards, zero fill", file("hex", "VX1P-1-QFN32", { "[1:3F] 11223344" }),
            { { 336, words("00000000", 64) }, { 337, words("00000000", 63) + "11223344" } } },
        { "downwards, FF fill", file("hex", "VX1P-4B-LQFP144", { "[0:0] 11223344" }),
            { { 1023, words("FFFFFFFF", 63) + "11223344" } } },
        { "blank ends data", file("hex", "VX1P-4B-LQFP144", { "[0:3F] FFFF FFFF" }),
            { { 1023, "0000FFFF" + words("FFFFFFFF", 63) } } },
        { "short and lower case", file("hex", "VX1PS-2-X", { "[0:0] ABC", "[0x0:1] abcdef01" }),
            { { 767, "00000ABCabcdef01" + words("FFFFFFFF", 62) } } },
        { "comment skips line", file("hex", "VX1PS-2-X", { "[0:0] 12345678 //x", "[0:1] 1" }),
            { { 767, "FFFFFFFF00000001" + words("FFFFFFFF", 62) } } },
        { "second word wins", file("hex", "VX1PS-2-X", { "[0:0] 1", "[0:0] 2" }),
            { { 767, "00000002" + words("FFFFFFFF", 63) } } },
        { "rows up to highest", file("hex", "VX1PS-2-X", { "[2:0] 11223344" }),
            { { 767, words("FFFFFFFF", 64) }, { 768, words("FFFFFFFF", 64) },
                { 769, "11223344" + words("FFFFFFFF", 63) } } },
        { "bin word", file("bin", "VX1PS-2-X", { "[0:0] 00000000000000000000000000000001" }),
            { { 767, "00000001" + words("FFFFFFFF", 63) } } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDir dir;
        UserFlashFile f(dir.write("u.txt", c.text));
        // contents() is called without comments() before it, so it has to read the header on its
        // own.
        EXPECT_EQ(f.contents(), c.rows);
    }
}

TEST(UserFlashRows, BadWordLinesNameTheirLine)
{
    // Word index 40 is hex for 64, one past the last index 3F. VX1P-1 takes row 1 but not row 2,
    // so its second word line fails. Lines without the bracket or without the blank after it are
    // no word lines, and a file left with none fails without a line number.
    struct Case {
        const char *name;
        QByteArray text;
        int line; // 0: not tied to a line
    } cases[] = {
        { "word index 64", file("hex", "VX1P-4B-X", { "[0:0] 1", "[0:40] 1" }), 4 },
        { "word index 64 upwards", file("hex", "VX1PS-2-X", { "[0:40] 1" }), 3 },
        { "nine digits", file("hex", "VX1PS-2-X", { "[0:0] 123456789" }), 3 },
        { "not hex", file("hex", "VX1PS-2-X", { "[0:0] 12G4" }), 3 },
        { "row past the area", file("hex", "VX1P-1-X", { "[1:0] 1", "[2:0] 1" }), 4 },
        { "row index not hex", file("hex", "VX1PS-2-X", { "[z:0] 1" }), 3 },
        { "bin not bits", file("bin", "VX1PS-2-X", { "[0:0] 0000000000000000000000000000000x" }), 3 },
        { "bin 16 bits", file("bin", "VX1PS-2-X", { "[0:0] 0000000000000001" }), 3 },
        { "no user flash", file("hex", "VX2H-55-PBGA484", { "[0:0] 1" }), 3 },
        { "no word lines", file("hex", "VX1PS-2-X", { "0:0 1", "[0:0]1" }), 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDir dir;
        UserFlashFile f(dir.write("u.txt", c.text));
        try {
            f.contents();
            ADD_FAILURE() << "no error";
        } catch (const vx::FileFormatError &e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
        }
    }
}

TEST(UserFlashRows, HeaderOfADeviceWithoutUserFlashIsAccepted)
{
    FixtureDir dir;
    UserFlashFile f(dir.write("u.txt", file("hex", "VX2H-55-PBGA484", {})));
    // The lack of a user flash area matters to contents() and not to the header.
    EXPECT_NO_THROW(f.comments());
    EXPECT_THROW(f.contents(), vx::FileFormatError);
}
