#include "bench.h"

#include "emulator/jtag/flash_parts.h"
#include "emulator/jtag/spi_nor_flash.h"

#include <gtest/gtest.h>

using namespace emu_test;
namespace op = emu::fpga_op;
namespace cell = emu::bridge_cell;

namespace {

struct BridgeTest : ::testing::Test {
    Bench b;
    emu::FpgaDevice *fpga = nullptr;
    emu::SpiNorFlash *flash = nullptr;

    void SetUp() override
    {
        fpga = &b.board->addFpga();
        flash = &b.board->attachFlash(*fpga);
        b.open();
        b.loadInstructions({ { op::ISC_ENABLE, 8 } });
        b.loadInstructions({ { op::SCAN_2_SPI, 8 } });
    }
    /// Chain text as cells, element 0 nearest TDO (clocked in first).
    static std::vector<std::uint8_t> chain(int sck, int cs, int di, int doCtrl, int doData)
    {
        return { 0, static_cast<std::uint8_t>(sck), 0, static_cast<std::uint8_t>(cs), 0,
            static_cast<std::uint8_t>(di), static_cast<std::uint8_t>(doCtrl),
            static_cast<std::uint8_t>(doData) };
    }
    void clock(int cs, int di, int doCtrl = 1)
    {
        b.scanDr(chain(0, cs, di, doCtrl, 1));
        b.scanDr(chain(1, cs, di, doCtrl, 1));
    }
    void sendByte(std::uint8_t v)
    {
        for (int bit = 7; bit >= 0; --bit)
            clock(0, (v >> bit) & 1);
    }
    /// The documented bit read: a clock with everything 0, then a read scan shifting zeros.
    int readBit()
    {
        b.scanDr(chain(0, 0, 0, 1, 0));
        b.scanDr(chain(1, 0, 0, 1, 0));
        return b.readDr(8).at(cell::DO);
    }
};

TEST_F(BridgeTest, CellsDriveTheFlashPins)
{
    b.scanDr(chain(1, 0, 1, 1, 1));
    EXPECT_TRUE(fpga->spiBridge().clockPin());
    EXPECT_FALSE(fpga->spiBridge().chipSelectPin());
    EXPECT_TRUE(fpga->spiBridge().dataInPin());
    EXPECT_TRUE(flash->selected());
    // A control cell at 1 lets its pin float up.
    b.scanDr({ 0, 0, 1, 0, 0, 0, 1, 1 });
    EXPECT_TRUE(fpga->spiBridge().chipSelectPin());
    EXPECT_FALSE(flash->selected());
}

TEST_F(BridgeTest, JedecIdReadBitByBit)
{
    clock(1, 0);
    clock(1, 0);
    sendByte(0x9F);
    std::uint32_t id = 0;
    for (int i = 0; i < 24; ++i)
        id = (id << 1) | static_cast<std::uint32_t>(readBit());
    EXPECT_EQ(id, 0xEF6017u);
    // The read scan shifts zeros, so its Update enables the FPGA's driver on the data-output
    // pin while the flash drives its next ID bit: every read but the last fights the flash.
    EXPECT_EQ(fpga->spiBridge().contentionCount(), 23u);
}

TEST_F(BridgeTest, NoFlashReadsAllOnes)
{
    flash->setPresent(false);
    clock(1, 0);
    sendByte(0x9F);
    for (int i = 0; i < 24; ++i)
        ASSERT_EQ(readBit(), 1);
    EXPECT_EQ(fpga->spiBridge().contentionCount(), 0u);
}

TEST_F(BridgeTest, WriteEnableThroughTheCells)
{
    clock(1, 0);
    sendByte(0x06);
    clock(1, 0);
    EXPECT_TRUE(flash->writeEnabled());
    EXPECT_EQ(fpga->spiBridge().contentionCount(), 0u);
}

TEST_F(BridgeTest, DrivingTheDataOutputPinAgainstTheFlashIsAViolation)
{
    clock(1, 0);
    sendByte(0x05);
    EXPECT_EQ(fpga->spiBridge().contentionCount(), 0u) << "the flash does not drive during the command";
    // The flash now outputs the status register; the FPGA enables its own driver on that pin.
    b.scanDr(chain(0, 0, 0, 0, 1));
    ASSERT_EQ(fpga->spiBridge().contentionCount(), 1u);
    EXPECT_EQ(fpga->spiBridge().violations().front(),
        "flash data-output pin driven from both sides: FPGA drives 1, flash drives 0");
    // Chip select high: the flash lets go, so the same cells fight nobody.
    b.scanDr(chain(0, 1, 0, 0, 1));
    EXPECT_EQ(fpga->spiBridge().contentionCount(), 1u);
}

TEST_F(BridgeTest, AnotherInstructionReleasesThePins)
{
    clock(1, 0);
    sendByte(0x9F);
    EXPECT_TRUE(flash->selected());
    b.loadInstructions({ { op::ISC_DISABLE, 8 } });
    EXPECT_FALSE(flash->selected());
}

} // namespace
