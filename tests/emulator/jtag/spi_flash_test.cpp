/*
 * Checks the flash model's commands, write times, protection and injected faults by comparing its
 * answers, cells and counters with fixed values. FlashBench pairs a virtual clock with a flash
 * that runs on it, and its helpers all go through transaction(), which frames one command with
 * chip select. The FlashPaths tests run once per Path, so the bit-wise and byte-wise entry points
 * have to give the same results. Virtual time stands still until clock.advance() or waitIdle()
 * moves it, so a started write stays busy until then. The usual order is writeEnable(), the write
 * command, waitIdle(); without the first step the write is refused, and without the last one the
 * following commands other than status reads are.
 */
#include "base/clock.h"
#include "base/errors.h"
#include "emulator/jtag/spi_nor_flash.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace cmd = emu::spi_cmd;

/// How the host clocks the flash: edge by edge (boundary-scan bridge) or byte-wise (loader).
enum class Path { Bits, Bytes };

// The clock is declared before the flash because members are built in that order and the flash is
// constructed from the clock. It also outlives the flash on destruction.
struct FlashBench {
    vx::VirtualClock clock;
    emu::SpiNorFlash flash;
    Path path;

    explicit FlashBench(Path p, emu::SpiFlashConfig cfg = emu::SpiFlashConfig {})
        : flash(clock, std::move(cfg))
        , path(p)
    {
    }

    // Clocks one byte out and returns the byte that came back during the same eight clocks. It
    // leaves chip select alone, so the caller must have selected the flash.
    std::uint8_t byte(std::uint8_t out)
    {
        if (path == Path::Bytes)
            return flash.transferByte(out);
        // The top bit goes out first and each answer bit is shifted in from the right, so the
        // first bit received ends up as bit 7, the same order a byte-wise transfer returns.
        std::uint8_t in = 0;
        for (int bit = 7; bit >= 0; --bit)
            in = static_cast<std::uint8_t>((in << 1) | (flash.transferBit(((out >> bit) & 1u) != 0) ? 1 : 0));
        return in;
    }
    /// One transaction: chip select low, @p out, @p readCount more bytes of 00, chip select high.
    Bytes transaction(const Bytes &out, std::size_t readCount = 0)
    {
        // The result holds one byte for each byte clocked, command included. The first answer byte
        // is therefore at index out.size(): for a one-byte command, index 1.
        Bytes in;
        flash.select(true);
        for (std::uint8_t b : out)
            in.push_back(byte(b));
        for (std::size_t i = 0; i < readCount; ++i)
            in.push_back(byte(0x00));
        // Raising chip select is what starts a write command, so a program or erase is under way,
        // or refused, by the time this returns.
        flash.select(false);
        return in;
    }
    // Index 0 came back while the command byte was still going out; index 1 is the register. This
    // is a transaction of its own, so it cannot be used between two bytes of another one.
    std::uint8_t status() { return transaction({ cmd::READ_STATUS1 }, 1).at(1); }
    void writeEnable() { transaction({ cmd::WRITE_ENABLE }); }
    // Sends the command only: the caller sets the write enable latch before and waits afterwards,
    // which lets tests leave out either step.
    void program(std::uint32_t address, const Bytes &data)
    {
        // Three address bytes, highest first: 0x0002FE goes out as 00 02 FE. Bits above 23 are cut
        // off by the casts, so higher addresses need a hand-built transaction.
        Bytes out { cmd::PAGE_PROGRAM, static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address) };
        out.insert(out.end(), data.begin(), data.end());
        transaction(out);
    }
    Bytes read(std::uint32_t address, std::size_t n)
    {
        Bytes in
            = transaction({ cmd::READ_DATA, static_cast<std::uint8_t>(address >> 16),
                              static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address) },
                n);
        // Drops the four bytes that came back under the command and the three address bytes. In
        // four-byte address mode both this offset and the address sent would be wrong.
        return Bytes(in.begin() + 4, in.end());
    }
    // Looks at BUSY alone, so protection bits left in the register do not keep it waiting. It
    // gives up without a failure after 1000000 steps of 100 us, which is 100 s of virtual time; a
    // typical 20 s chip erase needs 200000 of them.
    void waitIdle()
    {
        for (int i = 0; i < 1000000 && (status() & emu::spi_status::BUSY); ++i)
            clock.advance(100us);
    }
};

class FlashPaths : public ::testing::TestWithParam<Path> { };

// Supplies the suffix of the test names; GoogleTest accepts only letters, digits and underscores
// there and wants each name once.
std::string pathName(const ::testing::TestParamInfo<Path> &i)
{
    return i.param == Path::Bits ? "Bits" : "Bytes";
}

TEST_P(FlashPaths, JedecIdAndStatusRegisters)
{
    FlashBench b(GetParam());
    // The leading FF is the floating output while the command byte goes in; the three ID bytes
    // follow.
    EXPECT_EQ(b.transaction({ cmd::JEDEC_ID }, 3), (Bytes { 0xFF, 0xEF, 0x60, 0x17 }));
    // The register repeats for as long as the host keeps clocking, which lets a single transaction
    // poll it.
    EXPECT_EQ(b.transaction({ cmd::READ_STATUS1 }, 3), (Bytes { 0xFF, 0x00, 0x00, 0x00 }));
    b.writeEnable();
    EXPECT_EQ(b.status(), emu::spi_status::WEL);
    b.transaction({ cmd::WRITE_DISABLE });
    EXPECT_EQ(b.status(), 0x00);
    EXPECT_EQ(b.transaction({ cmd::READ_STATUS2 }, 1).at(1), 0x00);
}

TEST_P(FlashPaths, OtherIdAndSize)
{
    emu::SpiFlashConfig cfg;
    // The ID is sent from its high byte down, so 0xC84019 must read back as C8 40 19.
    cfg.jedecId = 0xC84019;
    cfg.sizeBytes = 256 * 1024;
    FlashBench b(GetParam(), cfg);
    EXPECT_EQ(b.transaction({ cmd::JEDEC_ID }, 3), (Bytes { 0xFF, 0xC8, 0x40, 0x19 }));
    EXPECT_EQ(b.flash.contents().size(), 256u * 1024u);
}

TEST_P(FlashPaths, ProgramNeedsWriteEnableAndOnlyClearsBits)
{
    FlashBench b(GetParam());
    b.program(0x000100, { 0x12 });
    EXPECT_EQ(b.read(0x100, 1), Bytes { 0xFF }) << "no write enable: nothing written";
    EXPECT_EQ(b.flash.stats().refused, 1u);

    b.writeEnable();
    b.program(0x000100, { 0xF0, 0x0F });
    // No virtual time has passed since chip select rose, so the program is still running and the
    // latch is still set.
    EXPECT_EQ(b.status(), emu::spi_status::BUSY | emu::spi_status::WEL);
    b.waitIdle();
    EXPECT_EQ(b.status(), 0x00) << "a finished program clears the latch";
    EXPECT_EQ(b.read(0x100, 3), (Bytes { 0xF0, 0x0F, 0xFF }));

    b.writeEnable();
    b.program(0x000100, { 0x3C, 0xFF });
    b.waitIdle();
    // F0 AND 3C gives 30, and 0F AND FF gives 0F: a 0 bit never returns to 1 without an erase.
    EXPECT_EQ(b.read(0x100, 2), (Bytes { 0x30, 0x0F })) << "programming ANDs into the cells";
}

TEST_P(FlashPaths, PageProgramWrapsWithinThePage)
{
    FlashBench b(GetParam());
    b.writeEnable();
    // The page runs from 0x200 to 0x2FF, so only two bytes fit from 0x2FE on. The third and fourth
    // continue at 0x200 and 0x201.
    b.program(0x0002FE, { 0x01, 0x02, 0x03, 0x04 });
    b.waitIdle();
    EXPECT_EQ(b.read(0x2FE, 2), (Bytes { 0x01, 0x02 }));
    EXPECT_EQ(b.read(0x200, 2), (Bytes { 0x03, 0x04 }));
    EXPECT_EQ(b.read(0x300, 1), Bytes { 0xFF }) << "the next page is untouched";
}

TEST_P(FlashPaths, ReadRunsAcrossPagesAndWrapsAtTheEnd)
{
    FlashBench b(GetParam());
    Bytes img(8u * 1024u * 1024u, 0xFF);
    img[0] = 0xA0;
    img[0x7FFFFF] = 0x5A;
    img[0x1FF] = 0x11;
    img[0x200] = 0x22;
    b.flash.load(img);
    EXPECT_EQ(b.read(0x1FF, 2), (Bytes { 0x11, 0x22 }));
    // 0x7FFFFF is the last cell of the 8 MiB array, so the second byte comes from address 0.
    EXPECT_EQ(b.read(0x7FFFFF, 2), (Bytes { 0x5A, 0xA0 }));
}

TEST_P(FlashPaths, BusyRefusesEverythingButStatus)
{
    FlashBench b(GetParam());
    b.writeEnable();
    b.program(0, { 0x00 });
    EXPECT_EQ(b.transaction({ cmd::JEDEC_ID }, 3), (Bytes { 0xFF, 0xFF, 0xFF, 0xFF }))
        << "ID read while busy";
    b.writeEnable();
    b.program(0, { 0x00 });
    EXPECT_EQ(b.flash.stats().pagePrograms, 1u);
    // The three refusals are the ID read, the second write enable and the second program, all sent
    // while the first program was still running.
    EXPECT_EQ(b.flash.stats().refused, 3u);
}

TEST_P(FlashPaths, ChipAndSectorErase)
{
    FlashBench b(GetParam());
    // An erase sets cells to FF, so the array starts at 00 to make erased and untouched cells
    // differ.
    b.flash.fill(0x00);
    b.transaction({ cmd::CHIP_ERASE });
    EXPECT_EQ(b.read(0, 1), Bytes { 0x00 }) << "no write enable: no erase";

    b.writeEnable();
    // The address only has to lie inside the sector: 0x001234 selects 0x1000 to 0x1FFF, and the
    // reads below check both sides of each border.
    b.transaction({ cmd::SECTOR_ERASE, 0x00, 0x12, 0x34 });
    b.waitIdle();
    EXPECT_EQ(b.read(0x0FFF, 1), Bytes { 0x00 });
    EXPECT_EQ(b.read(0x1000, 1), Bytes { 0xFF });
    EXPECT_EQ(b.read(0x1FFF, 1), Bytes { 0xFF });
    EXPECT_EQ(b.read(0x2000, 1), Bytes { 0x00 });

    b.writeEnable();
    b.transaction({ cmd::CHIP_ERASE_ALT });
    b.waitIdle();
    for (std::uint8_t v : b.flash.contents())
        ASSERT_EQ(v, 0xFF);
    EXPECT_EQ(b.flash.stats().chipErases, 1u);
}

TEST_P(FlashPaths, ChipSelectInsideAByteDropsTheCommand)
{
    FlashBench b(GetParam());
    b.writeEnable();
    b.flash.select(true);
    b.byte(cmd::CHIP_ERASE);
    // One clock beyond the complete command byte. Chip select then rises off a byte boundary,
    // which must cancel the erase and leave the latch as it was.
    b.flash.transferBit(false);
    b.flash.select(false);
    EXPECT_EQ(b.flash.stats().chipErases, 0u);
    EXPECT_EQ(b.status(), emu::spi_status::WEL);
}

// GoogleTest applies this to all TEST_P cases of FlashPaths, including those defined further down,
// so a new one runs on both paths without further registration.
INSTANTIATE_TEST_SUITE_P(SpiFlash, FlashPaths, ::testing::Values(Path::Bits, Path::Bytes), pathName);

struct TimingCase {
    const char *name;
    emu::SpiFlashTiming timing;
    // The expected durations are written out as numbers instead of being taken from the timing
    // object, so a changed preset makes the test fail.
    std::chrono::nanoseconds program;
    std::chrono::nanoseconds chipErase;
};

class FlashTimes : public ::testing::TestWithParam<TimingCase> { };

TEST_P(FlashTimes, BusyForTheDatasheetTimeOnTheVirtualClock)
{
    emu::SpiFlashConfig cfg;
    cfg.timing = GetParam().timing;
    FlashBench b(Path::Bytes, cfg);
    b.writeEnable();
    b.program(0, { 0x00 });
    // Reading the status moves no virtual time, so the end can be pinned to the nanosecond: still
    // busy at 699999 ns with typical timing, done at 700000 ns.
    b.clock.advance(GetParam().program - 1ns);
    EXPECT_TRUE(b.status() & emu::spi_status::BUSY);
    b.clock.advance(1ns);
    EXPECT_EQ(b.status(), 0x00);

    b.writeEnable();
    b.transaction({ cmd::CHIP_ERASE });
    b.clock.advance(GetParam().chipErase - 1ms);
    EXPECT_TRUE(b.status() & emu::spi_status::BUSY);
    b.clock.advance(1ms);
    EXPECT_EQ(b.status(), 0x00);
}

INSTANTIATE_TEST_SUITE_P(SpiFlash, FlashTimes,
    ::testing::Values(TimingCase { "typical", emu::SpiFlashTiming::typical(), 700us, 20s },
        TimingCase { "maximum", emu::SpiFlashTiming::maximum(), 5ms, 100s }),
    [](const ::testing::TestParamInfo<TimingCase> &i) { return std::string(i.param.name); });

TEST(SpiFlashFaults, StuckBusyNeverClears)
{
    FlashBench b(Path::Bytes);
    b.flash.setStuckBusy();
    // Far longer than the longest write time used here, 100 s, so the BUSY bit can only come from
    // the fault.
    b.clock.advance(1000s);
    EXPECT_EQ(b.status() & emu::spi_status::BUSY, emu::spi_status::BUSY);
    // The busy part refuses the write enable. After clearFaults() the status is therefore 00 and
    // not WEL.
    b.writeEnable();
    EXPECT_FALSE(b.flash.writeEnabled());
    b.flash.clearFaults();
    EXPECT_EQ(b.status(), 0x00);
}

TEST(SpiFlashFaults, WrongIdAndNoFlash)
{
    FlashBench b(Path::Bits);
    b.flash.setJedecId(0x0B4018);
    EXPECT_EQ(b.transaction({ cmd::JEDEC_ID }, 3), (Bytes { 0xFF, 0x0B, 0x40, 0x18 }));
    b.flash.setPresent(false);
    EXPECT_EQ(b.transaction({ cmd::JEDEC_ID }, 3), (Bytes { 0xFF, 0xFF, 0xFF, 0xFF }));
    // An absent flash takes no commands either: besides the floating FF answers, the latch must
    // stay clear.
    b.writeEnable();
    EXPECT_FALSE(b.flash.writeEnabled());
}

TEST(SpiFlashFaults, FlippedBitsOnReadAndProgram)
{
    FlashBench b(Path::Bytes);
    b.flash.flipOnRead(0x10, 0x01);
    // The mask is applied to the answer: FF with bit 0 flipped reads FE.
    EXPECT_EQ(b.read(0x10, 1), Bytes { 0xFE });
    EXPECT_EQ(b.flash.contents()[0x10], 0xFF) << "a read flip leaves the cell alone";
    b.flash.flipOnProgram(0x20, 0x80);
    b.writeEnable();
    b.program(0x20, { 0x00, 0x00 });
    b.waitIdle();
    // Programming 00 with mask 80 stores 80 in this cell. Its neighbour at 0x21 gets the plain 00,
    // so the fault is tied to one address.
    EXPECT_EQ(b.flash.contents()[0x20], 0x80) << "the flipped bit stays set";
    EXPECT_EQ(b.flash.contents()[0x21], 0x00);
}

// ---- status registers, address modes, power-down ----

TEST_P(FlashPaths, StatusWritesNeedWriteEnableKeepTheirBitsAndTakeTheWriteTime)
{
    FlashBench b(GetParam());
    b.transaction({ cmd::WRITE_STATUS1, 0x1C });
    EXPECT_EQ(b.status(), 0x00) << "no write enable: nothing written";

    b.writeEnable();
    b.transaction({ cmd::WRITE_STATUS1, 0xFF });
    // The new bits are readable while the write still runs: FC from the data plus BUSY and WEL
    // make FF. When it ends those two drop out and FC remains.
    EXPECT_EQ(b.status(), 0xFF) << "BUSY and WEL are the part's own; the six others are written";
    b.clock.advance(emu::w25q64fw::WRITE_STATUS_TYP - 1ns);
    EXPECT_TRUE(b.status() & emu::spi_status::BUSY);
    b.clock.advance(1ns);
    EXPECT_EQ(b.status(), 0xFC);

    // 31 writes register 2: lock bits only ever get set, SUS and bit 2 are not written.
    b.writeEnable();
    b.transaction({ cmd::WRITE_STATUS2, 0xFF });
    b.waitIdle();
    // FF without SUS (80) and bit 2 (04) leaves 7B.
    EXPECT_EQ(b.transaction({ cmd::READ_STATUS2 }, 1).at(1), 0x7B);
    b.writeEnable();
    b.transaction({ cmd::WRITE_STATUS2, 0x00 });
    b.waitIdle();
    // Writing 00 clears CMP and QE but cannot take back the lock bits set by the write before.
    EXPECT_EQ(b.transaction({ cmd::READ_STATUS2 }, 1).at(1), emu::spi_status2::LOCK_BITS);

    // 01 with two data bytes writes both registers.
    b.writeEnable();
    b.transaction({ cmd::WRITE_STATUS1, 0x00, emu::spi_status2::QE });
    b.waitIdle();
    EXPECT_EQ(b.status(), 0x00);
    EXPECT_EQ(
        b.transaction({ cmd::READ_STATUS2 }, 1).at(1), emu::spi_status2::LOCK_BITS | emu::spi_status2::QE);
    // Counts the writes carried out: 01 with FF, 31 with FF, 31 with 00 and 01 with two data
    // bytes. The first one, sent without write enable, is not among them.
    EXPECT_EQ(b.flash.stats().statusWrites, 4u);

    // A second write without a new write enable is refused: the finished write cleared the latch.
    b.transaction({ cmd::WRITE_STATUS2, 0x00 });
    EXPECT_EQ(
        b.transaction({ cmd::READ_STATUS2 }, 1).at(1), emu::spi_status2::LOCK_BITS | emu::spi_status2::QE);

    // Non-volatile bits survive a power cycle; the latch and the address mode do not.
    b.writeEnable();
    b.transaction({ cmd::WRITE_STATUS1, emu::spi_status::TB });
    b.waitIdle();
    b.writeEnable();
    b.transaction({ cmd::ENTER_4BYTE_MODE });
    b.flash.powerCycle();
    EXPECT_EQ(b.status(), emu::spi_status::TB);
    EXPECT_FALSE(b.flash.fourByteMode());
}

TEST_P(FlashPaths, OneStatusReadWatchesTheWriteEnd)
{
    FlashBench b(GetParam());
    b.writeEnable();
    b.program(0, { 0x00 });
    // Chip select is driven by hand because transaction() would raise it after the first answer,
    // and the test needs one status read that spans the end of the write.
    b.flash.select(true);
    b.byte(cmd::READ_STATUS1);
    EXPECT_EQ(b.byte(0x00), emu::spi_status::BUSY | emu::spi_status::WEL);
    b.clock.advance(emu::w25q64fw::PAGE_PROGRAM_TYP);
    EXPECT_EQ(b.byte(0x00), emu::spi_status::BUSY | emu::spi_status::WEL)
        << "the byte under way was loaded before the write ended";
    // The next byte is loaded after the clock moved on, so it is the first to show the finished
    // write. A polling host thus sees the end up to one byte late.
    EXPECT_EQ(b.byte(0x00), 0x00);
    b.flash.select(false);
}

TEST_P(FlashPaths, PowerDownAnswersOnlyRelease)
{
    FlashBench b(GetParam());
    // Three filler bytes must follow the command before 16 appears, and it then repeats. The
    // command byte alone, as sent below, is enough to wake the part.
    EXPECT_EQ(b.transaction({ cmd::RELEASE_POWER_DOWN, 0, 0, 0 }, 2),
        (Bytes { 0xFF, 0xFF, 0xFF, 0xFF, 0x16, 0x16 }));
    b.transaction({ cmd::POWER_DOWN });
    EXPECT_TRUE(b.flash.poweredDown());
    EXPECT_EQ(b.transaction({ cmd::JEDEC_ID }, 3), (Bytes { 0xFF, 0xFF, 0xFF, 0xFF }));
    EXPECT_EQ(b.status(), 0xFF) << "no answer: the output floats high";
    b.writeEnable();
    b.transaction({ cmd::RELEASE_POWER_DOWN });
    EXPECT_FALSE(b.flash.poweredDown());
    EXPECT_EQ(b.status(), 0x00) << "the write enable sent while asleep was ignored";
    EXPECT_EQ(b.transaction({ cmd::JEDEC_ID }, 3), (Bytes { 0xFF, 0xEF, 0x60, 0x17 }));
}

TEST_P(FlashPaths, FourByteModeReachesBeyondSixteenMebibytes)
{
    FlashBench b(GetParam(), emu::SpiFlashConfig::w25q256jv());
    Bytes img(emu::w25q256jv::SIZE_BYTES, 0xFF);
    img[0x000100] = 0x11;
    // This address and 0x000100 share their low 24 bits, so a part that ignored the fourth address
    // byte would return 11 here and be caught.
    img[0x1000100] = 0x22;
    b.flash.load(img);
    EXPECT_EQ(b.transaction({ cmd::JEDEC_ID }, 3), (Bytes { 0xFF, 0xEF, 0x40, 0x19 }));
    EXPECT_EQ(b.read(0x000100, 1), Bytes { 0x11 });

    b.transaction({ cmd::ENTER_4BYTE_MODE });
    EXPECT_TRUE(b.flash.fourByteMode()) << "this part needs no write enable for B7";
    // The four-byte counterpart of read(): it sends one more address byte and so drops five bytes
    // from the front of the answer.
    auto read4 = [&](std::uint32_t a, std::size_t n) {
        Bytes in = b.transaction(
            { cmd::READ_DATA, static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a) },
            n);
        return Bytes(in.begin() + 5, in.end());
    };
    EXPECT_EQ(read4(0x01000100, 1), Bytes { 0x22 });
    EXPECT_EQ(read4(0x000100, 1), Bytes { 0x11 });

    b.writeEnable();
    b.transaction({ cmd::SECTOR_ERASE, 0x01, 0x00, 0x01, 0x00 });
    b.waitIdle();
    EXPECT_EQ(b.flash.contents()[0x1000100], 0xFF);
    EXPECT_EQ(b.flash.contents()[0x000100], 0x11) << "the sector 16 MiB lower is untouched";
    b.writeEnable();
    b.transaction({ cmd::PAGE_PROGRAM, 0x01, 0xFF, 0xFF, 0x00, 0xA5 });
    b.waitIdle();
    EXPECT_EQ(b.flash.contents()[0x1FFFF00], 0xA5);
    b.writeEnable();
    // With four address bytes expected, this command ends one byte short and must not be taken as
    // an erase of a shorter address.
    b.transaction({ cmd::SECTOR_ERASE, 0x00, 0x10, 0x00 });
    EXPECT_EQ(b.flash.stats().refused, 1u) << "a three-byte erase in four-byte mode is refused";

    b.transaction({ cmd::EXIT_4BYTE_MODE });
    EXPECT_FALSE(b.flash.fourByteMode());
    // read() sends three address bytes, so it gives the right cell again only after the mode has
    // been left.
    EXPECT_EQ(b.read(0x000100, 1), Bytes { 0x11 });
    EXPECT_EQ(b.flash.stats().addressModeChanges, 2u);
}

TEST(SpiFlashModes, AddressModeSwitchMayNeedWriteEnable)
{
    emu::SpiFlashConfig cfg = emu::SpiFlashConfig::w25q256jv();
    cfg.addressModeNeedsWriteEnable = true;
    FlashBench b(Path::Bits, cfg);
    // No write enable yet, so with this setting the switch must be ignored; the same command
    // succeeds once the latch is set.
    b.transaction({ cmd::ENTER_4BYTE_MODE });
    EXPECT_FALSE(b.flash.fourByteMode());
    b.writeEnable();
    b.transaction({ cmd::ENTER_4BYTE_MODE });
    EXPECT_TRUE(b.flash.fourByteMode());
}

TEST(SpiFlashModes, PartsUpToSixteenMebibytesHaveNoFourByteMode)
{
    // A W25Q64FW knows neither B7 nor E9: it stays with three address bytes.
    FlashBench b(Path::Bits);
    b.writeEnable();
    b.transaction({ cmd::ENTER_4BYTE_MODE });
    EXPECT_FALSE(b.flash.fourByteMode());
    EXPECT_EQ(b.flash.stats().refused, 1u);
    b.writeEnable();
    // Had the mode changed, 00 01 00 5A would all be taken as address and no data byte would be
    // left; the 5A found at 0x100 shows that three bytes were used.
    b.program(0x000100, { 0x5A });
    b.waitIdle();
    EXPECT_EQ(b.flash.contents()[0x100], 0x5A) << "three address bytes still address the part";
}

TEST(SpiFlashFaults, StatusThatNeverReadsZeroAndAnIdThatChanges)
{
    emu::SpiFlashConfig cfg;
    // Gives the part a register that is never 00 even when idle, so software that waits for a zero
    // status instead of a clear BUSY bit would wait forever.
    cfg.status1 = emu::spi_status::TB;
    FlashBench b(Path::Bits, cfg);
    EXPECT_EQ(b.status(), emu::spi_status::TB);
    b.writeEnable();
    b.program(0, { 0x00 });
    b.waitIdle();
    EXPECT_EQ(b.status(), emu::spi_status::TB);
    EXPECT_EQ(b.flash.contents()[0], 0x00) << "the top/bottom bit alone protects nothing";

    // The first argument counts ID reads: the first two still give the old ID, the third and those
    // after it the new one.
    b.flash.changeJedecIdAt(3, 0xC84017);
    EXPECT_EQ(b.transaction({ cmd::JEDEC_ID }, 3), (Bytes { 0xFF, 0xEF, 0x60, 0x17 }));
    EXPECT_EQ(b.transaction({ cmd::JEDEC_ID }, 3), (Bytes { 0xFF, 0xEF, 0x60, 0x17 }));
    EXPECT_EQ(b.transaction({ cmd::JEDEC_ID }, 3), (Bytes { 0xFF, 0xC8, 0x40, 0x17 }));
    EXPECT_EQ(b.transaction({ cmd::JEDEC_ID }, 3), (Bytes { 0xFF, 0xC8, 0x40, 0x17 }));
    EXPECT_EQ(b.flash.stats().idReads, 4u);
}

TEST(SpiFlashContents, LoadAndDumpThroughFiles)
{
    QTemporaryDir dir;
    // The paths below are built from this directory, so the test stops here if it could not be
    // created.
    ASSERT_TRUE(dir.isValid());
    const std::string path = QDir(dir.path()).filePath("flash.bin").toStdString();
    vx::VirtualClock clock;
    emu::SpiFlashConfig cfg;
    cfg.sizeBytes = 64 * 1024;
    emu::SpiNorFlash a(clock, cfg);
    a.load({ 1, 2, 3 }, 0x100);
    a.dumpFile(path);
    emu::SpiNorFlash c(clock, cfg);
    c.loadFile(path);
    EXPECT_EQ(c.contents(), a.contents());
    // 16 bytes from 65528 on would end at 65544, 8 beyond the 65536-byte array. An image that does
    // not fit is rejected with an exception.
    EXPECT_THROW(c.load(Bytes(16), 64 * 1024 - 8), vx::ValueError);
    EXPECT_THROW(c.loadFile(path + ".missing"), vx::Error);
    cfg.sizeBytes = 1000;
    // The unusable size is reported by the constructor itself, so no part with such an array ever
    // exists.
    EXPECT_THROW(emu::SpiNorFlash(clock, cfg), vx::ValueError);
}

// ---- write protection ----

struct ProtectCase {
    const char *name;
    // Starting value of status register 1. On the 8 MiB part 0x04 guards 1/64, 0x20000 bytes, at
    // the top, from 0x7E0000; adding 0x20 moves the area to the bottom, 0 to 0x20000. With 0x40
    // set the area is counted in 4 KiB sectors instead, so 0x44 guards only 0x7FF000 and up.
    std::uint8_t sr1;
    std::uint8_t sr2;
    std::uint32_t size;
    // The guarded area runs from first up to but not including end; equal values mean that nothing
    // is guarded.
    std::uint32_t first;
    std::uint32_t end;
};

class FlashProtection : public ::testing::TestWithParam<ProtectCase> { };

TEST_P(FlashProtection, AreaOfTheProtectionBits)
{
    const ProtectCase &c = GetParam();
    vx::VirtualClock clock;
    emu::SpiFlashConfig cfg;
    cfg.sizeBytes = c.size;
    // The register values come in through the configuration, so the area is computed without a
    // status write having to succeed first.
    cfg.status1 = c.sr1;
    cfg.status2 = c.sr2;
    const emu::SpiNorFlash flash(clock, cfg);
    const auto [first, end] = flash.protectedRange();
    // Only emptiness matters here: where an empty range lies is left open, so its two ends are
    // compared with each other and not with the table.
    if (c.first == c.end) {
        EXPECT_EQ(first, end) << "nothing guarded";
    } else {
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(end, c.end);
    }
}

constexpr std::uint32_t k8M = 0x800000;
// Swaps the guarded area for the rest of the array: 0x04 alone guards 0x7E0000 and up, together
// with this bit it guards 0 to 0x7E0000.
constexpr std::uint8_t kCmp = emu::spi_status2::CMP;

// The W25Q64FW's protection table (a 64 Mbit array), and one small part.
INSTANTIATE_TEST_SUITE_P(SpiFlash, FlashProtection,
    ::testing::Values(ProtectCase { "None", 0x00, 0, k8M, 0, 0 },
        ProtectCase { "Upper1of64", 0x04, 0, k8M, 0x7E0000, k8M },
        ProtectCase { "Upper1of8", 0x10, 0, k8M, 0x700000, k8M },
        ProtectCase { "UpperHalf", 0x18, 0, k8M, 0x400000, k8M },
        ProtectCase { "Lower1of64", 0x24, 0, k8M, 0, 0x20000 },
        ProtectCase { "LowerQuarter", 0x34, 0, k8M, 0, 0x200000 },
        ProtectCase { "All", 0x1C, 0, k8M, 0, k8M }, ProtectCase { "AllBottom", 0x3C, 0, k8M, 0, k8M },
        ProtectCase { "TopSector", 0x44, 0, k8M, 0x7FF000, k8M },
        ProtectCase { "Top16K", 0x4C, 0, k8M, 0x7FC000, k8M },
        ProtectCase { "Top32K", 0x54, 0, k8M, 0x7F8000, k8M },
        ProtectCase { "Bottom8K", 0x68, 0, k8M, 0, 0x2000 },
        ProtectCase { "CmpAllButUpper1of64", 0x04, kCmp, k8M, 0, 0x7E0000 },
        ProtectCase { "CmpAllButBottomSector", 0x64, kCmp, k8M, 0x1000, k8M },
        ProtectCase { "CmpOfNoneIsAll", 0x00, kCmp, k8M, 0, k8M },
        ProtectCase { "CmpOfAllIsNone", 0x1C, kCmp, k8M, 0, 0 },
        ProtectCase { "SmallPartTopSector", 0x44, 0, 0x20000, 0x1F000, 0x20000 },
        ProtectCase { "SmallPartUpper1of64", 0x04, 0, 0x20000, 0x1F800, 0x20000 }),
    [](const ::testing::TestParamInfo<ProtectCase> &i) { return i.param.name; });

TEST_P(FlashPaths, ProtectedAreasRefuseProgramAndEraseUntilTheBitsAreWritten)
{
    emu::SpiFlashConfig cfg;
    cfg.status1 = emu::spi_status::TB | emu::spi_status::BP0; // the lowest 128 KiB
    FlashBench b(GetParam(), cfg);
    b.flash.fill(0x00);

    b.writeEnable();
    // 0x1FF00 is the last page inside the guarded area, which ends at 0x20000. The sector erase
    // below likewise hits the last guarded sector, so an area that is too small would show.
    b.program(0x1FF00, { 0x12 });
    EXPECT_EQ(b.status(), emu::spi_status::TB | emu::spi_status::BP0 | emu::spi_status::WEL)
        << "refused: no write cycle, the latch stays";
    b.writeEnable();
    b.transaction({ cmd::SECTOR_ERASE, 0x01, 0xF0, 0x00 });
    b.writeEnable();
    b.transaction({ cmd::BLOCK_ERASE_64K, 0x01, 0x00, 0x00 });
    b.writeEnable();
    // A chip erase touches the whole array, so a guarded part of it, however small, is enough to
    // have it refused.
    b.transaction({ cmd::CHIP_ERASE });
    EXPECT_EQ(b.status() & emu::spi_status::BUSY, 0);
    EXPECT_EQ(b.read(0x1FF00, 1), Bytes { 0x00 });
    EXPECT_EQ(b.read(0x1F000, 1), Bytes { 0x00 });
    EXPECT_EQ(b.flash.stats().pagePrograms + b.flash.stats().sectorErases + b.flash.stats().blockErases
            + b.flash.stats().chipErases,
        0u);

    // Just above the area everything is carried out.
    b.writeEnable();
    // The first sector above the area. It has to be erased before the program below, because 5A
    // cannot be written into cells that hold 00.
    b.transaction({ cmd::SECTOR_ERASE, 0x02, 0x00, 0x00 });
    b.waitIdle();
    EXPECT_EQ(b.read(0x20000, 1), Bytes { 0xFF });
    b.writeEnable();
    b.program(0x20000, { 0x5A });
    b.waitIdle();
    EXPECT_EQ(b.read(0x20000, 1), Bytes { 0x5A });

    // The bits change only through a write-enabled status write; then the chip erase runs.
    b.transaction({ cmd::WRITE_DISABLE });
    // Without the latch this must leave TB and BP0 in place; the chip erase that follows shows it,
    // as it would run if the bits were gone.
    b.transaction({ cmd::WRITE_STATUS1, 0x00 });
    b.writeEnable();
    b.transaction({ cmd::CHIP_ERASE });
    EXPECT_EQ(b.flash.stats().chipErases, 0u) << "the status write without write enable changed nothing";
    b.writeEnable();
    b.transaction({ cmd::WRITE_STATUS1, 0x00 });
    b.waitIdle();
    b.writeEnable();
    b.transaction({ cmd::CHIP_ERASE });
    b.waitIdle();
    EXPECT_EQ(b.flash.stats().chipErases, 1u);
    EXPECT_EQ(b.read(0x1FF00, 1), Bytes { 0xFF });

    // CMP through 31 turns "nothing guarded" into "everything guarded".
    b.writeEnable();
    b.transaction({ cmd::WRITE_STATUS2, kCmp });
    b.waitIdle();
    b.writeEnable();
    b.program(0x400000, { 0x00 });
    EXPECT_EQ(b.read(0x400000, 1), Bytes { 0xFF });
}

struct RefusalCase {
    const char *name;
    bool clears; ///< refusalClearsWriteEnable
    std::uint8_t sr1;
    // Puts the guard on 0 to 0x0FFF through lockArea() instead of through the protection bits in
    // sr1.
    bool lockLowSector;
    // Must touch the sector from 0 to 0x0FFF, the only one guarded in these cases; otherwise it
    // would be carried out at once.
    Bytes command;
};

class FlashRefusals : public ::testing::TestWithParam<RefusalCase> { };

TEST_P(FlashRefusals, TheLatchAfterARefusedWriteIsThePartsChoice)
{
    const RefusalCase &c = GetParam();
    emu::SpiFlashConfig cfg;
    cfg.status1 = c.sr1;
    cfg.refusalClearsWriteEnable = c.clears;
    FlashBench b(Path::Bytes, cfg);
    if (c.lockLowSector)
        b.flash.lockArea(0, 0x1000);
    b.flash.fill(0x00);
    b.writeEnable();
    b.transaction(c.command);
    EXPECT_EQ(b.status() & emu::spi_status::BUSY, 0) << "not carried out: no write cycle";
    // Both outcomes are legal for a part, so the expected latch follows the configuration: WEL
    // still set, or 0 if a refusal clears it.
    EXPECT_EQ(b.status() & emu::spi_status::WEL, c.clears ? 0 : emu::spi_status::WEL);
    EXPECT_EQ(b.flash.stats().refused, 1u);
    EXPECT_EQ(b.read(0x0FFF, 1), Bytes { 0x00 }) << "nothing erased or written";
    // The status registers never show a lock.
    EXPECT_EQ(b.status() & emu::spi_status::PROTECTION, c.sr1 & emu::spi_status::PROTECTION);

    // Beyond the guarded area the same command is carried out and clears the latch.
    b.flash.clearFaults();
    // If the refusal kept the latch, this write is carried out and the next two commands are
    // refused as busy. If it cleared the latch, this one is refused and the write after the new
    // write enable does the work. Both ways end with protection bits 00 and the latch clear.
    b.transaction({ cmd::WRITE_STATUS1, 0x00 });
    b.writeEnable();
    b.transaction({ cmd::WRITE_STATUS1, 0x00 });
    b.waitIdle();
    b.writeEnable();
    b.transaction(c.command);
    // BUSY right after the command shows that it was accepted this time. The program case writes
    // 00 over 00, so the cells alone could not tell.
    EXPECT_NE(b.status() & emu::spi_status::BUSY, 0);
    b.waitIdle();
    EXPECT_EQ(b.status(), 0x00);
}

// The program cases aim at 0x000FFF, the last byte of the locked sector, and the chip erase is
// refused although only that one sector is locked.
INSTANTIATE_TEST_SUITE_P(SpiFlash, FlashRefusals,
    ::testing::Values(RefusalCase { "ProtectedEraseKeepsTheLatch", false, 0x64, false,
                          { cmd::SECTOR_ERASE, 0x00, 0x00, 0x00 } },
        RefusalCase { "ProtectedEraseClearsItOnOtherParts", true, 0x64, false,
            { cmd::SECTOR_ERASE, 0x00, 0x00, 0x00 } },
        RefusalCase {
            "LockedProgramKeepsTheLatch", false, 0x00, true, { cmd::PAGE_PROGRAM, 0x00, 0x0F, 0xFF, 0x00 } },
        RefusalCase { "LockedProgramClearsItOnOtherParts", true, 0x00, true,
            { cmd::PAGE_PROGRAM, 0x00, 0x0F, 0xFF, 0x00 } },
        RefusalCase { "LockedChipErase", false, 0x00, true, { cmd::CHIP_ERASE } }),
    [](const ::testing::TestParamInfo<RefusalCase> &i) { return i.param.name; });

} // namespace
