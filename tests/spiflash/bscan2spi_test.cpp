/*
 * Checks how SPI traffic to a flash behind an FPGA becomes boundary-scan shifts, by comparing the
 * cable bytes with expected text and by reading a flash ID through an emulated bridge. build()
 * puts the chain together, opens it and then hands the device a flash record, so it comes first in
 * each test. Clock and byte calls just fill a send queue, which flushed() empties into a cable
 * write for comparison. The ID read sends its own traffic, and its tests look at the returned ID,
 * the bridge cells and the FPGA's state afterwards.
 */
#include "../support/prog_bench.h"
#include "scripted_parts.h"

#include "base/errors.h"
#include "spiflash/bscan2spi.h"

using namespace progtest;

namespace {

// One SPI clock as cable text: the same scan twice, first with the clock cell low, then high.
// Seven cell bits go out with 1B 06. The eighth leaves together with the TMS step that ends the
// shift, so its value sits in bit 7 of tms: 81 for a 1, 01 for a 0.
std::string clockScans(const std::string &low, const std::string &high, const std::string &tms)
{
    return "4B 02 01 1B 06 " + low + " 4B 00 " + tms + " 4B 01 01 4B 05 00 4B 02 01 1B 06 " + high + " 4B 00 "
        + tms + " 4B 01 01 4B 05 00";
}

class BridgeTest : public ProgBench<Bscan2spi> {
protected:
    /// Builds the chain (bypass devices of the given IR lengths around the FPGA) and opens it.
    void build(std::vector<int> before = {}, std::vector<int> after = {},
        std::vector<std::uint8_t> id = { 0xEF, 0x60, 0x17 })
    {
        // The bridge part is made from the FPGA and this flash, so both must exist before it.
        flash = std::make_unique<IdFlash>(std::move(id));
        std::vector<std::string> prefix;
        std::vector<std::string> suffix;
        for (int n : before) {
            board->addBypass(n);
            // All ones is the JTAG bypass instruction at any register length: a 5-bit device gets
            // 11111.
            prefix.emplace_back(static_cast<std::size_t>(n), '1');
        }
        fpga = &board->addFpga();
        bridge = &fpga->addPart(std::make_unique<BridgePart>(*fpga, *flash));
        for (int n : after) {
            board->addBypass(n);
            suffix.emplace_back(static_cast<std::size_t>(n), '1');
        }
        open(prefix, suffix);
        dev.spi = std::make_shared<vx::ExFlash>();
    }

    // Flushes the queue and returns the first cable write after the mark, or an empty string if
    // nothing was queued. Further writes are not returned, so comparing with the full expected
    // text also demands that it went out in one write.
    std::string flushed()
    {
        mark();
        dev.flushSendBuffer();
        const std::vector<std::string> w = writes();
        return w.empty() ? std::string() : w.front();
    }

    std::unique_ptr<IdFlash> flash;
    emu::FpgaDevice *fpga = nullptr;
    BridgePart *bridge = nullptr;
};

TEST_F(BridgeTest, OneClockIsTwoQueuedScans)
{
    build();
    struct Case {
        const char *do_, *di, *cs;
        const char *low, *high, *tms;
    };
    // The rows show where each level lands: di adds 20 to the cell byte, cs adds 08 and the clock
    // adds 02. With do at 0 the top bit goes, so C0 becomes 40 and tms 81 becomes 01.
    const Case cases[] = {
        { "1", "0", "0", "C0", "C2", "81" },
        { "1", "1", "0", "E0", "E2", "81" },
        { "1", "0", "1", "C8", "CA", "81" },
        { "0", "0", "0", "40", "42", "01" },
        { "0", "1", "0", "60", "62", "01" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.do_) + c.di + c.cs);
        mark();
        dev.pjtag_bscan_to_spi_one_bit(c.do_, c.di, c.cs);
        EXPECT_TRUE(since().empty()) << "nothing is flushed";
        EXPECT_EQ(flushed(), clockScans(c.low, c.high, c.tms));
    }
}

TEST_F(BridgeTest, WithAPrefixDeviceTheExitBitIsThePrefixZero)
{
    build({ 5 });
    dev.pjtag_bscan_to_spi_one_bit("1", "1", "0");
    // The bypassed device adds one bit to the scan. All eight cell bits now fit in the 1B 07
    // shift, and the exit bit is the extra one, so it is 01 although do is 1.
    EXPECT_EQ(flushed(),
        "4B 02 01 1B 07 E0 4B 00 01 4B 01 01 4B 05 00 4B 02 01 1B 07 E2 4B 00 01 4B 01 01 4B 05 00");
}

TEST_F(BridgeTest, ChipSelectHighAndBytes)
{
    build();
    dev.pjtag_bscan_to_spi_set_CS_hight();
    EXPECT_EQ(flushed(), clockScans("C8", "CA", "81") + " " + clockScans("C8", "CA", "81"));

    dev.pjtag_bscan_to_spi_one_byte("9F");
    std::string expected;
    // 9F goes out highest bit first, one clock per bit, with the bit as di: a 1 gives E0/E2, a 0
    // gives C0/C2.
    for (char bit : std::string("10011111"))
        expected += (expected.empty() ? "" : " ")
            + (bit == '1' ? clockScans("E0", "E2", "81") : clockScans("C0", "C2", "81"));
    EXPECT_EQ(flushed(), expected);

    dev.pjtag_bscan_to_spi_inst("9F");
    EXPECT_EQ(flushed(), expected);

    dev.pjtag_bscan_to_spi_one_byte("ABCD");
    const std::string four = flushed();
    std::size_t scans = 0;
    for (std::size_t p = four.find("4B 02 01"); p != std::string::npos; p = four.find("4B 02 01", p + 1))
        ++scans;
    EXPECT_EQ(scans, 32u) << "sixteen clocks";
}

TEST_F(BridgeTest, BadLevelsAndBytesAreRefusedBeforeQueuing)
{
    build();
    EXPECT_THROW(dev.pjtag_bscan_to_spi_one_bit("2", "0", "0"), vx::ValueError);
    EXPECT_THROW(dev.pjtag_bscan_to_spi_one_bit("1", "", "0"), vx::ValueError);
    // The first digit is valid, yet the buffer must still be empty at the end, so the whole text
    // is checked before the first clock is queued.
    EXPECT_THROW(dev.pjtag_bscan_to_spi_one_byte("9G"), vx::ValueError);
    EXPECT_THROW(dev.pjtag_bscan_to_spi_inst(""), vx::ValueError);
    EXPECT_TRUE(dev.sendDataByteBuffer.empty());
}

struct IdCase {
    const char *name;
    std::vector<int> before;
    std::vector<int> after;
    std::vector<std::uint8_t> id;
    const char *hex;
};

void PrintTo(const IdCase &c, std::ostream *os)
{
    *os << c.name;
}

class BridgeIdTest : public BridgeTest, public ::testing::WithParamInterface<IdCase> { };

TEST_P(BridgeIdTest, ReadSpiIdThroughTheCells)
{
    const IdCase &c = GetParam();
    build(c.before, c.after, c.id);
    const auto id = dev.pjtag_bscan_read_spi_id();
    EXPECT_EQ(id.first, c.hex);
    EXPECT_EQ(id.second, bitText(std::stoull(c.hex, nullptr, 16), 24));
    EXPECT_EQ(flash->command(), 0x9F);
    EXPECT_EQ(bridge->contention(), 0) << "the FPGA drove the flash's data-output pin";
    EXPECT_EQ(fpga->instruction(), 0x02u);
    EXPECT_FALSE(fpga->iscEnabled());
    EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
    EXPECT_TRUE(dev.sendDataByteBuffer.empty());
}

// All-ones and all-zero IDs come back as plain values, without an exception. The bypass devices
// shift the cells' place in the scan, and the ID must come out unaligned by none of them.
INSTANTIATE_TEST_SUITE_P(Chains, BridgeIdTest,
    ::testing::Values(IdCase { "Winbond", {}, {}, { 0xEF, 0x60, 0x17 }, "EF6017" },
        IdCase { "GigaDevice", {}, {}, { 0xC8, 0x40, 0x19 }, "C84019" },
        IdCase { "HeldHigh", {}, {}, { 0xFF, 0xFF, 0xFF }, "FFFFFF" },
        IdCase { "HeldLow", {}, {}, { 0x00, 0x00, 0x00 }, "000000" },
        IdCase { "PrefixDevice", { 5 }, {}, { 0xEF, 0x60, 0x17 }, "EF6017" },
        IdCase { "SuffixDevices", {}, { 4, 6 }, { 0xEF, 0x60, 0x17 }, "EF6017" },
        IdCase { "BothSides", { 3, 8 }, { 4 }, { 0x0B, 0x40, 0x18 }, "0B4018" }),
    [](const ::testing::TestParamInfo<IdCase> &i) { return i.param.name; });

TEST_F(BridgeTest, ReadScanLeavesTheDataOutputCellUndriven)
{
    build();
    dev.pjtag_bscan_read_spi_id();
    // One such scan per ID bit gives 24. Its last eight bits are 0 0 0 0 0 0 1 0, which are the
    // values that stay in the cells.
    const std::string readScan = "39 02 00 00 00 00 1B 02 04 6B 00 01";
    int reads = 0;
    for (const std::string &w : writes())
        reads += w == readScan ? 1 : 0;
    EXPECT_EQ(reads, 24);
    // What the flash sees after a read: clock low, selected, data 0; its output left to it.
    EXPECT_EQ(bridge->lastCells(), (std::vector<std::uint8_t> { 0, 0, 0, 0, 0, 0, 1, 0 }));
}

TEST_F(BridgeTest, ReadSpiIdEntersTheBridgeFirst)
{
    build();
    dev.pjtag_bscan_read_spi_id();
    std::vector<std::uint32_t> insts;
    for (const auto &r : board->chain().instructionLog())
        if (!r.fromReset)
            insts.push_back(r.instruction);
    // Guards the end() - 4 below, which is undefined on a shorter list.
    ASSERT_GE(insts.size(), 4u);
    EXPECT_EQ(std::vector<std::uint32_t>(insts.end() - 4, insts.end()),
        (std::vector<std::uint32_t> { 0x15, 0x3D, 0x3A, 0x02 }));
}

TEST_F(BridgeTest, NoFlashSelectedFailsAfterTheEntry)
{
    build();
    dev.spi.reset();
    EXPECT_THROW(dev.pjtag_bscan_read_spi_id(), vx::ValueError);
    // The absent record is noticed after 3D is loaded and before 3A and 02, the instructions that
    // end a complete read.
    EXPECT_EQ(fpga->instruction(), 0x3Du);
    EXPECT_FALSE(dev.sendDataByteBuffer.empty()) << "the chip-select clocks stay queued";
}

} // namespace
