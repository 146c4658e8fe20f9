/*
 * Cross-checks the test support's bitstream writer against the production readers. A recipe is
 * turned into a file or stream, then read back through FsFile or FsFileZQ and through the
 * support's own parseStream, so other tests can rely on the generated fixtures.
 */
#include <gtest/gtest.h>

#include "bitstream/fs_file.h"
#include "bitstream/fs_file_zq.h"
#include "fixture_dir.h"

using namespace testsupport;

TEST(BitstreamWriter, FlashLoaderLikeFixtureReadsBack)
{
    BitstreamRecipe recipe;
    recipe.devicePackage = "VX2H-55-PBGA484";
    recipe.usercode = "0000ECB1";
    recipe.payload = patternBytes(5000, 42);
    recipe.bytesPerLine = 692;
    recipe.lineEnd = LineEnd::CrLf;
    FixtureDir dir;
    const std::string path = dir.write("flashloader2h55.fs", buildFs(recipe));
    const bitstream::FsFile f(path);
    // FsFile puts 0x before the user code but not before the ID code; FsFileZQ, used further down,
    // returns the user code bare.
    EXPECT_EQ(f.usercode(), "0x0000ECB1");
    EXPECT_EQ(f.idcode(), "0000281B");

    const bitstream::ByteList image = bitstream::FsFile::contents(path);
    EXPECT_EQ(image.bytes(), loadedFsImage(recipe));
    // The image of an .fs file has fill ahead of its data, so the parser is given FS_PREAMBLE. The
    // raw image below starts with the file's first byte and needs no such argument.
    const auto fields = parseStream(image.bytes(), FS_PREAMBLE);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->idcode, "0000281B");
    EXPECT_EQ(fields->usercode, "0000ECB1");
    EXPECT_FALSE(fields->encrypted);

    // The same stream as a raw image survives the forced entries too.
    const bitstream::ByteList raw = bitstream::FsFile::contents(dir.write("loader.bin", buildBin(recipe)));
    const auto rawFields = parseStream(raw.bytes());
    ASSERT_TRUE(rawFields);
    EXPECT_EQ(rawFields->usercode, "0000ECB1");
}

TEST(BitstreamWriter, OldLayoutMatchesTheFixedLines)
{
    BitstreamRecipe recipe;
    recipe.format = HeaderFormat::Old;
    recipe.idcode = "0900281B";
    recipe.usercode = "00C0FFEE";
    recipe.encrypted = true;
    FixtureDir dir;
    const std::string path = dir.write("o.fs", buildFs(recipe));
    const bitstream::FsFileZQ zq(path);
    EXPECT_TRUE(zq.isEncrypted());
    const auto fields = parseStream(streamBytes(recipe));
    ASSERT_TRUE(fields);
    EXPECT_TRUE(fields->encrypted);
    EXPECT_EQ(fields->idcode, "0900281B");
    recipe.encrypted = false;
    EXPECT_EQ(bitstream::FsFileZQ(dir.write("p.fs", buildFs(recipe))).usercode(), "00C0FFEE");
}

TEST(BitstreamWriter, RefusesMalformedCodes)
{
    BitstreamRecipe recipe;
    recipe.idcode = "281B";
    EXPECT_THROW(buildFs(recipe), std::invalid_argument);
    // The valid ID code is put back so that only the checksum can cause the next refusal.
    recipe.idcode = "0000281B";
    recipe.checksum = "XYZW";
    EXPECT_THROW(buildFs(recipe), std::invalid_argument);
    // Bytes without a stream give an empty result, not an exception.
    EXPECT_FALSE(parseStream(std::vector<std::uint8_t>(100, 0xFF)));
}
