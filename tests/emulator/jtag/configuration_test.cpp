/*
 * Bitstreams are loaded into an emulated FPGA through raw MPSSE bytes, and the tests then check
 * whether it counts as configured. A fixture becomes a byte list in loadedImage, fastProgram
 * shifts that list in, and read32 fetches the status or user code over the same cable. The FPGA is
 * added to the board before the port is opened, and the instructions must keep their order:
 * enable, address, data, disable. One test loads row by row instead, and the last compares the
 * byte list with what the host's file reader makes of the same fixture.
 */
#include "bench.h"

#include "bitstream/fs_file.h"
#include "emulator/jtag/configuration_part.h"
#include "emulator/jtag/flash_parts.h"
#include "emulator/jtag/fpga_parts.h"
#include "emulator/jtag/fs_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

using namespace emu_test;
namespace op = emu::fpga_op;

namespace {

/// The byte list a host sends for a .fs fixture: 20 FF entries, the data-line bytes, FF fill
/// to whole pages.
Bytes loadedImage(const emu::FsFixture &f)
{
    Bytes image(20, 0xFF);
    const Bytes stream = emu::fixtureStream(f);
    image.insert(image.end(), stream.begin(), stream.end());
    // Rounds up to a multiple of 256: 300 bytes become 555 / 256 * 256 = 512, while 512 stay 512.
    // fastProgram relies on this when it reads whole chunks.
    image.resize((image.size() + 255) / 256 * 256, 0xFF);
    return image;
}

/// The FAST_PROGRAM load as the SRAM programmer sends it: 480 ones, the image MSB first in
/// 256-byte chunks, 16 ones the last with TMS, then ISC_DISABLE and ISC_NOOP.
void fastProgram(Bench &b, const Bytes &image, bool enterIsc = true)
{
    // Leaving this out sends the same data outside ISC mode, where the device must not take it.
    if (enterIsc)
        b.loadInstructions({ { op::ISC_ENABLE, 8 } });
    b.loadInstructions({ { op::INIT_ADDRESS, 8 } });
    b.loadInstructions({ { op::FAST_PROGRAM, 8 } });
    // The length field holds one less than the count: 0x3A is 58, so 59 bytes or 472 ones, and the
    // bit command with 0x07 adds 8 more to make 480.
    Bytes pre = cat({ idleToShiftDr(), { 0x19, 0x3A, 0x00 }, Bytes(59, 0xFF), { 0x1B, 0x07, 0xFF } });
    b.send(pre);
    for (std::size_t i = 0; i < image.size(); i += 256) {
        // 0xFE stands for 255 bytes. The chunk's last byte follows as an 8-bit command, so the
        // state stays in Shift-DR and the next chunk continues the same scan.
        Bytes chunk { 0x11, 0xFE, 0x00 };
        chunk.insert(chunk.end(), image.begin() + static_cast<std::ptrdiff_t>(i),
            image.begin() + static_cast<std::ptrdiff_t>(i + 255));
        chunk.insert(chunk.end(), { 0x13, 0x07, image[i + 255] });
        b.send(chunk);
    }
    // The 16 ones are 8 from the byte command, 7 from the bit command and 1 sent with TMS high,
    // which leaves Shift-DR. exitToIdle then starts from Exit1-DR as it expects.
    b.send(cat({ { 0x19, 0x00, 0x00, 0xFF, 0x1B, 0x06, 0xFF, 0x4B, 0x00, 0x81 }, exitToIdle() }));
    b.loadInstructions({ { op::ISC_DISABLE, 8 } });
    b.loadInstructions({ { op::ISC_NOOP, 8 } });
}

// Four configuration rows and one EBR row of 64 bits make 320 bits, small enough to fill with a
// 40-byte payload.
emu::FpgaConfig smallFpga(std::uint32_t idcode = 0x0000281B)
{
    emu::FpgaConfig c;
    c.idcode = idcode;
    c.rowLength = 64;
    c.rowCount = 4;
    c.ebrRowCount = 1;
    c.boundaryLength = 12;
    return c;
}

// Loading the instruction ends in Run-Test/Idle, where readDr has to start. The first bit out
// becomes bit 0.
std::uint32_t read32(Bench &b, std::uint8_t code)
{
    b.loadInstructions({ { code, 8 } });
    return static_cast<std::uint32_t>(bitsValue(b.readDr(32), 0, 32));
}

struct ConfigCase {
    const char *name;
    std::uint32_t deviceIdcode;
    std::uint32_t streamIdcode;
    bool enterIsc;
    bool cutTrailer;
    bool done;
};

class SramConfiguration : public ::testing::TestWithParam<ConfigCase> { };

TEST_P(SramConfiguration, DoneOnlyForABitstreamOfThisDevice)
{
    const ConfigCase &c = GetParam();
    Bench b;
    emu::FpgaDevice &fpga = b.board->addFpga(smallFpga(c.deviceIdcode));
    b.open();
    emu::FsFixture f;
    f.idcode = c.streamIdcode;
    f.usercode = 0x1234ABCD;
    f.payload = emu::fixturePattern(40, 3);
    Bytes image = loadedImage(f);
    if (c.cutTrailer) {
        const Bytes stream = emu::fixtureStream(f);
        // Drops the last 8 stream bytes together with the earlier fill. The resize after it pads
        // to whole pages again, without which fastProgram would read past the end.
        image.resize(20 + stream.size() - 8); // no end word
        image.resize((image.size() + 255) / 256 * 256, 0xFF);
    }
    fastProgram(b, image, c.enterIsc);
    const std::uint32_t status = read32(b, op::READ_STATUS_REGISTER);
    EXPECT_EQ((status & emu::fpga_status::DONE_FINAL) != 0, c.done);
    // A rejected load leaves the user code at zero, so the stream's own value must not show
    // through before DONE.
    EXPECT_EQ(read32(b, op::READ_USER_CODE), c.done ? 0x1234ABCDu : 0u);
    EXPECT_EQ(fpga.configuration().configurations(), c.done ? 1 : 0);
    if (c.done) {
        // The configuration data fills the rows in order, most significant bit first.
        const std::vector<std::uint8_t> row0 = fpga.sram().row(0);
        // For i = 10 this is payload byte 1, bit 5.
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(row0[static_cast<std::size_t>(i)],
                (f.payload[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1);
    }
}

// Each failing case differs from rightDevice in one field, so the cause of a failure is plain. The
// names become test names and must stay alphanumeric.
INSTANTIATE_TEST_SUITE_P(Fpga, SramConfiguration,
    ::testing::Values(ConfigCase { "rightDevice", 0x0000281B, 0x0000281B, true, false, true },
        ConfigCase { "vx2h18Stream", 0x0000281B, 0x0000081B, true, false, false },
        ConfigCase { "vx2h55Stream", 0x0000081B, 0x0000281B, true, false, false },
        ConfigCase { "outsideIsc", 0x0000281B, 0x0000281B, false, false, false },
        ConfigCase { "noEndWord", 0x0000281B, 0x0000281B, true, true, false }),
    [](const ::testing::TestParamInfo<ConfigCase> &i) { return std::string(i.param.name); });

TEST(SramConfigurationRuns, FlashLoaderFixtureStartsTheLoader)
{
    Bench b;
    emu::FpgaDevice &fpga = b.board->addFpga();
    b.open();
    fastProgram(b, loadedImage(emu::flashLoaderFixture()));
    EXPECT_TRUE(fpga.done());
    EXPECT_EQ(read32(b, op::READ_USER_CODE), 0x0000ECB1u);
    EXPECT_TRUE(fpga.flashLoader().running());
    // A later erase stops it again.
    b.loadInstructions({ { op::ISC_ENABLE, 8 } });
    // The erase takes effect without ERASE_DONE here: both DONE and the running loader are gone
    // once ISC mode is left.
    b.loadInstructions({ { op::ISC_ERASE, 8 } });
    b.loadInstructions({ { op::ISC_DISABLE, 8 } });
    EXPECT_FALSE(fpga.done());
    EXPECT_FALSE(fpga.flashLoader().running());
}

// ISC_PROGRAM_DONE alone does not set DONE; with three of the four rows written it stays clear.
// The EBR row is not needed for it.
TEST(SramConfigurationRuns, RowByRowNeedsEveryConfigurationRow)
{
    for (int rows : { 4, 3 }) {
        SCOPED_TRACE(rows);
        Bench b;
        emu::FpgaDevice &fpga = b.board->addFpga(smallFpga());
        b.open();
        b.loadInstructions({ { op::ISC_ENABLE, 8 } });
        b.loadInstructions({ { op::INIT_ADDRESS, 8 } });
        b.loadInstructions({ { op::PROGRAM_INC_RTL, 8 } });
        for (int r = 0; r < rows; ++r)
            b.scanDr(std::vector<std::uint8_t>(64, static_cast<std::uint8_t>(r & 1)));
        b.loadInstructions({ { op::ISC_PROGRAM_DONE, 8 } });
        b.loadInstructions({ { op::ISC_DISABLE, 8 } });
        EXPECT_EQ(fpga.done(), rows == 4);
    }
}

// The fixture goes through a real file and the host's reader. The match byte by byte shows that
// loadedImage, with its 20 leading FF and its fill, builds the same list as the host.
TEST(Fixtures, OldHeaderReaderFindsIdcodeAndUsercode)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string loader = QDir(dir.path()).filePath("flashloader2h55.fs").toStdString();
    emu::writeFixtureFile(loader, emu::buildFixtureFs(emu::flashLoaderFixture()));
    const bitstream::FsFile fs(loader);
    EXPECT_EQ(fs.idcode(), "0000281B");
    EXPECT_EQ(fs.usercode(), "0000ECB1");

    const std::string paged = QDir(dir.path()).filePath("sample.fs").toStdString();
    emu::writeFixtureFile(paged, emu::buildFixtureFs(emu::pagedFixture(7, 2)));
    const bitstream::ByteList list = bitstream::FsFile::contents(paged);
    EXPECT_EQ(list.size(), 7 * 256);
    const Bytes expected = loadedImage(emu::pagedFixture(7, 2));
    for (int i = 0; i < list.size(); ++i)
        ASSERT_EQ(list.byteAt(i), expected[static_cast<std::size_t>(i)]) << i;
}

} // namespace
