// The flash-loader path and the boundary-scan bridge against the emulated FPGA and its
// W25Q64FW: the loader is configured with fastProgram, then a second connection does the
// flash work, as the programmer's main run does.

#include "../support/prog_bench.h"

#include "catalogue/devices.h"
#include "emulator/jtag/flash_parts.h"
#include "emulator/jtag/spi_nor_flash.h"
#include "onchip/sram_program.h"
#include "spiflash/spi_programming_base_kmo.h"
#include "support/bitstream_writer.h"

#include <QTemporaryDir>

#include <chrono>

using namespace progtest;
using namespace std::chrono_literals;

namespace {

// Gives two uppercase digits per byte and no separators, so 256 bytes become the 512 characters
// that the page reads are compared with. The range is not checked: from + count must stay within
// bytes.
std::string hexOf(const std::vector<std::uint8_t> &bytes, std::size_t from, std::size_t count)
{
    std::string s;
    char buf[3];
    for (std::size_t i = from; i < from + count; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

class LoaderEmulatorTest : public ProgBench<SpiProgrammingBaseKMO> {
protected:
    void SetUp() override
    {
        fpga = &board->addFpga();
        fpga->attachSpiFlash(&flash);
        // First connection: load the flash loader.
        testsupport::BitstreamRecipe recipe;
        recipe.usercode = "0000ECB1";
        recipe.payload = testsupport::patternBytes(4096, 3);
        const std::string loader
            = testsupport::writeFs(dir.path(), "flashloader2h55.fs", recipe).toStdString();
        {
            SRAM_Program sram;
            sram.setClock(&clock);
            ft::bindAccess(board->access());
            ASSERT_TRUE(sram.open_device({}, {}, vx::Cable(0, vx::Frequency::_15M)));
            sram.fastProgram(loader, vx::VX2H_55_ID);
            ASSERT_EQ(sram.readUserCode().first, "0000ECB1");
            sram.closeDevice();
        }
        open();
        dev.spi = std::make_shared<vx::ExFlash>();
        dev.jtag_reset();
    }

    // mark() comes after the instruction, so writes() in a test starts with the flash traffic.
    void selectLoader()
    {
        dev.writeInst("42");
        mark();
    }

    QTemporaryDir dir;
    emu::SpiNorFlash flash { clock };
    emu::FpgaDevice *fpga = nullptr;
};

TEST_F(LoaderEmulatorTest, JedecIdThroughTheBridgeAndThroughTheLoader)
{
    const auto bridgeId = dev.pjtag_bscan_read_spi_id();
    EXPECT_EQ(bridgeId.first, "EF6017");
    // GoogleTest evaluates the streamed front() only when the check fails, and then the list has
    // an entry.
    EXPECT_TRUE(fpga->spiBridge().violations().empty()) << fpga->spiBridge().violations().front();
    selectLoader();
    // The bits spell EF 60 17, the ID the bridge gave as hex. The second read shows that the first
    // left no bits behind.
    EXPECT_EQ(dev.readSpiId(), "111011110110000000010111");
    EXPECT_EQ(dev.readSpiId(), "111011110110000000010111");
}

TEST_F(LoaderEmulatorTest, EraseProgramAndReadBack)
{
    // Starting from zeros, a page that reads all F can only come from the erase.
    flash.fill(0x00);
    selectLoader();
    const auto before = clock.now();
    dev.bulkErase();
    EXPECT_GE(clock.now() - before, emu::w25q64fw::CHIP_ERASE_TYP);
    EXPECT_FALSE(flash.writeEnabled());
    EXPECT_EQ(dev.readOnePage260(0), std::string(512, 'F'));

    const std::vector<std::uint8_t> data = testsupport::patternBytes(256 * 4, 9);
    // Page n starts at byte n * 256, so 255 is 0x00FF00 and 0x1234 is 0x123400, which puts
    // non-zero values in the upper address bytes.
    const long long pages[] = { 0, 1, 255, 0x1234 };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(pages[i]);
        const std::string page = hexOf(data, 256 * i, 256);
        dev.programOnePage260(pages[i], page);
        EXPECT_EQ(dev.readOnePage260(pages[i]), page);
        // Looks into the flash model itself, since a wrong address used by both program and read
        // would still pass the read-back.
        EXPECT_EQ(hexOf(flash.contents(), static_cast<std::size_t>(pages[i]) * 256, 256), page);
    }
    // A flash left in three-byte addressing takes the first three of the four address bytes
    // and answers one byte early: page 0x12 from offset 0x35, still erased here.
    EXPECT_EQ(dev.readOnePage261(0x1234), std::string(512, 'F'));
    EXPECT_EQ(fpga->flashLoader().loader().badFrames(), 0u);
    EXPECT_EQ(fpga->flashLoader().loader().shortFrames(), 0u);
}

TEST_F(LoaderEmulatorTest, StatusPollAfterTransferIsNotShifted)
{
    selectLoader();
    dev.transfer("9F");
    EXPECT_EQ(dev.spiBusy(), 0);
    EXPECT_EQ(dev.readSpiId(), "111011110110000000010111");
}

TEST_F(LoaderEmulatorTest, AFlashThatStaysBusyEndsInAnErrorAtTheDeadline)
{
    selectLoader();
    // This erase runs to its end before the flash is made stuck, so the timeout below belongs to
    // the page program.
    dev.bulkErase();
    flash.setStuckBusy();
    const auto start = clock.now();
    EXPECT_THROW(dev.programOnePage260(0, std::string(512, 'A')), SpiFlashTimeout);
    EXPECT_GE(clock.now() - start, SpiProgrammingBaseKMO::kDefaultProgramTimeout);
    EXPECT_LT(clock.now() - start, 1s);

    // A long pause between polls keeps their number small over the much longer erase deadline.
    dev.setBusyPollInterval(1s);
    const auto eraseStart = clock.now();
    try {
        dev.bulkErase();
        FAIL() << "bulkErase returned on a stuck flash";
    } catch (const SpiFlashTimeout &e) {
        EXPECT_NE(std::string(e.what()).find("bulkErase"), std::string::npos) << e.what();
    }
    EXPECT_GE(clock.now() - eraseStart, SpiProgrammingBaseKMO::kDefaultEraseTimeout);
}

TEST_F(LoaderEmulatorTest, WorstCaseChipEraseFinishesBeforeTheDeadline)
{
    // With the model's maximum timings the default erase deadline must still be long enough.
    flash.setTiming(emu::SpiFlashTiming::maximum());
    selectLoader();
    dev.setBusyPollInterval(10ms);
    EXPECT_NO_THROW(dev.bulkErase());
    EXPECT_FALSE(flash.busy());
}

} // namespace
