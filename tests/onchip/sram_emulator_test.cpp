// SRAM loads against the emulator's configuration logic: the design starts only for a
// bitstream of this device, and its USERCODE comes from the bitstream.

#include "../support/prog_bench.h"

#include "catalogue/devices.h"
#include "emulator/jtag/configuration_part.h"
#include "onchip/sram_program.h"
#include "support/bitstream_writer.h"

#include <QTemporaryDir>

using namespace progtest;

namespace {

class SramEmulatorTest : public ProgBench<SRAM_Program> {
protected:
    // Writes a bitstream into the temporary folder and returns its path. The IDCODE and the
    // USERCODE go into the stream itself, so a test can make a file that does not fit the device
    // on the board.
    std::string design(const std::string &name, const std::string &idcode, const std::string &usercode)
    {
        testsupport::BitstreamRecipe recipe;
        recipe.idcode = idcode;
        recipe.usercode = usercode;
        recipe.payload = testsupport::patternBytes(5000, 42);
        recipe.bytesPerLine = 692;
        return testsupport::writeFs(dir.path(), QString::fromStdString(name), recipe).toStdString();
    }

    // The folder lasts as long as the fixture, so the paths from design() stay valid through the
    // test.
    QTemporaryDir dir;
};

TEST_F(SramEmulatorTest, FlashLoaderFixtureLoadsAndShowsItsUserCode)
{
    emu::FpgaDevice &fpga = board->addFpga();
    open();
    ASSERT_EQ(dev.readIDCode().first, vx::VX2H_55_ID);
    const std::string loader = design("flashloader2h55.fs", "0000281B", "0000ECB1");
    EXPECT_EQ(dev.fastProgram(loader, vx::VX2H_55_ID), (ResultPair { true, "Finished" }));
    // The code is read back from the device, so it shows that the configuration logic took it from
    // the stream.
    EXPECT_EQ(dev.readUserCode().first, "0000ECB1");
    EXPECT_TRUE(fpga.done());
    // Exactly one configuration: the stream was not sent or accepted twice.
    EXPECT_EQ(fpga.configuration().configurations(), 1);
    EXPECT_EQ(messageCount("User Code: 0x0000ECB1"), 1);
}

TEST_F(SramEmulatorTest, AnotherDesignShowsItsOwnUserCodeAndReplacesTheRunningOne)
{
    board->addFpga();
    open();
    // Leaves a running design with another USERCODE, so that the second load has something to
    // replace.
    dev.fastProgram(design("loader.fs", "0000281B", "0000ECB1"), vx::VX2H_55_ID);
    EXPECT_EQ(dev.fastProgram(design("other.fs", "0000281B", "12345678"), vx::VX2H_55_ID),
        (ResultPair { true, "Finished" }));
    EXPECT_EQ(dev.readUserCode().first, "12345678");
}

TEST_F(SramEmulatorTest, BitstreamOfAnotherDeviceIsConfigureFailed)
{
    emu::FpgaDevice &fpga = board->addFpga();
    open();
    // The stream carries 0000081B while the device is a VX2H-55 with 0000281B. The IDCODE passed
    // as argument fits the device, which does not help: the stream itself is checked.
    EXPECT_EQ(dev.fastProgram(design("vx2h18.fs", "0000081B", "0000ECB1"), vx::VX2H_55_ID),
        (ResultPair { false, "Configure Failed" }));
    EXPECT_FALSE(fpga.done());
    EXPECT_NE(dev.readUserCode().first, "0000ECB1");
}

TEST_F(SramEmulatorTest, LoadOnAVx2h18ReadsItsOwnIdcode)
{
    board->addFpga(emu::FpgaConfig::vx2h18());
    open();
    ASSERT_EQ(dev.readIDCode().first, vx::VX2H_18_ID);
    // The programmer always names the VX2H-55 geometry; the stream decides.
    EXPECT_EQ(dev.fastProgram(design("vx2h18.fs", "0000081B", "0000ECB1"), vx::VX2H_55_ID),
        (ResultPair { true, "Finished" }));
    // The load works although the argument names another device than the one on the board.
    EXPECT_EQ(dev.readUserCode().first, "0000ECB1");
}

} // namespace
