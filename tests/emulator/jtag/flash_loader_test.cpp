/*
 * Exercises the path from raw MPSSE bytes through an FPGA flash loader design to a SPI NOR flash.
 * frame() builds the bytes of one data-register scan, LoaderTest sends it after the loader
 * instruction has been selected, and the loader passes the body to the flash as one chip-select
 * period. Answers come back three clocks late, so they are picked out of the captured bits at an
 * offset instead of read as whole bytes. Flash busy times run on the board's virtual clock, which
 * the polling itself moves forward.
 */
#include "bench.h"

#include "emulator/jtag/flash_parts.h"
#include "emulator/jtag/spi_nor_flash.h"

#include <gtest/gtest.h>

#include <string>

using namespace emu_test;
namespace op = emu::fpga_op;

namespace {

/// One loader frame as the host sends it: the entry move alone, then header, body, exit
/// clock and return move in one write.
struct Frame {
    Bytes entry = idleToShiftDr();
    Bytes rest;
    std::size_t captured = 0;
};

// Builds a frame from pieces marked as captured (0x31, write and read) or write-only (0x11). The
// first command sends the three header bytes 0x09, 0xBB and loaderOp. Pieces must not be empty:
// the length field holds size - 1, so 256 bytes become FF 00 and zero would wrap round.
Frame frame(std::uint8_t loaderOp, const std::vector<std::pair<bool, Bytes>> &pieces)
{
    Frame f;
    f.rest = { 0x11, 0x02, 0x00, 0x09, 0xBB, loaderOp };
    for (const auto &[capture, data] : pieces) {
        const std::size_t n = data.size() - 1;
        f.rest.push_back(capture ? 0x31 : 0x11);
        f.rest.push_back(static_cast<std::uint8_t>(n & 0xFF));
        f.rest.push_back(static_cast<std::uint8_t>(n >> 8));
        f.rest.insert(f.rest.end(), data.begin(), data.end());
        if (capture)
            f.captured += data.size();
    }
    // One clock with TMS high leaves Shift-DR, then exitToIdle() goes through Update-DR to
    // Run-Test/Idle.
    const Bytes tail = cat({ { 0x4B, 0x00, 0x01 }, exitToIdle() });
    f.rest.insert(f.rest.end(), tail.begin(), tail.end());
    return f;
}

/// Captured bit @p i, counted in capture order (byte 0 first, most significant bit first).
int bitAt(const Bytes &answer, std::size_t i)
{
    return (answer.at(i / 8) >> (7 - i % 8)) & 1;
}

// Joins up to 64 captured bits, the first one ending up most significant. Needed because answers
// straddle byte borders: bit 11, for example, is bit 4 of byte 1. Reading past the answer throws
// through at().
std::uint64_t bitsAt(const Bytes &answer, std::size_t from, int count)
{
    std::uint64_t v = 0;
    for (int k = 0; k < count; ++k)
        v = (v << 1) | static_cast<std::uint64_t>(bitAt(answer, from + static_cast<std::size_t>(k)));
    return v;
}

Bytes zeros(std::size_t n)
{
    return Bytes(n, 0x00);
}

// The pointers are null until build() or the test itself fills them, and they point at objects the
// board handed out by reference, so nothing is freed here.
struct LoaderTest : ::testing::Test {
    Bench b;
    emu::FpgaDevice *fpga = nullptr;
    emu::SpiNorFlash *flash = nullptr;

    // Sets both conditions for a running loader, its usercode and DONE, then leaves FLASH_LOADER
    // as the current instruction so that frames can follow directly.
    void build(std::uint32_t usercode = emu::FLASH_LOADER_USERCODE)
    {
        emu::FpgaConfig cfg;
        cfg.usercode = usercode;
        cfg.status = emu::fpga_status::DONE_FINAL;
        fpga = &b.board->addFpga(cfg);
        flash = &b.board->attachFlash(*fpga);
        b.open();
        b.loadInstructions({ { op::FLASH_LOADER, 8 } });
    }
    /// Sends @p f in its two writes; reads its captured bytes after a send-immediate.
    Bytes send(const Frame &f)
    {
        b.send(f.entry);
        b.send(f.rest);
        // Without captured bytes there is nothing to ship, and a read would have nothing to wait
        // for.
        if (f.captured == 0)
            return {};
        b.send({ 0x87 });
        return b.port->read(f.captured);
    }
    Bytes oneByte(std::uint8_t v) { return send(frame(emu::loader_op::ONE_BYTE, { { false, { v } } })); }
    // The answer starts after the 8 command bits plus 3 clocks of delay, at bit 11, and ends at
    // bit 18. Two captured bytes stop at bit 15, hence the third.
    std::uint8_t status()
    {
        const Bytes a = send(frame(emu::loader_op::STATUS, { { true, { 0x05, 0x00 } }, { true, { 0x00 } } }));
        return static_cast<std::uint8_t>(bitsAt(a, 11, 8));
    }
    // The page number forms the upper two address bytes: page 0x1234 is sent as 12 34 00, address
    // 0x123400. A captured read gets one more byte, because the delay pushes the last three bits
    // of the data beyond it.
    Bytes pageFrame(std::uint8_t command, std::uint16_t page, const Bytes &data, bool capture)
    {
        Bytes addr { command, static_cast<std::uint8_t>(page >> 8), static_cast<std::uint8_t>(page), 0x00 };
        std::vector<std::pair<bool, Bytes>> pieces { { false, addr }, { capture, data } };
        if (capture)
            pieces.push_back({ true, { 0x00 } });
        return send(frame(emu::loader_op::PAGE_3B, pieces));
    }
};

// Spells out a whole frame byte by byte, so a change in frame() shows up here and not as an odd
// flash answer elsewhere. 0x06 sets the write-enable latch and 0x04 clears it.
TEST_F(LoaderTest, OneByteFrameSetsTheWriteEnableLatch)
{
    build();
    const Frame f = frame(emu::loader_op::ONE_BYTE, { { false, { 0x06 } } });
    EXPECT_EQ(f.rest,
        (Bytes { 0x11, 0x02, 0x00, 0x09, 0xBB, 0xBD, 0x11, 0x00, 0x00, 0x06, 0x4B, 0x00, 0x01, 0x4B, 0x01,
            0x01, 0x4B, 0x05, 0x00 }));
    send(f);
    EXPECT_TRUE(flash->writeEnabled());
    EXPECT_EQ(flash->stats().transactions, 1u);
    oneByte(0x04);
    EXPECT_FALSE(flash->writeEnabled());
}

TEST_F(LoaderTest, JedecIdStandsThreeClocksLate)
{
    build();
    const Bytes a
        = send(frame(emu::loader_op::JEDEC_ID, { { true, { 0x9F, 0x00, 0x00, 0x00 } }, { true, { 0x00 } } }));
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(bitsAt(a, 11, 24), 0xEF6017u);
    // Reading from bit 8, three clocks too early, gives three ones and then the top 21 bits of the
    // ID: 0xE00000 | 0x1DEC02 = 0xFDEC02.
    EXPECT_EQ(bitsAt(a, 8, 24), 0xEF6017u >> 3 | (std::uint64_t { 0x7 } << 21))
        << "pull-up ones before the answer";
    flash->setJedecId(0xC84019);
    const Bytes c
        = send(frame(emu::loader_op::JEDEC_ID, { { true, { 0x9F, 0x00, 0x00, 0x00 } }, { true, { 0x00 } } }));
    EXPECT_EQ(bitsAt(c, 11, 24), 0xC84019u);
}

// Bit 0 is busy and bit 1 the write-enable latch, so 0x06 gives 0x02 and the stuck-busy fault on
// top of it 0x03. The last frame uses command 0x35 to read the second status register, which has
// neither bit set.
TEST_F(LoaderTest, StatusPollFollowsThePageProgram)
{
    build();
    EXPECT_EQ(status(), 0x00);
    oneByte(0x06);
    EXPECT_EQ(status(), 0x02);
    flash->setStuckBusy();
    EXPECT_EQ(status(), 0x03);
    flash->clearFaults();
    const Bytes s2 = send(frame(emu::loader_op::STATUS, { { true, { 0x35, 0x00 } }, { true, { 0x00 } } }));
    EXPECT_EQ(bitsAt(s2, 11, 8), 0x00u);
}

TEST_F(LoaderTest, PageProgramThenPageReadGivesTheDataBack)
{
    build();
    Bytes data(256);
    // The factor 7 is odd, so all 256 values differ and a swapped or shifted byte cannot go
    // unnoticed.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    oneByte(0x06);
    pageFrame(0x02, 0x1234, data, false);
    int polls = 1;
    while (status() & 0x01)
        ++polls;
    EXPECT_GE(polls, 1);
    EXPECT_EQ(flash->stats().pagePrograms, 1u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), flash->contents().begin() + 0x123400));

    const Bytes a = pageFrame(0x03, 0x1234, zeros(256), true);
    ASSERT_EQ(a.size(), 257u);
    Bytes got;
    // The command and address were not captured, so data byte k starts at 3 + 8 * k; the last one
    // ends at bit 2050, inside the extra byte.
    for (std::size_t k = 0; k < 256; ++k)
        got.push_back(static_cast<std::uint8_t>(bitsAt(a, 3 + 8 * k, 8)));
    EXPECT_EQ(got, data);
    const Bytes erased = pageFrame(0x03, 0x0000, zeros(256), true);
    for (std::size_t k = 0; k < 256; ++k)
        ASSERT_EQ(bitsAt(erased, 3 + 8 * k, 8), 0xFFu);
}

TEST_F(LoaderTest, BusyTimeRunsFromTheChipSelectEdge)
{
    build();
    // Page frame and first status poll in one write, with idle clocks between them. From chip
    // select rising at the page's last bit to the poll's command byte are 44 TCK besides those
    // (exit and return 9, entry 3, header 24, command 8). The typical page program is 6000 TCK
    // at 15 MHz; the poll lands about 4 us before or after its end.
    const auto tpp = flash->config().timing.pageProgram;
    // Nanoseconds times 15 / 1000 gives clocks at 15 MHz: 400000 ns are 6000 TCK.
    const int tppTck = static_cast<int>(std::chrono::nanoseconds(tpp).count() * 15 / 1000);
    const Frame page
        = frame(emu::loader_op::PAGE_3B, { { false, { 0x02, 0x00, 0x00, 0x00 } }, { false, zeros(256) } });
    const Frame poll = frame(emu::loader_op::STATUS, { { true, { 0x05, 0x00 } }, { true, { 0x00 } } });
    // (6000 - 44) / 8 is 744. With 736 idle bytes the poll comes 5888 + 44 = 5932 TCK after the
    // edge, 68 too early; with 752 it comes at 6060, 60 past the end.
    const struct {
        int idleBytes;
        bool busy;
    } cases[] = { { (tppTck - 44) / 8 - 8, true }, { (tppTck - 44) / 8 + 8, false } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.idleBytes * 8);
        oneByte(0x06);
        const int n = c.idleBytes - 1;
        b.send(page.entry);
        // Page, idle clocks and poll must share one write. Split up, USB turnaround would add time
        // between them and blur a margin of about 4 us.
        b.send(
            cat({ page.rest, { 0x8F, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8) },
                poll.entry, poll.rest, { 0x87 } }));
        const Bytes a = b.port->read(3);
        ASSERT_EQ(a.size(), 3u);
        EXPECT_EQ(bitsAt(a, 11, 8) & emu::spi_status::BUSY, c.busy ? 1u : 0u);
        // The early case leaves the flash busy, and the next round's write enable has to find it
        // idle.
        while (status() & emu::spi_status::BUSY) { }
    }
    EXPECT_EQ(flash->stats().pagePrograms, 2u);
}

// The loop needs no real waiting: each status scan moves the virtual clock until the chip erase
// (0x60) is over. Filling with 0x00 first makes the 0xFF at both ends proof of the erase, since a
// new flash already reads 0xFF.
TEST_F(LoaderTest, BulkEraseRunsOnTheBoardClock)
{
    build();
    flash->fill(0x00);
    oneByte(0x06);
    oneByte(0x60);
    const auto start = b.clock.now();
    int polls = 0;
    while (status() & 0x01)
        ++polls;
    EXPECT_GE(b.clock.now() - start, emu::w25q64fw::CHIP_ERASE_TYP);
    EXPECT_GT(polls, 1000);
    oneByte(0x04);
    EXPECT_EQ(flash->contents().front(), 0xFF);
    EXPECT_EQ(flash->contents().back(), 0xFF);
    EXPECT_EQ(flash->stats().chipErases, 1u);
}

// The ID command serves as a probe here: its answer shows that the body reaches the flash from its
// first byte, and a short-frame count of zero that 5 + 256 bytes fill the frame.
TEST_F(LoaderTest, FourByteAddressFrameCarries261Bytes)
{
    build();
    // The five-byte command of the four-byte form, then 256 captured bytes.
    const Bytes a = send(
        frame(emu::loader_op::PAGE_4B, { { true, { 0x9F, 0x00, 0x00, 0x00, 0x00 } }, { true, zeros(256) } }));
    ASSERT_EQ(a.size(), 261u);
    EXPECT_EQ(bitsAt(a, 11, 24), 0xEF6017u);
    EXPECT_EQ(fpga->flashLoader().loader().shortFrames(), 0u);
}

// rest[3] is the first header byte, 0x09, after the three bytes of the 0x11 command. The second
// frame has a good header but an unknown loader operation. Both carry 0x06, so a leak would set
// the latch.
TEST_F(LoaderTest, BadHeaderReachesNoFlash)
{
    build();
    Frame f = frame(emu::loader_op::ONE_BYTE, { { false, { 0x06 } } });
    f.rest[3] = 0x08;
    send(f);
    f = frame(0x77, { { false, { 0x06 } } });
    send(f);
    EXPECT_FALSE(flash->writeEnabled());
    EXPECT_EQ(flash->stats().transactions, 0u);
    EXPECT_EQ(fpga->flashLoader().loader().badFrames(), 2u);
}

// Write enable comes first, so that a missing latch cannot be why nothing is written. The body
// holds the command, the address, one full data byte of 0x00 and, through 0x1B, three more bits.
// Had the program run, address 0 would read 0x00 instead of 0xFF.
TEST_F(LoaderTest, ShortFrameDeselectsWhereTheHostStopped)
{
    build();
    oneByte(0x06);
    // A page program cut off inside its data: chip select rises mid-byte, nothing is written.
    Bytes partial { 0x11, 0x02, 0x00, 0x09, 0xBB, 0xCC, 0x11, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x1B,
        0x02, 0x00 };
    b.send(idleToShiftDr());
    b.send(cat({ partial, { 0x4B, 0x00, 0x01 }, exitToIdle() }));
    EXPECT_EQ(fpga->flashLoader().loader().shortFrames(), 1u);
    EXPECT_EQ(flash->stats().pagePrograms, 0u);
    EXPECT_EQ(flash->contents()[0], 0xFF);
}

TEST_F(LoaderTest, ManyPagesRoundTripAsTheMainRunDoes)
{
    build();
    // Thousands of scans follow; with recording off, the trace and the scan list do not grow with
    // them, which the last two checks confirm.
    b.board->setRecording(false);
    constexpr int kPages = 512;
    for (int page = 0; page < kPages; ++page) {
        Bytes data(256);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(page * 31 + static_cast<int>(i));
        oneByte(0x06);
        pageFrame(0x02, static_cast<std::uint16_t>(page), data, false);
        while (status() & 0x01) { }
        const Bytes a = pageFrame(0x03, static_cast<std::uint16_t>(page), zeros(256), true);
        for (std::size_t k = 0; k < 256; ++k)
            ASSERT_EQ(bitsAt(a, 3 + 8 * k, 8), data[k]) << "page " << page << " byte " << k;
    }
    EXPECT_EQ(flash->stats().pagePrograms, static_cast<std::uint64_t>(kPages));
    EXPECT_LE(b.board->trace().size(), 1u);
    EXPECT_TRUE(b.board->chain().scans().empty());
}

struct NotLoaderCase {
    const char *name;
    std::uint32_t usercode;
    bool done;
};

// Each case breaks one of the two conditions that build() meets: a different usercode with DONE
// set, or the right usercode without DONE. The setup is written out because build() sets DONE in
// any case.
class NotTheLoader : public LoaderTest, public ::testing::WithParamInterface<NotLoaderCase> { };

TEST_P(NotTheLoader, InstructionSelectsOnlyTheBypassBit)
{
    emu::FpgaConfig cfg;
    cfg.usercode = GetParam().usercode;
    cfg.status = GetParam().done ? emu::fpga_status::DONE_FINAL : 0;
    fpga = &b.board->addFpga(cfg);
    flash = &b.board->attachFlash(*fpga);
    b.open();
    b.loadInstructions({ { op::FLASH_LOADER, 8 } });
    oneByte(0x06);
    EXPECT_FALSE(flash->writeEnabled());
    EXPECT_EQ(flash->stats().transactions, 0u);
    // A one-bit register: the first bit shifted in comes out one clock later.
    const auto bits = b.scanDr({ 1, 0, 1, 1 });
    // The bypass bit captures 0, which comes out first; then 1, 0, 1 follow and the last 1 stays
    // inside.
    EXPECT_EQ(bits, (std::vector<std::uint8_t> { 0, 1, 0, 1 }));
}

INSTANTIATE_TEST_SUITE_P(FlashLoader, NotTheLoader,
    ::testing::Values(NotLoaderCase { "otherDesign", 0x12345678, true },
        NotLoaderCase { "notConfigured", emu::FLASH_LOADER_USERCODE, false }),
    [](const ::testing::TestParamInfo<NotLoaderCase> &i) { return std::string(i.param.name); });

// FLASH_LOADER is loaded again after each ISC instruction because that one replaced it. While ISC
// mode is on the frame goes nowhere; after ISC_DISABLE the same frame sets the latch.
TEST_F(LoaderTest, LoaderStopsWhileInIscMode)
{
    build();
    b.loadInstructions({ { op::ISC_ENABLE, 8 } });
    b.loadInstructions({ { op::FLASH_LOADER, 8 } });
    oneByte(0x06);
    EXPECT_FALSE(flash->writeEnabled());
    b.loadInstructions({ { op::ISC_DISABLE, 8 } });
    b.loadInstructions({ { op::FLASH_LOADER, 8 } });
    oneByte(0x06);
    EXPECT_TRUE(flash->writeEnabled()) << "ISC_DISABLE without a new stream keeps the design running";
}

} // namespace
