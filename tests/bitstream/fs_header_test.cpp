#include <gtest/gtest.h>

#include "base/errors.h"
#include "bitstream/catalogue_hook.h"
#include "bitstream/fs_file.h"
#include "catalogue/frontend.h"
#include "fixture_dir.h"

using bitstream::FsFile;
using bitstream::isOlderCommentFormat;
using testsupport::BitstreamRecipe;
using testsupport::HeaderFormat;

namespace {

std::string writeRecipe(
    const FixtureDir &dir, const BitstreamRecipe &recipe, const std::string &name = "b.fs")
{
    return dir.write(name, testsupport::buildFs(recipe));
}

BitstreamRecipe oldRecipe()
{
    BitstreamRecipe recipe;
    recipe.format = HeaderFormat::Old;
    recipe.idcode = "1100381B";
    recipe.usercode = "12AB34CD";
    recipe.checksum = "BEEF";
    recipe.payload = testsupport::patternBytes(64, 5);
    return recipe;
}

} // namespace

TEST(VersionTest, TellsOldFromNewPartByPart)
{
    // The cases fit a floor for each part: at least 1, then 9, then 2. V2.0.0 is old because 0 is
    // below 9, V1.10.0 because its last 0 is below 2, and text after the digits does no harm. The
    // first version line in the file decides. A line with other spacing or a lower-case name is no
    // version line, and a file without one counts as old.
    struct Case {
        std::vector<const char *> lines;
        bool old;
    } cases[] = {
        { { "//QUARNEL Version: V1.9.2Beta" }, false },
        { { "//QUARNEL Version: v1.9.8" }, false },
        { { "//QUARNEL Version: V2.9.5" }, false },
        { { "//QUARNEL Version: V1.9.1" }, true },
        { { "//QUARNEL Version: V1.8.9" }, true },
        { { "//QUARNEL Version: V2.0.0" }, true },
        { { "//QUARNEL  Version: V1.9.8" }, true },
        { { "//QUARNEL Version: V1.10.0" }, true },
        { { "//quarnel Version: V1.9.8" }, true },
        { { "//Created Time: x" }, true },
        { { "//QUARNEL Version: V1.8.0", "//QUARNEL Version: V1.9.8" }, true },
        { { "//x", "//QUARNEL Version: V1.9.3", "//QUARNEL Version: V1.8.0" }, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.back());
        FixtureDir dir;
        QByteArray text;
        for (const char *l : c.lines)
            text += QByteArray(l) + "\n";
        text += "1111111111111111\n";
        EXPECT_EQ(isOlderCommentFormat(dir.write("v.fs", text)), c.old);
    }
}

TEST(VersionTest, MissingFileIsAnError)
{
    FixtureDir dir;
    EXPECT_THROW(isOlderCommentFormat(dir.path("none.fs")), vx::FileFormatError);
    EXPECT_THROW(FsFile(dir.path("none.fs")), vx::FileFormatError);
}

TEST(Analysiser, CutsAtEverySlashPairAndTheFirstColon)
{
    // An entry is split at its first colon, so the colons of the time stay in the value. Keys are
    // lowered and the blank after the colon goes.
    const auto h = FsFile::analysiser("//Created Time: Fri Jul 26 10:07:30 2019//Compress: OFF");
    EXPECT_EQ(h,
        (bitstream::HeaderDictionary {
            { "created time", "Fri Jul 26 10:07:30 2019" }, { "compress", "OFF" } }));
    // Pieces without a colon are dropped. A blank before the colon stays in the key, so this entry
    // is not stored under plain compress, and a repeated key keeps the later value, 2.
    const auto blanks = FsFile::analysiser("lead//Compress : ON//no colon//A:1//a: 2");
    EXPECT_EQ(blanks, (bitstream::HeaderDictionary { { "compress ", "ON" }, { "a", "2" } }));
}

TEST(NewHeader, FlagQueriesReadOnInAnyCase)
{
    struct Case {
        const char *line;
        bool secure;
    } cases[] = { { "//SecureMode: On", true }, { "//SecureMode: ON", true }, { "//securemode:on", true },
        { "//SecureMode: Yes", false }, { "//SecureMode: ONE", false }, { "//Other: x", false } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        FixtureDir dir;
        const std::string path
            = dir.write("f.fs", lines({ "//QUARNEL Version: V1.9.8", c.line, "11110000" }));
        EXPECT_EQ(FsFile(path).isSecureMode(), c.secure);
    }
}

TEST(NewHeader, WriterFieldsComeBack)
{
    BitstreamRecipe recipe;
    recipe.devicePackage = "VX1P-4B-LQ144";
    recipe.usercode = "0000ECB1";
    recipe.checksum = "1A2B";
    recipe.secureMode = true;
    recipe.encrypted = true;
    recipe.compress = false;
    recipe.securityBit = true;
    recipe.jtagAsRegularIO = true;
    recipe.backgroundProgramming = true;
    recipe.spiaddr = "0x00010000";
    FixtureDir dir;
    const FsFile f(writeRecipe(dir, recipe));
    EXPECT_TRUE(f.isSecureMode());
    EXPECT_TRUE(f.isEncrypted());
    EXPECT_FALSE(f.isCompressed());
    EXPECT_TRUE(f.hasSecuritybit());
    EXPECT_TRUE(f.isJTAGAsRegularIO());
    EXPECT_TRUE(f.isBackgroundprogramming());
    EXPECT_EQ(f.spiaddr(), "0x00010000");
    EXPECT_EQ(f.usercode(), "0x0000ECB1");
    // Encryption does not hide the idcode here, since it comes from the device name VX1P-4B and
    // not from the data lines; in the old format it reads as zeros.
    EXPECT_EQ(f.idcode(), "1100381B");
    EXPECT_EQ(f.chksum(), "0x1A2B");
    EXPECT_EQ(f.createdTime(), recipe.createdTime);
    EXPECT_EQ(f.quarnelVersion(), "V1.9.8");
    EXPECT_EQ(f.lines(), testsupport::dataLines(recipe));
}

TEST(NewHeader, DefaultsForMissingEntries)
{
    FixtureDir dir;
    const FsFile f(dir.write("d.fs", lines({ "//QUARNEL Version: V1.9.8", "1111" })));
    EXPECT_FALSE(f.isSecureMode());
    EXPECT_FALSE(f.isEncrypted());
    EXPECT_EQ(f.spiaddr(), "0x00000000");
    EXPECT_EQ(f.usercode(), "0x00000000");
    EXPECT_EQ(f.idcode(), "00000000");
    EXPECT_EQ(f.chksum(), "0x0000");
    EXPECT_EQ(f.createdTime(), "-");
    EXPECT_EQ(f.quarnelVersion(), "V1.9.8");
}

TEST(NewHeader, IdcodeComesFromTheCatalogueByDeviceName)
{
    // Case does not matter and the package part may be missing. VX1P-4B and VX1P-4 have different
    // idcodes, so the lookup must not settle for the shorter name. Unknown names give zeros
    // instead of an error.
    struct Case {
        const char *package;
        const char *idcode;
    } cases[] = { { "VX1P-4B-LQ144", "1100381B" }, { "vx2h-55-pbga484", "0000281B" },
        { "EM9304", "200444B1" }, { "em9304", "200444B1" }, { "VX1P-4", "0100381B" },
        { "VX9-1-X", "00000000" }, { "", "00000000" } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.package);
        FixtureDir dir;
        const std::string path = dir.write(
            "i.fs", "//QUARNEL Version: V1.9.8\n//Device-package: " + QByteArray(c.package) + "\n1111\n");
        EXPECT_EQ(FsFile(path).idcode(), c.idcode);
    }
}

TEST(NewHeader, LaterEntryWinsAndHeaderEndsAtThe1111Line)
{
    FixtureDir dir;
    // The all-zero line does not end the header, the line starting with 1111 does, so the usercode
    // entry behind it is not taken in. The second SPIAddr replaces the first even though it shares
    // its line with the checksum.
    const std::string path = dir.write("h.fs",
        lines({ "//QUARNEL Version: V1.9.8", "//SPIAddr: 0x1", "//SPIAddr: 0x2//Checksum: 0xAB", "00000000",
            "11111111", "//UserCode: 0x99", "00000000" }));
    const FsFile f(path);
    EXPECT_EQ(f.spiaddr(), "0x2");
    EXPECT_EQ(f.chksum(), "0xAB");
    EXPECT_EQ(f.usercode(), "0x00000000");
    EXPECT_EQ(f.fsheader()->count("usercode"), 0u);
}

TEST(NewHeader, WithoutEndLineQueriesFail)
{
    FixtureDir dir;
    // With no line starting with 1111 the header has no end and stays unset. Construction still
    // succeeds; it is the queries that throw, even the one for SecureMode, which stands in the
    // file.
    const FsFile f(dir.write("n.fs", lines({ "//QUARNEL Version: V1.9.8", "//SecureMode: ON", "00000000" })));
    EXPECT_FALSE(f.fsheader().has_value());
    EXPECT_THROW(f.isSecureMode(), vx::FileFormatError);
    EXPECT_THROW(f.spiaddr(), vx::FileFormatError);
    EXPECT_THROW(f.usercode(), vx::FileFormatError);
    EXPECT_THROW(f.idcode(), vx::FileFormatError);
}

TEST(OldHeader, SynthesizedHeaderAndFixedLines)
{
    const BitstreamRecipe recipe = oldRecipe();
    FixtureDir dir;
    const FsFile f(writeRecipe(dir, recipe));
    ASSERT_TRUE(f.fsheader().has_value());
    EXPECT_EQ(f.fsheader()->size(), 13u);
    EXPECT_EQ(f.fsheader()->at("part number"), "VX2H-LV18LQ144C8/I7");
    EXPECT_EQ(f.chksum(), "0xFFFFBEEF");
    EXPECT_FALSE(f.isEncrypted());
    EXPECT_FALSE(f.isSecureMode());
    EXPECT_TRUE(f.hasSecuritybit());
    EXPECT_EQ(f.spiaddr(), "0xffffffff");
    EXPECT_EQ(f.createdTime(), "Fri Jul 26 10:07:30 2019");
    EXPECT_EQ(f.quarnelVersion(), "-");
    EXPECT_EQ(f.idcode(), "1100381B");
    EXPECT_EQ(f.usercode(), "12AB34CD");
}

TEST(OldHeader, OlderVersionLineStillUsesFixedLines)
{
    BitstreamRecipe recipe = oldRecipe();
    // V1.9.1 is just below the floor of V1.9.2, so the file takes the old path, and the version
    // query answers a dash even though a version was set.
    recipe.version = "V1.9.1";
    FixtureDir dir;
    const FsFile f(writeRecipe(dir, recipe));
    EXPECT_EQ(f.idcode(), "1100381B");
    EXPECT_EQ(f.quarnelVersion(), "-");
}

TEST(OldHeader, EncryptedFileHidesItsCodes)
{
    BitstreamRecipe recipe = oldRecipe();
    recipe.encrypted = true;
    FixtureDir dir;
    const FsFile f(writeRecipe(dir, recipe));
    EXPECT_TRUE(f.isEncrypted());
    EXPECT_EQ(f.idcode(), "00000000");
    EXPECT_EQ(f.usercode(), "00000000");
    EXPECT_EQ(f.chksum(), "0xFFFFBEEF");
}

TEST(OldHeader, TooFewOrBadFixedLinesFail)
{
    // In the old format the constructor already reads data lines: it needs at least three, and
    // line zero must be made of bits. A file that gets past that can still fail in the code
    // queries.
    struct Case {
        const char *name;
        std::vector<std::string> data;
        bool constructs;
    } cases[] = {
        { "two lines", { "0000000000000000", "00000000" }, false },
        { "empty line 0", { "", "00000000", "00000000" }, false },
        { "line 0 not bits", { "0000x000", "00000000", "00000000" }, false },
        { "three lines", { "0000000000000000", "00000000", "00000000" }, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BitstreamRecipe recipe = oldRecipe();
        recipe.dataLines = c.data;
        FixtureDir dir;
        const std::string path = writeRecipe(dir, recipe);
        if (!c.constructs) {
            // The braces matter: FsFile(path); as a statement would declare a new variable named
            // path instead of constructing from the existing one.
            EXPECT_THROW(FsFile { path }, vx::FileFormatError);
            continue;
        }
        const FsFile f(path);
        EXPECT_EQ(f.chksum(), "0x0000");
        // Lines 3 and the fifth from the end do not exist.
        EXPECT_THROW(f.idcode(), vx::FileFormatError);
        EXPECT_THROW(f.usercode(), vx::FileFormatError);
    }
}

TEST(OldHeader, ShortFixedLineHasNoCodeFromCharacter32)
{
    BitstreamRecipe recipe = oldRecipe();
    recipe.dataLines = std::vector<std::string> { "11111111", "0", "0", std::string(32, '0'), "0", "0" };
    FixtureDir dir;
    const FsFile f(writeRecipe(dir, recipe));
    EXPECT_THROW(f.idcode(), vx::FileFormatError);
}

TEST(OtherEndings, ReadNothingAndAnswerDefaults)
{
    // Construction does not need this file to exist. The header is present but empty, which gives
    // defaults, unlike a header without an end, where the optional is unset and queries throw.
    const FsFile f("image.bin");
    EXPECT_TRUE(f.lines().empty());
    ASSERT_TRUE(f.fsheader().has_value());
    EXPECT_TRUE(f.fsheader()->empty());
    EXPECT_EQ(f.spiaddr(), "0x00000000");
    EXPECT_EQ(f.chksum(), "0x0000");
    EXPECT_EQ(f.createdTime(), "-");
    EXPECT_FALSE(f.isEncrypted());
    // The version test needs the file, which is not there.
    EXPECT_THROW(f.idcode(), vx::FileFormatError);
}

TEST(Binx, HeaderTextFromTheLengthField)
{
    BitstreamRecipe recipe;
    recipe.usercode = "0000ECB1";
    recipe.secureMode = true;
    recipe.extraEntries = { { "Created Time", "Tue Feb  4 09:00:00 2025" } };
    FixtureDir dir;
    const std::string path = dir.write("b.binx", testsupport::buildBinx(recipe));
    const FsFile f(path);
    EXPECT_TRUE(f.lines().empty());
    EXPECT_TRUE(f.isSecureMode());
    EXPECT_EQ(f.createdTime(), "Tue Feb  4 09:00:00 2025");
    EXPECT_EQ(f.chksum(), "0x0000");
    // The version line stands in the header text, so the queries take the header.
    EXPECT_EQ(f.usercode(), "0x0000ECB1");
    EXPECT_EQ(f.idcode(), "0000281B");
}

TEST(Binx, ZeroByteInTheLengthFieldKeepsTheVersionLine)
{
    // The version line comes first, so it shares its line with the length field; a length
    // below 256 or a multiple of 256 puts a zero byte there.
    for (const int n : { 100, 255, 256, 512 }) {
        SCOPED_TRACE(n);
        QByteArray text = "//QUARNEL Version: V1.9.8\n//Device-package: VX2H-55-PBGA484\n"
                          "//UserCode: 0x0000ECB1\n//Pad: ";
        // The text so far is 90 bytes, so even the smallest n, 100, leaves room for 9 pad
        // characters and the line end. A much longer text would make the pad count negative.
        ASSERT_LT(text.size() + 1, n);
        text += QByteArray(n - text.size() - 1, 'x') + "\n";
        ASSERT_EQ(text.size(), n);
        QByteArray bytes;
        // The length goes high byte first and counts the text without these two bytes: 100 is 00
        // 64, 256 is 01 00.
        bytes += static_cast<char>(n >> 8);
        bytes += static_cast<char>(n & 0xFF);
        bytes += text;
        bytes += QByteArray::fromHex("FFFFFFFFA5C3000000");
        FixtureDir dir;
        const std::string path = dir.write("short.binx", bytes);
        EXPECT_FALSE(isOlderCommentFormat(path));
        const FsFile f(path);
        EXPECT_EQ(f.quarnelVersion(), "V1.9.8");
        EXPECT_EQ(f.usercode(), "0x0000ECB1");
        EXPECT_EQ(f.idcode(), "0000281B");
    }
}

TEST(Binx, LengthFieldBoundsTheHeader)
{
    FixtureDir dir;
    const QByteArray text = "//SecureMode: ON//Compress: ON";
    // N covers only the first entry.
    QByteArray cut;
    cut += char(0);
    // 16 is the exact length of the SecureMode entry, so the Compress entry lies outside.
    cut += char(16);
    cut += text;
    const FsFile f(dir.write("cut.binx", cut));
    EXPECT_TRUE(f.isSecureMode());
    EXPECT_FALSE(f.isCompressed());
    // N beyond the file end reads what there is.
    QByteArray longN;
    longN += char(0x7F);
    longN += char(0xFF);
    longN += text;
    EXPECT_TRUE(FsFile(dir.write("long.binx", longN)).isCompressed());
}

TEST(Binx, BrokenFilesFail)
{
    // In turn: no length field, half a length field, and a length of 4 over text with FF and FE,
    // bytes that never occur in UTF-8. The sizes are explicit because a plain C string would end
    // at the zero byte.
    FixtureDir dir;
    for (const QByteArray &bytes :
        { QByteArray(), QByteArray("\x00", 1), QByteArray("\x00\x04\xff\xfe//", 6) }) {
        SCOPED_TRACE(bytes.size());
        EXPECT_THROW(FsFile(dir.write("x.binx", bytes)), vx::FileFormatError);
    }
    EXPECT_THROW(FsFile(dir.path("none.binx")), vx::FileFormatError);
}

TEST(CatalogueHook, JobRecordsCheckTheBitstreamIdcode)
{
    // Connects the bitstream reader to the catalogue before checkFile() is used, which compares
    // the idcode of the file with the one it is given. A file that cannot be read throws and is
    // not reported as a mismatch.
    bitstream::installIdcodeReader();
    BitstreamRecipe recipe;
    recipe.devicePackage = "VX1P-9-PBGA256";
    FixtureDir dir;
    const std::string path = writeRecipe(dir, recipe);
    const vx::Operation op;
    EXPECT_TRUE(op.checkFile(path, "1100581B"));
    EXPECT_FALSE(op.checkFile(path, "0000281B"));
    EXPECT_THROW(op.checkFile(dir.path("none.fs"), "1100581B"), vx::FileFormatError);
}
