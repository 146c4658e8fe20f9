// Bscan2spi's flash commands, programming, verify and import against the emulated board: the
// FPGA's eight bridge cells wired to the SPI NOR flash model, on virtual time.

#include "../support/prog_bench.h"

#include "base/errors.h"
#include "emulator/jtag/flash_parts.h"
#include "emulator/jtag/spi_nor_flash.h"
#include "spiflash/bscan2spi.h"
#include "support/bitstream_writer.h"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <functional>

using namespace progtest;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

namespace cmd = emu::spi_cmd;
constexpr std::uint32_t kMiB = 1024 * 1024;
/// The write that carries one bridge read scan (no prefix or suffix devices).
const std::string kReadScan = "39 02 00 00 00 00 1B 02 04 6B 00 01";

/// Sits between the bridge and the flash and records the first bytes the flash receives in
/// each transaction; a hook sees each command byte as it completes.
class CommandLog : public emu::SpiBus {
public:
    // The log keeps only a reference to the flash, so the flash object has to stay alive for as
    // long as the bridge may drive this bus.
    explicit CommandLog(emu::SpiNorFlash &flash)
        : m_flash(flash)
    {
    }
    // Compares each call with the levels of the one before, so the edges are found here: a rising
    // chip select closes a transaction, a falling one opens it, and a rising clock while selected
    // shifts in one bit. The flash then gets the same three levels unchanged.
    void drive(bool chipSelect, bool clock, bool mosi) override
    {
        // The argument is the pin level, so true means deselected. A transaction is stored only on
        // the change from low to high, and only if at least one whole byte arrived; a select pulse
        // without a full byte leaves no entry.
        if (chipSelect) {
            if (!m_cs && !m_current.empty())
                transactions.push_back(m_current);
            if (!m_cs)
                m_current.clear();
            m_cs = true;
        } else if (m_cs) {
            // Falling edge: the bit count restarts so that bytes line up with the start of the
            // transaction. A clock edge arriving in the same call is not taken as a bit.
            m_cs = false;
            m_bits = 0;
            m_current.clear();
        } else if (clock && !m_clock) {
            // Bits arrive most significant first. The cast drops all but the last eight, so the
            // byte needs no reset in between: 0, 0, 0, 0, 0, 1, 1, 0 gives 0x06.
            m_byte = static_cast<std::uint8_t>(m_byte << 1 | (mosi ? 1 : 0));
            // The bit count goes on past the kept bytes; only the storing stops, so a long page
            // program costs no more memory than a short command.
            if (++m_bits % 8 == 0 && m_current.size() < kKept) {
                m_current.push_back(m_byte);
                // The hook runs before the flash is driven with this same clock edge, so what the
                // hook changes in the model is in force when the flash sees the last bit of the
                // command.
                if (m_current.size() == 1 && onCommand)
                    onCommand(m_byte);
            }
        }
        m_clock = clock;
        m_flash.drive(chipSelect, clock, mosi);
    }
    bool miso() const override { return m_flash.miso(); }
    bool drivingMiso() const override { return m_flash.drivingMiso(); }

    /// Completed transactions whose command byte is @p command, in order.
    std::vector<Bytes> of(std::uint8_t command) const
    {
        // Taking the front of each entry is valid because an entry is stored only with at least
        // one byte in it.
        std::vector<Bytes> out;
        for (const Bytes &t : transactions)
            if (t.front() == command)
                out.push_back(t);
        return out;
    }
    /// Command bytes of all transactions, in order.
    Bytes commands() const
    {
        // A transaction that is still open is not in this list until chip select rises; tests that
        // end inside a status read look at the open one instead.
        Bytes out;
        for (const Bytes &t : transactions)
            out.push_back(t.front());
        return out;
    }

    /// The first bytes of the transaction under way (chip select still low).
    const Bytes &open() const { return m_current; }

    // Tests clear this list to count from a chosen point. Clearing it does not touch the
    // transaction under way, which is still added when it closes.
    std::vector<Bytes> transactions;
    std::function<void(std::uint8_t)> onCommand;

private:
    // Room for the command, four address bytes and one data byte, or for three address bytes and
    // two data bytes. Longer transactions are cut to this length, so comparisons can cover no more
    // than that.
    static constexpr std::size_t kKept = 6;
    emu::SpiNorFlash &m_flash;
    // Starts as deselected, so the first low level counts as the opening of a transaction.
    bool m_cs = true;
    bool m_clock = false;
    int m_bits = 0;
    std::uint8_t m_byte = 0;
    Bytes m_current;
};

/// A 24-bit address after a command byte.
Bytes at3(std::uint8_t command, std::uint32_t address)
{
    // The casts keep the low eight bits of each shift, so 0x02A000 becomes 02 A0 00. Address bits
    // above 24 are dropped without notice.
    return { command, static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
        static_cast<std::uint8_t>(address) };
}

Bytes at4(std::uint8_t command, std::uint32_t address)
{
    // Same order with one more leading byte: 0x01000000, the first address three bytes cannot
    // reach, becomes 01 00 00 00.
    return { command, static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address) };
}

// Builds an image that can be compared directly with the flash after programming from a .bin file.
// Images of 21 bytes or fewer are left as the pattern made them.
Bytes image(std::size_t bytes, std::uint32_t seed)
{
    Bytes img = testsupport::patternBytes(bytes, seed);
    // The .bin reader forces entries 20 and 21 to FF.
    if (img.size() > 21)
        img[20] = img[21] = 0xFF;
    return img;
}

// A flash with the default settings except for its size.
emu::SpiFlashConfig sized(std::uint32_t bytes)
{
    emu::SpiFlashConfig c;
    c.sizeBytes = bytes;
    return c;
}

/// Opens the bridge entry to the tests.
class BridgeProbe : public Bscan2spi {
public:
    using Bscan2spi::bridgeEntry;
};

// Fixture that joins the emulated chain, the logged flash and the device under test. The emulated
// flash and the record the device is given are set separately, so a test can make them disagree,
// for instance to show that limits follow the record.
class BridgeFlashTest : public ProgBench<BridgeProbe> {
protected:
    /// Chain: @p before bypass devices, the FPGA with @p config's flash, @p after bypass devices.
    void build(emu::SpiFlashConfig config = emu::SpiFlashConfig {}, const std::string &mbit = "64",
        int before = 0, int after = 0)
    {
        for (int i = 0; i < before; ++i)
            board->addBypass(8);
        fpga = &board->addFpga();
        // The chain index of the FPGA equals the number of devices added ahead of it; the
        // instruction log is filtered with this index.
        fpgaIndex = before;
        flash = std::make_unique<emu::SpiNorFlash>(board->deviceClock(), std::move(config));
        log = std::make_unique<CommandLog>(*flash);
        // The bridge is wired to the log, not to the flash, so every level passes through the
        // recorder first.
        fpga->attachSpiFlash(log.get());
        for (int i = 0; i < after; ++i)
            board->addBypass(8);
        // The device gets one string of eight ones per neighbour, the JTAG bypass instruction,
        // with the same length of eight that the emulated neighbours were built with.
        open(std::vector<std::string>(static_cast<std::size_t>(before), "11111111"),
            std::vector<std::string>(static_cast<std::size_t>(after), "11111111"));
        record(mbit);
    }
    // Replaces the flash record as a whole. The size is text in Mbit, and tests call this again in
    // mid-test to change the size the device believes in.
    void record(const std::string &mbit)
    {
        auto r = std::make_shared<vx::ExFlash>();
        r->vendor = "Winbond";
        r->idcode = "EF6017";
        r->size = mbit;
        dev.spi = r;
    }

    std::string path(const char *name) const { return QDir(dir.path()).filePath(name).toStdString(); }
    // Returns the path so that the call can stand directly in the argument of the method under
    // test. The file lasts until the fixture's temporary directory goes.
    std::string writeBin(const char *name, const Bytes &bytes) const
    {
        testsupport::writeFile(QString::fromStdString(path(name)),
            QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size())));
        return path(name);
    }
    // The range has to lie within the flash contents, as the iterators are not checked; callers
    // near the end of the flash shorten the count first.
    Bytes flashBytes(std::size_t from, std::size_t count) const
    {
        const auto &c = flash->contents();
        return Bytes(c.begin() + static_cast<std::ptrdiff_t>(from),
            c.begin() + static_cast<std::ptrdiff_t>(from + count));
    }
    /// The FPGA's instructions loaded since the chain was built (resets left out).
    std::vector<std::uint32_t> instructions() const
    {
        std::vector<std::uint32_t> out;
        for (const emu::InstructionRecord &r : board->chain().instructionLog())
            if (!r.fromReset && r.device == fpgaIndex)
                out.push_back(r.instruction);
        return out;
    }
    std::vector<std::uint32_t> lastInstructions(std::size_t n) const
    {
        const std::vector<std::uint32_t> all = instructions();
        // The smaller of the two counts keeps the start from stepping before the first entry. With
        // too few instructions the result is shorter, and the comparison fails normally.
        return std::vector<std::uint32_t>(
            all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
    }
    // Counts writes equal to the whole string. A scan that went out as part of a longer write is
    // not counted.
    long writeCount(const std::string &bytes) const
    {
        const std::vector<std::string> w = writes();
        return static_cast<long>(std::count(w.begin(), w.end(), bytes));
    }

    QTemporaryDir dir;
    emu::FpgaDevice *fpga = nullptr;
    int fpgaIndex = 0;
    std::unique_ptr<emu::SpiNorFlash> flash;
    // Declared after the flash so that it is destroyed before the flash it refers to.
    std::unique_ptr<CommandLog> log;
};

// The last three instructions of an exit that also restarts the configuration. An exit without the
// restart ends in 0x3D, 0x3A, 0x02 instead, that is, without 0x3C.
const std::vector<std::uint32_t> kExitWithReprogram = { 0x3A, 0x3C, 0x02 };

// ---- flash commands ----

TEST_F(BridgeFlashTest, SectorEraseErasesExactlyItsSectorAndLeavesTheBridgeEntered)
{
    // A 128 Mbit flash: sector 4095 is the last one three address bytes reach.
    build(sized(16 * kMiB), "128");
    struct Case {
        long long sector;
        Bytes command;
    };
    // The sectors cover both ends and the address arithmetic between them: sector 42 times 4096 is
    // 0x02A000, and sector 4095 gives 0xFFF000, whose end is exactly the end of the 16 MiB flash.
    for (const Case &c : { Case { 0, at3(cmd::SECTOR_ERASE, 0x000000) },
             Case { 16, at3(cmd::SECTOR_ERASE, 0x010000) }, Case { 42, at3(cmd::SECTOR_ERASE, 0x02A000) },
             Case { 4095, at3(cmd::SECTOR_ERASE, 0xFFF000) } }) {
        SCOPED_TRACE(c.sector);
        // All zeros beforehand, so the erased bytes show as FF and a neighbour touched by mistake
        // would show too.
        flash->fill(0x00);
        log->transactions.clear();
        dev.pjtag_bscan_sector_erase(c.sector);
        const std::size_t base = static_cast<std::size_t>(c.sector) * 4096;
        EXPECT_EQ(flashBytes(base, 4096), Bytes(4096, 0xFF));
        // Sector 0 has no byte before it, and subtracting one from the unsigned zero would wrap to
        // a huge offset.
        if (base > 0) {
            EXPECT_EQ(flashBytes(base - 1, 1), Bytes { 0x00 });
        }
        // For sector 4095 the next byte would be at 0x1000000, one past the contents, so only the
        // other sectors have a following byte to check.
        if (base + 4096 < flash->contents().size()) {
            EXPECT_EQ(flashBytes(base + 4096, 1), Bytes { 0x00 });
        }
        EXPECT_EQ(log->of(cmd::SECTOR_ERASE), std::vector<Bytes> { c.command });
        // The full order matters: protection check, write enable, erase, the status read that
        // waits for it, and write disable only after that wait.
        EXPECT_EQ(log->commands(),
            (Bytes { cmd::READ_STATUS1, cmd::READ_STATUS2, cmd::WRITE_ENABLE, cmd::SECTOR_ERASE,
                cmd::READ_STATUS1, cmd::WRITE_DISABLE }))
            << "the protection bits are read first";
        EXPECT_EQ(fpga->instruction(), 0x3Du) << "the bridge stays entered";
        EXPECT_TRUE(fpga->iscEnabled());
        EXPECT_FALSE(flash->selected()) << "chip select high";
        EXPECT_TRUE(dev.sendDataByteBuffer.empty());
    }
    // Checked once after the loop, so the counts cover all four erases together.
    EXPECT_EQ(fpga->spiBridge().contentionCount(), 0u);
    EXPECT_EQ(flash->stats().refused, 0u);
}

TEST_F(BridgeFlashTest, BusyWaitOnAnIdleFlashIsOneStatusCommandAndEightReads)
{
    build();
    dev.bridgeEntry();
    // The count of scans begins here, after the entry, so the eight that follow belong to the wait
    // alone: one per bit of the status byte.
    mark();
    dev.pjtag_bscan_inBusy();
    EXPECT_EQ(writeCount(kReadScan), 8);
    // The list is empty although a command was sent, because its transaction has not been closed.
    EXPECT_EQ(log->commands(), Bytes {});
    EXPECT_TRUE(flash->selected()) << "the status read stays open";
    EXPECT_FALSE(dev.lastBusyWaitStopped());
}

TEST_F(BridgeFlashTest, BulkEraseWaitsForTheEraseAndLeavesTheConfigurationInterface)
{
    for (bool reconfig : { true, false }) {
        SCOPED_TRACE(reconfig);
        // A new board for each pass. Building again on the same one would add a second FPGA to the
        // chain, and the instruction log would still hold the first pass.
        board = std::make_shared<emu::Board>(clock);
        build();
        flash->fill(0x00);
        progress.clear();
        // The virtual clock is shared by both passes and keeps running, so the time is measured
        // from here and not from zero.
        const auto start = clock.now();
        dev.pjtag_bscan_bulk_erase(reconfig);
        EXPECT_TRUE(std::all_of(
            flash->contents().begin(), flash->contents().end(), [](std::uint8_t b) { return b == 0xFF; }));
        // Unlike the sector erase, no write disable follows the wait.
        EXPECT_EQ(log->commands(),
            (Bytes { cmd::READ_STATUS1, cmd::READ_STATUS2, cmd::WRITE_ENABLE, cmd::CHIP_ERASE_ALT,
                cmd::READ_STATUS1 }));
        EXPECT_GE(clock.now() - start, emu::w25q64fw::CHIP_ERASE_TYP + 1s) << "the erase, then the pause";
        EXPECT_FALSE(flash->busy());
        // Both exits are compared on their last three instructions, so the pass without
        // reconfiguration shows one instruction of the bridge state, 0x3D, in front.
        EXPECT_EQ(lastInstructions(3),
            reconfig ? kExitWithReprogram : (std::vector<std::uint32_t> { 0x3D, 0x3A, 0x02 }));
        EXPECT_EQ(progress,
            (std::vector<std::pair<std::string, int>> {
                { "Erasing spi-flash for 20s minimum...", 0 }, { "Erasing spi-flash done", 100 } }));
    }
}

TEST_F(BridgeFlashTest, FourByteModeSwitchWritesBothStatusRegistersAfterAWriteEnable)
{
    emu::SpiFlashConfig cfg = emu::SpiFlashConfig::w25q256jv();
    // With both bits set at the start, the later check for 0x00 proves that the register was
    // really written.
    cfg.status1 = emu::spi_status::BP0 | emu::spi_status::BP1; // some protection to clear
    build(cfg, "256");
    const std::string on = dev.set4ByteModeEnable(true);
    EXPECT_EQ(on, "00000001") << "status register 2 after 31 01";
    EXPECT_TRUE(flash->fourByteMode());
    EXPECT_EQ(flash->status1(), 0x00) << "01 02 wrote status register 1; the write cleared the latch";
    EXPECT_EQ(flash->stats().statusWrites, 2u);
    // Each status register write has its own write enable before it and a status read after it,
    // since the flash drops the enable once a write is done. The mode command comes after both
    // writes.
    EXPECT_EQ(log->commands(),
        (Bytes { cmd::RELEASE_POWER_DOWN, cmd::WRITE_ENABLE, cmd::WRITE_STATUS1, cmd::READ_STATUS1,
            cmd::WRITE_ENABLE, cmd::WRITE_STATUS2, cmd::READ_STATUS1, cmd::ENTER_4BYTE_MODE,
            cmd::READ_STATUS1, cmd::READ_STATUS2, cmd::READ_STATUS1 }));
    // The whole transaction fits into the logged bytes, so this also shows that just one data byte
    // follows the command.
    EXPECT_EQ(log->of(cmd::WRITE_STATUS1), std::vector<Bytes> { (Bytes { cmd::WRITE_STATUS1, 0x02 }) });
    EXPECT_EQ(log->of(cmd::WRITE_STATUS2), std::vector<Bytes> { (Bytes { cmd::WRITE_STATUS2, 0x01 }) });
    EXPECT_EQ(lastInstructions(4), (std::vector<std::uint32_t> { 0x15, 0x3D, 0x3A, 0x02 })) << "no REPROGRAM";
    EXPECT_EQ(messageTexts(), std::vector<std::string> { "Flash current status: 0b00000001 <bscan>" });

    // Cleared so that the second call's message stands alone. Switching off leaves status register
    // 2 at 00000001; only the address mode of the flash changes, so the returned text is the same
    // for both calls.
    messages.clear();
    EXPECT_EQ(dev.set4ByteModeEnable(false), "00000001");
    EXPECT_FALSE(flash->fourByteMode());
    EXPECT_EQ(messageTexts(), std::vector<std::string> { "Flash current status: 0b00000001 <bscan>" });
    // The streamed note is evaluated only if the check fails, so the front of the list is not
    // taken when nothing was refused.
    EXPECT_EQ(flash->stats().refused, 0u) << flash->notes().front();
}

// ---- page frame ----

TEST_F(BridgeFlashTest, PageFrameIsTheClocksOfWriteEnablePageProgramAndWriteDisable)
{
    build(emu::SpiFlashConfig::w25q256jv(), "256");
    // 512 hex digits are 256 bytes of 0xAA, one full page.
    const std::string page(512, 'A');
    dev.bridgeEntry();
    mark();
    dev.pjtag_bscan_prog_spi_one_page(page, 0x1234);
    EXPECT_TRUE(since().empty()) << "only queued";
    // Marked again so that the one write counted below is the flush alone.
    mark();
    dev.flushSendBuffer();
    ASSERT_EQ(writes().size(), 1u);
    // The counts follow from one clock per bit and two per chip-select step: the write enable is 8
    // + 2 * 2 = 12, the page program 8 * (1 + 3 + 256) + 2 * 2 = 2084, and the write disable 8 + 2
    // = 10.
    std::size_t scans = 0;
    const std::string w = writes().front();
    for (std::size_t p = w.find("4B 02 01"); p != std::string::npos; p = w.find("4B 02 01", p + 1))
        ++scans;
    // 12 for the write enable with its chip-select steps, 2084 for the page program with its
    // two, 10 for the write disable with its closing one: two scans each.
    EXPECT_EQ(scans, 2u * 2106);
    // Page 0x1234 times 256 is address 0x123400. The log keeps six bytes, so the first two data
    // bytes are visible after it.
    EXPECT_EQ(log->of(cmd::PAGE_PROGRAM),
        std::vector<Bytes> { (Bytes { cmd::PAGE_PROGRAM, 0x12, 0x34, 0x00, 0xAA, 0xAA }) });

    // The frame holds no busy wait of its own, so virtual time is moved on to let the first page
    // finish before the next frame is sent.
    clock.advance(1s);
    log->transactions.clear();
    dev.bridgeEntry();
    // A page may be shorter than 256 bytes: two digits are one byte. The fourth argument widens
    // the address to 00 12 34 00. Only the bytes on the wire are checked here, as the flash was
    // not switched to four-byte mode.
    dev.pjtag_bscan_prog_spi_one_page("00", 0x1234, 4);
    dev.flushSendBuffer();
    EXPECT_EQ(log->of(cmd::PAGE_PROGRAM),
        std::vector<Bytes> { (Bytes { cmd::PAGE_PROGRAM, 0x00, 0x12, 0x34, 0x00, 0x00 }) });
}

TEST_F(BridgeFlashTest, BadPageFramesAreRefusedBeforeAnythingIsQueued)
{
    build();
    const std::string page(512, '0');
    EXPECT_THROW(dev.pjtag_bscan_prog_spi_one_page(page, 0, 2), vx::ValueError);
    EXPECT_THROW(dev.pjtag_bscan_prog_spi_one_page(page, -1), vx::ValueError);
    // 64 Mbit are 8 MiB, or 32768 pages of 256 bytes, so 32767 is the last valid page.
    EXPECT_THROW(dev.pjtag_bscan_prog_spi_one_page(page, 32768), vx::ValueError) << "beyond 64 Mbit";
    // 514 digits are 257 bytes, one more than a page holds. The next cases are an odd number of
    // digits, digits that are not hex, and no data at all.
    EXPECT_THROW(dev.pjtag_bscan_prog_spi_one_page(page + "00", 0), vx::ValueError);
    EXPECT_THROW(dev.pjtag_bscan_prog_spi_one_page("ABC", 0), vx::ValueError);
    EXPECT_THROW(dev.pjtag_bscan_prog_spi_one_page("XY", 0), vx::ValueError);
    EXPECT_THROW(dev.pjtag_bscan_prog_spi_one_page("", 0), vx::ValueError);
    // Without a flash record there is no size to check the page against, so even a valid page is
    // refused.
    dev.spi.reset();
    EXPECT_THROW(dev.pjtag_bscan_prog_spi_one_page(page, 0), vx::ValueError);
    EXPECT_TRUE(dev.sendDataByteBuffer.empty());
}

// ---- programming and verify ----

struct ProgramCase {
    const char *name;
    // A page number, not a byte address: 0x13 stands for address 0x001300.
    int start;
    int pages;
    bool verify;
    int before;
    int after;
    const char *startText;
    // The address of the last page, not of the byte after the image: 17 pages from 0x13 end with
    // page 0x23, shown as 0x002300.
    const char *endText;
    const char *lastText;
    std::vector<std::uint32_t> erased; ///< sector addresses, in order
};

// GoogleTest finds this by the argument's type and prints the case name instead of the raw bytes
// of the struct.
void PrintTo(const ProgramCase &c, std::ostream *os)
{
    *os << c.name;
}

class BridgeProgramming : public BridgeFlashTest, public ::testing::WithParamInterface<ProgramCase> { };

TEST_P(BridgeProgramming, ErasesEachSectorBeforeItsFirstPageAndReports)
{
    const ProgramCase &c = GetParam();
    build(emu::SpiFlashConfig {}, "64", c.before, c.after);
    // Programming NOR flash can only turn ones into zeros, so over a flash full of zeros the image
    // appears only where an erase came first.
    flash->fill(0x00);
    dev.spi_start_address = c.start;
    const Bytes img = image(static_cast<std::size_t>(c.pages) * 256, 3);
    dev.pjtag_bscan_prog_spi(writeBin("image.bin", img), c.verify);

    const std::size_t at = static_cast<std::size_t>(c.start) * 256;
    EXPECT_EQ(flashBytes(at, img.size()), img);
    // The flash outside the image keeps what it held, in the erased sectors too.
    const std::size_t end = at + img.size();
    EXPECT_EQ(flashBytes(0, at), Bytes(at, 0x00));
    EXPECT_EQ(flashBytes(end, 0x10000), Bytes(0x10000, 0x00));

    // Each erase comes right before the page program of its sector's first page, after the
    // pages of the sector outside the image went back.
    std::vector<Bytes> order;
    // Only erases and page programs are kept, cut to the command and three address bytes, so that
    // status reads and enables in between do not disturb the comparison.
    for (const Bytes &t : log->transactions)
        if (t.front() == cmd::SECTOR_ERASE || t.front() == cmd::PAGE_PROGRAM)
            order.push_back(Bytes(t.begin(), t.begin() + 4));
    // Builds the expected order page by page. For 17 pages from 0x13 (19 to 35): erase 0x1000, put
    // back pages 16 to 18, write 19 to 31, erase 0x2000, put back 36 to 47, write 32 to 35.
    std::vector<Bytes> expected;
    for (int i = 0; i < c.pages; ++i) {
        const int page = c.start + i;
        if (i == 0 || page % 16 == 0) {
            expected.push_back(at3(cmd::SECTOR_ERASE, static_cast<std::uint32_t>(page / 16 * 4096)));
            for (int kept = page / 16 * 16; kept < page / 16 * 16 + 16; ++kept)
                if (kept < c.start || kept >= c.start + c.pages)
                    expected.push_back(at3(cmd::PAGE_PROGRAM, static_cast<std::uint32_t>(kept) * 256));
        }
        expected.push_back(at3(cmd::PAGE_PROGRAM, static_cast<std::uint32_t>(page) * 256));
    }
    EXPECT_EQ(order, expected);
    std::vector<std::uint32_t> erased;
    // Sector addresses are multiples of 4096, so the lowest address byte is zero and is left out.
    for (const Bytes &t : log->of(cmd::SECTOR_ERASE))
        erased.push_back(static_cast<std::uint32_t>(t[1]) << 16 | static_cast<std::uint32_t>(t[2]) << 8);
    EXPECT_EQ(erased, c.erased);

    EXPECT_EQ(messageTexts(),
        (std::vector<std::string> { std::string("SPI start of address: ") + c.startText,
            std::string("SPI end of address: ") + c.endText, c.lastText }));
    // The percentages use integer division and stop short of 100: three pages report 0, 33 and 66.
    // The separate closing entry brings 100, and a verify begins with a 0 of its own before the 0
    // of its first page.
    std::vector<std::pair<std::string, int>> wanted { { "SPI Programming...", 0 } };
    for (int i = 0; i < c.pages; ++i)
        wanted.emplace_back("Programming...", i * 100 / c.pages);
    wanted.emplace_back("Programming", 100);
    if (c.verify) {
        wanted.emplace_back("Verifying", 0);
        for (int i = 0; i < c.pages; ++i)
            wanted.emplace_back("Verifying", i * 100 / c.pages);
        wanted.emplace_back("Verifying", 100);
    }
    EXPECT_EQ(progress, wanted);
    EXPECT_EQ(lastInstructions(3), kExitWithReprogram);
    EXPECT_EQ(fpga->spiBridge().contentionCount(), 0u);
    // The bytes read from the file stay with the device, which is what a later verify without a
    // file name compares against.
    EXPECT_TRUE(dev.writeDataBuffer && dev.writeDataBuffer->bytes() == img);
}

// The cases cross a sector boundary from a sector start, begin and end inside sectors, write a
// single page, and cross a boundary with other devices in the chain: pages 15 to 17 touch sectors
// 0 and 1.
INSTANTIATE_TEST_SUITE_P(Bridge, BridgeProgramming,
    ::testing::Values(ProgramCase { "SeventeenPagesWithVerify", 0, 17, true, 0, 0, "0x000000", "0x001000",
                          "SPI program and verify success!", { 0x0000, 0x1000 } },
        ProgramCase { "StartInsideSectorOne", 0x13, 17, false, 0, 0, "0x001300", "0x002300", "Finished.",
            { 0x1000, 0x2000 } },
        ProgramCase {
            "OnePageAtPage16", 0x10, 1, false, 0, 0, "0x001000", "0x001000", "Finished.", { 0x1000 } },
        ProgramCase { "DevicesAroundTheFpga", 0x0F, 3, true, 2, 1, "0x000F00", "0x001100",
            "SPI program and verify success!", { 0x0000, 0x1000 } }),
    [](const ::testing::TestParamInfo<ProgramCase> &i) { return i.param.name; });

TEST_F(BridgeFlashTest, BytesOutsideTheImageAreReadBeforeTheErase)
{
    build();
    const Bytes held = testsupport::patternBytes(4096, 8);
    flash->load(held);
    // Pages 5 and 6 hold the image, so the sector has kept pages on both sides and needs two
    // separate reads.
    dev.spi_start_address = 5;
    const Bytes img = image(2 * 256, 6);
    mark();
    dev.pjtag_bscan_prog_spi(writeBin("five.bin", img));
    // The protection check, one read command for pages 0-4 and one for pages 7-15, then the
    // erase; every bit read is one read scan.
    const std::vector<Bytes> &t = log->transactions;
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ(t[0].front(), cmd::READ_STATUS1);
    EXPECT_EQ(t[1].front(), cmd::READ_STATUS2);
    EXPECT_EQ(Bytes(t[2].begin(), t[2].begin() + 4), at3(cmd::READ_DATA, 0x000000));
    EXPECT_EQ(Bytes(t[3].begin(), t[3].begin() + 4), at3(cmd::READ_DATA, 0x000700));
    EXPECT_EQ(t[4].front(), cmd::WRITE_ENABLE);
    EXPECT_EQ(Bytes(t[5].begin(), t[5].begin() + 4), at3(cmd::SECTOR_ERASE, 0));
    // Pages 0-4 are 0x500 bytes and pages 7-15 are 0x900 bytes, at eight scans a byte. It is a
    // lower bound, because the busy waits use the same read scan.
    EXPECT_GE(writeCount(kReadScan), 8 * (16 + 0x500 + 0x900));
    Bytes want = held;
    std::copy(img.begin(), img.end(), want.begin() + 5 * 256);
    EXPECT_EQ(flashBytes(0, 4096), want) << "pages 0-4 and 7-15 as they were";
}

TEST_F(BridgeFlashTest, VerifyStopsReadingAtTheFirstPageThatDiffers)
{
    build();
    const Bytes img = image(3 * 256, 9);
    Bytes held = img;
    // One bit differs at offset 300, inside page 1, so a page before it matches and a page after
    // it remains unread.
    held[256 + 44] ^= 0x10;
    flash->load(held);
    const std::string file = writeBin("image.bin", img);
    mark();
    EXPECT_FALSE(dev.pjtag_bscan_verify(file));
    // One page is 256 * 8 = 2048 read scans. The command and address bits go out in other writes
    // and do not count.
    EXPECT_EQ(writeCount(kReadScan), 2 * 2048) << "pages 0 and 1 read whole, page 2 not at all";
    // The first entry opens the verify and the second is page 0. Page 1 would have reported 33,
    // but a page is reported only once it matches.
    EXPECT_EQ(
        progress, (std::vector<std::pair<std::string, int>> { { "Verifying", 0 }, { "Verifying", 0 } }));
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(flash->selected()) << "the read command stays open";
    EXPECT_EQ(Bytes(log->open().begin(), log->open().begin() + 4), at3(cmd::READ_DATA, 0));

    // Against the byte list kept from the file: the same flash, made right, matches.
    flash->load(img);
    progress.clear();
    EXPECT_TRUE(dev.pjtag_bscan_verify());
    EXPECT_EQ(progress.back(), std::make_pair(std::string("Verifying"), 100));
}

TEST_F(BridgeFlashTest, VerifyNeedsSomethingToCompareWith)
{
    build();
    mark();
    // No file was read before, so there is no kept byte list to fall back on.
    EXPECT_THROW(dev.pjtag_bscan_verify(), vx::ValueError);
    EXPECT_THROW(dev.pjtag_bscan_verify(path("missing.bin")), vx::Error);
    EXPECT_TRUE(since().empty());
}

// ---- stop requests ----

TEST_F(BridgeFlashTest, StopBeforeTheThirdPageEndsTheProgrammingThere)
{
    build();
    int pagesDone = 0;
    // The slot runs inside the signal's emission, so the request is already waiting when the
    // programming loop comes to its next page. The exact text keeps the opening "SPI
    // Programming..." from being counted.
    QObject::connect(&dev, &Base_JTAG_Mode::progressChanged, [&](const QString &text, int) {
        if (text == "Programming..." && ++pagesDone == 2)
            vx::QuitQueue().put(vx::STOP_REQUEST);
    });
    const Bytes img = image(17 * 256, 4);
    dev.pjtag_bscan_prog_spi(writeBin("image.bin", img), true);
    EXPECT_EQ(log->of(cmd::PAGE_PROGRAM).size(), 2u);
    EXPECT_EQ(flashBytes(0, 512), Bytes(img.begin(), img.begin() + 512));
    // The end address is announced only by a run that reaches its end, so the stopped run shows
    // the start address alone.
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { "SPI start of address: 0x000000", "Terminated" }));
    EXPECT_TRUE(hasError("Terminated"));
    EXPECT_EQ(fpga->instruction(), 0x3Du) << "no exit instructions";
}

TEST_F(BridgeFlashTest, StopInsideABusyWaitEndsTheCallerAtOnce)
{
    build();
    int erases = 0;
    log->onCommand = [&](std::uint8_t command) {
        // The second sector erase belongs to page 16, the first page of sector 1, so the request
        // comes up during the wait for that erase.
        if (command == cmd::SECTOR_ERASE && ++erases == 2)
            vx::QuitQueue().put(vx::STOP_REQUEST);
    };
    dev.pjtag_bscan_prog_spi(writeBin("image.bin", image(17 * 256, 5)), true);
    EXPECT_TRUE(dev.lastBusyWaitStopped());
    // The image fills all of sector 0, so these 16 programs are image pages only; nothing of
    // sector 1 was written after its erase.
    EXPECT_EQ(log->of(cmd::PAGE_PROGRAM).size(), 16u);
    // The status read of the stopped wait is still open and thus not listed, which leaves the
    // erase as the last closed transaction.
    EXPECT_EQ(log->commands().back(), cmd::SECTOR_ERASE);
    // Stops the test here if nothing is open, since taking the front of an empty list is
    // undefined.
    ASSERT_FALSE(log->open().empty());
    EXPECT_EQ(log->open().front(), cmd::READ_STATUS1) << "no write disable after the stopped wait";
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { "SPI start of address: 0x000000", "Terminated" }));
    EXPECT_EQ(fpga->instruction(), 0x3Du);

    // The chip erase ends at once too: no exit instructions, no last progress, no pause.
    log->onCommand = [&](std::uint8_t command) {
        if (command == cmd::CHIP_ERASE_ALT)
            vx::QuitQueue().put(vx::STOP_REQUEST);
    };
    messages.clear();
    progress.clear();
    const auto start = clock.now();
    dev.pjtag_bscan_bulk_erase();
    EXPECT_TRUE(dev.lastBusyWaitStopped());
    EXPECT_EQ(messageTexts(), std::vector<std::string> { "Terminated" });
    // Only the opening progress entry is there.
    EXPECT_EQ(progress.size(), 1u);
    EXPECT_EQ(fpga->instruction(), 0x3Du);
    // A finished erase would be followed by a pause of one second, so less than that shows that
    // neither the wait nor the pause ran on.
    EXPECT_LT(clock.now() - start, 1s);

    // A stop pending when a verify or an import starts.
    messages.clear();
    vx::QuitQueue().put(vx::STOP_REQUEST);
    EXPECT_FALSE(dev.pjtag_bscan_verify());
    EXPECT_TRUE(messages.empty()) << "a verify says nothing";
    vx::QuitQueue().put(vx::STOP_REQUEST);
    // The import prints the address length to standard output; the capture keeps it out of the
    // test log, and its text is dropped.
    testing::internal::CaptureStdout();
    const std::size_t programs = log->of(cmd::PAGE_PROGRAM).size();
    dev.pjtag_bscan_import(writeBin("raw.img", image(512, 6)));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(messageTexts(), std::vector<std::string> { "Terminated" });
    EXPECT_EQ(log->of(cmd::PAGE_PROGRAM).size(), programs);
}

// ---- address modes ----

struct ModeCase {
    const char *name;
    emu::SpiFlashConfig config;
    const char *mbit;
    bool switchFirst;
    // Start page, as in the programming cases.
    int start;
    // Width expected on the wire for page programs and reads alike; it follows the recorded size,
    // not the size of the emulated flash.
    std::size_t addressBytes;
};

void PrintTo(const ModeCase &c, std::ostream *os)
{
    *os << c.name;
}

// A large flash that accepts the change of address mode only after a write enable, so a driver
// that leaves the enable out would keep sending four bytes to a flash that expects three.
emu::SpiFlashConfig needingWriteEnable()
{
    emu::SpiFlashConfig c = emu::SpiFlashConfig::w25q256jv();
    c.addressModeNeedsWriteEnable = true;
    return c;
}

class BridgeAddressModes : public BridgeFlashTest, public ::testing::WithParamInterface<ModeCase> { };

TEST_P(BridgeAddressModes, ProgrammedAndVerifiedRightWhateverTheMode)
{
    const ModeCase &c = GetParam();
    build(c.config, c.mbit);
    if (c.switchFirst) {
        dev.set4ByteModeEnable(true);
        // Only a part above 16 MiB has the mode; a smaller one ignores the switch.
        ASSERT_EQ(flash->fourByteMode(), c.config.sizeBytes > emu::kThreeByteReach);
    }
    // Drops what the early switch left behind, so that the counts and messages below come from the
    // programming alone.
    log->transactions.clear();
    messages.clear();
    dev.spi_start_address = c.start;
    const Bytes img = image(3 * 256, 8);
    dev.pjtag_bscan_prog_spi(writeBin("image.bin", img), true);
    EXPECT_EQ(flashBytes(static_cast<std::size_t>(c.start) * 256, img.size()), img);
    EXPECT_EQ(messageTexts().back(), "SPI program and verify success!");
    EXPECT_FALSE(flash->fourByteMode()) << "left in the mode the FPGA boots with";
    auto addressed = [&](std::uint8_t command, std::uint32_t address) {
        return c.addressBytes == 4 ? at4(command, address) : at3(command, address);
    };
    // Cuts an entry to its command and address. At most five bytes are needed, which the log's six
    // cover.
    auto head = [&](const Bytes &t) {
        return Bytes(t.begin(), t.begin() + 1 + static_cast<std::ptrdiff_t>(c.addressBytes));
    };
    // Page 0x10000 gives 0x1000000, the first byte beyond 16 MiB, and page 0x1FFF0 gives
    // 0x1FFF000, the last sector of 32 MiB.
    const std::uint32_t address = static_cast<std::uint32_t>(c.start) * 256;
    const std::vector<Bytes> programs = log->of(cmd::PAGE_PROGRAM);
    // The other 13 pages of the sector are read but not written back here, unlike in the tests
    // that first fill the flash with zeros.
    ASSERT_EQ(programs.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(head(programs[i]), addressed(cmd::PAGE_PROGRAM, address + 256 * i));
    // The rest of the last sector is read before the erase, then the verify reads the image.
    const std::vector<Bytes> reads = log->of(cmd::READ_DATA);
    ASSERT_EQ(reads.size(), 2u);
    // The image starts on a sector boundary in each case, so the kept pages all lie behind its
    // third page and one read command covers them.
    EXPECT_EQ(head(reads[0]), addressed(cmd::READ_DATA, address + 3 * 256));
    EXPECT_EQ(head(reads[1]), addressed(cmd::READ_DATA, address));
}

// The last case records 128 Mbit for a 256 Mbit flash: page 0xFFF0 is address 0xFFF000, still
// within three bytes, so the mode must not be used although the flash has it.
INSTANTIATE_TEST_SUITE_P(Bridge, BridgeAddressModes,
    ::testing::Values(ModeCase { "SmallFlashIgnoresTheSwitch", emu::SpiFlashConfig {}, "64", true, 0x20, 3 },
        ModeCase {
            "LargeFlashBeyondSixteenMebibytes", emu::SpiFlashConfig::w25q256jv(), "256", false, 0x10000, 4 },
        ModeCase { "LargeFlashSwitchedBefore", emu::SpiFlashConfig::w25q256jv(), "256", true, 0x1FFF0, 4 },
        ModeCase { "LargeFlashWhoseSwitchNeedsWriteEnable", needingWriteEnable(), "256", false, 0x10000, 4 },
        ModeCase { "ExactlySixteenMebibytesTakesThreeBytes", emu::SpiFlashConfig::w25q256jv(), "128", false,
            0xFFF0, 3 }),
    [](const ::testing::TestParamInfo<ModeCase> &i) { return i.param.name; });

// ---- import ----

struct ImportCase {
    const char *name;
    emu::SpiFlashConfig config;
    const char *mbit;
    int start;
    std::size_t bytes;
    const char *printed;
    std::vector<std::string> messages;
    // Whole pages of the image only. Pages put back after an erase are added in the test itself.
    std::size_t programs;
    const char *error; ///< empty: none
};

void PrintTo(const ImportCase &c, std::ostream *os)
{
    *os << c.name;
}

class BridgeImport : public BridgeFlashTest, public ::testing::WithParamInterface<ImportCase> { };

TEST_P(BridgeImport, WritesTheRawImageFromTheStartPage)
{
    const ImportCase &c = GetParam();
    build(c.config, c.mbit);
    flash->fill(0x00);
    dev.spi_start_address = c.start;
    // The plain pattern, without the two forced FF bytes, because the import takes the file as it
    // is.
    const Bytes img = testsupport::patternBytes(c.bytes, 12);
    const std::string file = writeBin("raw.img", img);
    testing::internal::CaptureStdout();
    std::string error;
    // Caught by hand instead of with a throw check, so that the case ending in an error goes
    // through the same checks of flash, messages and queue.
    try {
        dev.pjtag_bscan_import(file);
    } catch (const vx::Error &e) {
        error = e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(messageTexts(), c.messages);
    // The image's whole pages, and the pages of its first and last sector outside it, which
    // went back after their erase.
    const std::size_t endPage = static_cast<std::size_t>(c.start) + c.programs;
    // Pages of the first sector before the image plus pages of the last sector after it. Two pages
    // from page 0 end at page 2, so 14 go back and 16 programs are seen in total.
    const std::size_t kept = static_cast<std::size_t>(c.start) % 16 + (endPage % 16 ? 16 - endPage % 16 : 0);
    EXPECT_EQ(log->of(cmd::PAGE_PROGRAM).size(), c.programs + kept);
    const std::size_t at = static_cast<std::size_t>(c.start) * 256;
    const std::size_t whole = c.programs * 256;
    EXPECT_EQ(flashBytes(at, whole), Bytes(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(whole)));
    EXPECT_EQ(flashBytes(at - at % 4096, at % 4096), Bytes(at % 4096, 0x00));
    // Shortened at the end of the flash: four pages from 0xFFF0 in 16 MiB leave just 0xC00 bytes
    // to check.
    const std::size_t after = std::min<std::size_t>(0x10000, flash->contents().size() - at - whole);
    EXPECT_EQ(flashBytes(at + whole, after), Bytes(after, 0x00)) << "nothing outside the image lost";
    EXPECT_FALSE(flash->fourByteMode());
    // Every page went out with its busy wait: nothing is left queued.
    EXPECT_TRUE(dev.sendDataByteBuffer.empty());
    // An import that ends in an error is not expected to have gone through the exit.
    if (error.empty()) {
        EXPECT_EQ(lastInstructions(3), kExitWithReprogram);
        EXPECT_EQ(progress.front(), std::make_pair(std::string("Programming..."), 0));
    }
}

// The reported address counts from the start of the file, so an import from page 0x10 still begins
// with 0x0. It comes once per 16 pages, and an exact multiple gives one more at the end of the
// file: 4096 bytes report 0x0 and 0x1000. 300 bytes write one page, and the remaining 44 raise the
// error.
INSTANTIATE_TEST_SUITE_P(Bridge, BridgeImport,
    ::testing::Values(ImportCase { "TwentyPagesFromPage16", emu::SpiFlashConfig {}, "64", 0x10, 20 * 256,
                          "addr_length: 3\n", { "Current address: 0x0", "Current address: 0x1000" }, 20, "" },
        ImportCase { "TwoPages", emu::SpiFlashConfig {}, "64", 0, 512, "addr_length: 3\n",
            { "Current address: 0x0" }, 2, "" },
        ImportCase { "SixteenPagesLookOnceMore", emu::SpiFlashConfig {}, "64", 0, 4096, "addr_length: 3\n",
            { "Current address: 0x0", "Current address: 0x1000" }, 16, "" },
        ImportCase { "ShortLastPage", emu::SpiFlashConfig {}, "64", 0, 300, "addr_length: 3\n",
            { "Current address: 0x0" }, 1, "len(this_data_bin) < 256" },
        ImportCase { "SixteenMebibytesTakeThreeBytes", sized(16 * kMiB), "128", 0xFFF0, 1024,
            "addr_length: 3\n", { "Current address: 0x0" }, 4, "" },
        ImportCase { "LargeFlashTakesFourBytes", emu::SpiFlashConfig::w25q256jv(), "256", 0x10000, 1024,
            "addr_length: 4\n", { "Current address: 0x0" }, 4, "" }),
    [](const ::testing::TestParamInfo<ImportCase> &i) { return i.param.name; });

// ---- bounds and ranges ----

TEST_F(BridgeFlashTest, AFlashThatStaysBusyEndsInAnErrorWithinTheBoundOfItsOperation)
{
    build();
    // Two seconds per Mbit would be only 128 s for this 64 Mbit flash, yet the bound is 150 s; at
    // 256 Mbit the product of 512 s decides.
    EXPECT_EQ(dev.bridgeChipEraseTimeout(), std::chrono::seconds(150));
    record("256");
    EXPECT_EQ(dev.bridgeChipEraseTimeout(), std::chrono::seconds(512)) << "2 s per Mbit";
    record("64");

    struct Case {
        const char *name;
        std::function<void()> run;
        vx::Clock::Duration bound;
        const char *text;
    };
    const std::string file = writeBin("image.bin", image(256, 1));
    const Case cases[] = {
        { "sector erase", [&] { dev.pjtag_bscan_sector_erase(3); }, 2s,
            "pjtag_bscan_sector_erase: the SPI flash is still busy after 2000 ms" },
        { "programming, at its erase", [&] { dev.pjtag_bscan_prog_spi(file); }, 2s,
            "pjtag_bscan_prog_spi: the SPI flash is still busy after 2000 ms" },
        { "chip erase", [&] { dev.pjtag_bscan_bulk_erase(); }, 150s,
            "pjtag_bscan_bulk_erase: the SPI flash is still busy after 150000 ms" },
        { "status write", [&] { dev.set4ByteModeEnable(true); }, 50ms,
            "set4ByteModeEnable: the SPI flash is still busy after 50 ms" },
    };
    flash->setStuckBusy(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = clock.now();
        // The error is caught here so that its text can be checked too: it names the method the
        // caller used, even when an inner erase is what ran out of time.
        try {
            c.run();
            ADD_FAILURE() << "no error";
        } catch (const SpiFlashTimeout &e) {
            // A search limited to position 0 that returns 0 means that the message begins with the
            // text; more may follow it.
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
        }
        EXPECT_GE(clock.now() - start, c.bound);
        // The margin leaves room for the last poll and the commands around the wait.
        EXPECT_LT(clock.now() - start, c.bound + 100ms);
    }

    // The page program's own bound: the flash sticks once the page is sent.
    flash->setStuckBusy(false);
    // The flash works normally through the erase and sticks from the first page program on, so the
    // 50 ms bound of the page applies and not the 2 s of the sector.
    log->onCommand = [&](std::uint8_t command) {
        if (command == cmd::PAGE_PROGRAM)
            flash->setStuckBusy(true);
    };
    try {
        dev.pjtag_bscan_prog_spi(file);
        ADD_FAILURE() << "no error";
    } catch (const SpiFlashTimeout &e) {
        EXPECT_NE(std::string(e.what()).find("pjtag_bscan_prog_spi: the SPI flash is still busy after 50 ms"),
            std::string::npos);
    }
}

TEST_F(BridgeFlashTest, RangesBeyondTheFlashOrTheAddressWidthAreRefusedBeforeAnythingIsSent)
{
    // The emulated flash is larger than the recorded 64 Mbit, so the flash itself could take these
    // addresses and the refusal has to come from the record.
    build(emu::SpiFlashConfig::w25q256jv(), "64");
    const std::string file = writeBin("image.bin", image(2 * 256, 2));
    const std::string raw = writeBin("raw.img", Bytes(2 * 256, 0x5A));
    struct Case {
        const char *name;
        // A null pointer means that the case runs without a flash record.
        const char *mbit;
        int start;
        std::function<void()> run;
    };
    // Each range is the first one too far: 2048 sectors of 4096 bytes are the full 8 MiB, 8192 are
    // 32 MiB, and two pages from page 32767 would need page 32768.
    const Case cases[] = {
        { "sector past 64 Mbit", "64", 0, [&] { dev.pjtag_bscan_sector_erase(2048); } },
        { "negative sector", "64", 0, [&] { dev.pjtag_bscan_sector_erase(-1); } },
        { "sector past three bytes", "65532", 0, [&] { dev.pjtag_bscan_sector_erase(1LL << 24); } },
        { "sector past 256 Mbit", "256", 0, [&] { dev.pjtag_bscan_sector_erase(8192); } },
        { "verify past the end", "64", 32767, [&] { dev.pjtag_bscan_verify(file); } },
        { "import past the end", "64", 32767, [&] { dev.pjtag_bscan_import(raw); } },
        { "bad size", "64M", 0, [&] { dev.pjtag_bscan_import(raw); } },
        { "no flash: busy wait", nullptr, 0, [&] { dev.pjtag_bscan_inBusy(); } },
        { "no flash: chip erase", nullptr, 0, [&] { dev.pjtag_bscan_bulk_erase(); } },
        { "no flash: 4-byte mode", nullptr, 0, [&] { dev.set4ByteModeEnable(true); } },
        { "no flash: programming", nullptr, 0, [&] { dev.pjtag_bscan_prog_spi(file); } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mbit)
            record(c.mbit);
        else
            dev.spi.reset();
        dev.spi_start_address = c.start;
        mark();
        // Captured for every case because the import may print before it throws.
        testing::internal::CaptureStdout();
        EXPECT_THROW(c.run(), vx::ValueError);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(since().empty());
    }

    // Programming reads its file after the TAP reset, then refuses before the bridge entry.
    record("64");
    dev.spi_start_address = 32767;
    mark();
    EXPECT_THROW(dev.pjtag_bscan_prog_spi(file), vx::ValueError);
    // The log has recorded since the chain was built, so this covers the refused cases above as
    // well.
    EXPECT_TRUE(log->transactions.empty());
    EXPECT_TRUE(std::none_of(board->chain().instructionLog().begin(), board->chain().instructionLog().end(),
        [](const emu::InstructionRecord &r) { return r.instruction == 0x15; }));
}

} // namespace
