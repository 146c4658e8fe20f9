// SPIFlash_Program against the emulated board: an FPGA with its pass-through part and an
// SPI NOR flash, on virtual time, with devices before and after the FPGA where a test says so.

#include "../support/prog_bench.h"

#include "base/errors.h"
#include "catalogue/devices.h"
#include "emulator/jtag/passthrough_part.h"
#include "emulator/jtag/spi_nor_flash.h"
#include "spiflash/spi_flash_program.h"
#include "support/bitstream_writer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>

using namespace progtest;
using namespace std::chrono_literals;

namespace {

// A VX1P-4B with no design running: its status reads 00019020 (POR, VLD, no error, bit 5).
const std::string kOtherId = vx::VX1P_4B_ID;
// The FPGA ID passed to a dev call selects the framing, so this ID goes with boards made by
// buildEarly() and kOtherId with those made by buildOther().
const std::string kEarlyId = vx::VX2H_55_ID;
// Passed to open() once for each device that build() adds with addBypass(8).
const std::string kBypass = "11111111";
// The same ID as jedecId in smallFlash(), in the text form that dev reports. The two must change
// together, or the ID checks of export and import fail.
const std::string kSmallId = "EF4011";
// This is 131072 bytes: 32 sectors of 4096 bytes or 512 pages of 256. The expected sector counts,
// page totals and last addresses in the tests follow from it.
constexpr std::uint32_t kSmallBytes = 128 * 1024;

const std::string kWrenOther = "4B 05 29 4B 00 00 13 06 06 4B 02 03";
// Against kWrenOther the command byte is doubled, 06 to 0C, and the count before it is one lower.
// kWrdiEarly does the same with 04 and 08.
const std::string kWrenEarly = "4B 05 29 4B 00 00 13 05 0C 4B 02 03";
const std::string kWrdiOther = "4B 05 29 4B 00 00 13 06 04 4B 02 03";
const std::string kWrdiEarly = "4B 05 29 4B 00 00 13 05 08 4B 02 03";

/// A 1 Mbit flash: 32 sectors, quick to export whole.
emu::SpiFlashConfig smallFlash()
{
    emu::SpiFlashConfig c;
    c.name = "W25X10";
    c.jedecId = 0xEF4011;
    c.sizeBytes = kSmallBytes;
    return c;
}

// The seed fixes the pattern, so tests can use different contents and still repeat exactly.
// Setting the two forced bytes here lets an image be compared directly with the flash after it has
// passed through the reader.
std::vector<std::uint8_t> image(std::size_t bytes, std::uint32_t seed)
{
    std::vector<std::uint8_t> img = testsupport::patternBytes(bytes, seed);
    // The .bin reader forces entries 20 and 21 to FF.
    if (img.size() > 21)
        img[20] = img[21] = 0xFF;
    return img;
}

/// Puts a stop request into the stop queue when the flash sees a chosen command byte.
class StopOnCommand : public emu::SpiBus {
public:
    // Keeps a reference to the flash, which must therefore outlive this object.
    StopOnCommand(emu::SpiBus &flash, std::uint8_t command)
        : m_flash(flash)
        , m_command(command)
    {
    }
    // Rebuilds the first byte of each transaction from the pins and then passes the pins on
    // unchanged. Later bytes are ignored, so an address or data byte equal to the command raises
    // no stop.
    void drive(bool chipSelect, bool clock, bool mosi) override
    {
        // A high chip select ends the transaction, and the next bit counted is the first of a new
        // command.
        if (chipSelect) {
            m_bits = 0;
        } else if (clock && !m_clock && m_bits < 8) {
            // Bits arrive most significant first and are taken on the rising clock edge. m_byte
            // needs no clearing between transactions, because eight shifts push the old bits out
            // of it.
            m_byte = static_cast<std::uint8_t>(m_byte << 1 | (mosi ? 1 : 0));
            // The request is queued before the eighth clock edge is handed to the flash below, so
            // it is already waiting when the flash takes the command.
            if (++m_bits == 8 && m_byte == m_command)
                vx::QuitQueue().put(vx::STOP_REQUEST);
        }
        // Stored while deselected too, so a clock that is already high at selection does not count
        // as an edge.
        m_clock = clock;
        m_flash.drive(chipSelect, clock, mosi);
    }
    bool miso() const override { return m_flash.miso(); }
    bool drivingMiso() const override { return m_flash.drivingMiso(); }

private:
    emu::SpiBus &m_flash;
    std::uint8_t m_command;
    bool m_clock = false;
    int m_bits = 0;
    std::uint8_t m_byte = 0;
};

// A test builds a chain, which also opens dev, then sets a record or calls passThrough() where the
// operation needs it. Expectations compare three views: the bytes written to the cable, the
// messages and progress gathered by the bench, and the state of the flash model.
class PassThroughTest : public ProgBench<SPIFlash_Program> {
protected:
    /// Chain: @p before bypass devices, the FPGA with its pass-through, @p after bypass devices.
    void build(const emu::FpgaConfig &config, emu::SpiFlashConfig flashConfig = smallFlash(), int before = 0,
        int after = 0)
    {
        // The order of these calls is the order of the chain, and the two lists given to open()
        // must have the same lengths as the loops around the FPGA.
        for (int i = 0; i < before; ++i)
            board->addBypass(8);
        fpga = &board->addFpga(config);
        part = &fpga->addPart(std::make_unique<emu::SpiPassThroughPart>(*fpga));
        flash = &board->attachFlash(*fpga, std::move(flashConfig));
        for (int i = 0; i < after; ++i)
            board->addBypass(8);
        open(std::vector<std::string>(static_cast<std::size_t>(before), kBypass),
            std::vector<std::string>(static_cast<std::size_t>(after), kBypass));
    }
    void buildOther(int before = 0, int after = 0)
    {
        build(emu::FpgaConfig::forIdcode(kOtherId), smallFlash(), before, after);
    }
    void buildEarly(int before = 0, int after = 0)
    {
        build(emu::FpgaConfig::vx2h55(), smallFlash(), before, after);
    }

    /// The flash record the operations check against.
    void record(const std::string &idcode = kSmallId, const std::string &size = "1")
    {
        // Each call installs a new record, so a test can change the ID or size halfway through.
        // The size is text in Mbit: "1" stands for the 128 KiB of smallFlash().
        auto r = std::make_shared<vx::ExFlash>();
        r->vendor = "Winbond";
        r->idcode = idcode;
        r->size = size;
        dev.spi = r;
    }
    /// TAP reset and instruction 16, as the small operations expect.
    void passThrough()
    {
        dev.jtag_reset();
        dev.writeInst("16");
        // Placed last, so the reset and the instruction do not show up in writes().
        mark();
    }

    std::string path(const char *name) const { return QDir(dir.path()).filePath(name).toStdString(); }
    std::string writeBin(const char *name, const std::vector<std::uint8_t> &bytes) const
    {
        testsupport::writeFile(QString::fromStdString(path(name)),
            QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size())));
        return path(name);
    }
    static std::vector<std::uint8_t> readFile(const std::string &p)
    {
        QFile f(QString::fromStdString(p));
        // A file that cannot be opened gives an empty vector, the same as an empty file.
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray all = f.readAll();
        return std::vector<std::uint8_t>(all.begin(), all.end());
    }
    // Copies from the model without any cable traffic, so it adds nothing to writes() or to the
    // flash statistics. The range is not checked.
    std::vector<std::uint8_t> flashBytes(std::size_t from, std::size_t count) const
    {
        const auto &c = flash->contents();
        return std::vector<std::uint8_t>(c.begin() + static_cast<std::ptrdiff_t>(from),
            c.begin() + static_cast<std::ptrdiff_t>(from + count));
    }
    // Looks for the exact pair anywhere in the list. Tests that care about order compare the whole
    // progress list instead.
    bool progressed(const std::string &text, int value) const
    {
        return std::find(progress.begin(), progress.end(), std::make_pair(text, value)) != progress.end();
    }
    /// Writes since mark() whose bytes are exactly @p bytes.
    long writeCount(const std::string &bytes) const
    {
        const std::vector<std::string> w = writes();
        return static_cast<long>(std::count(w.begin(), w.end(), bytes));
    }
    /// Writes since mark() that hold @p bytes somewhere.
    long writesHolding(const std::string &bytes) const
    {
        const std::vector<std::string> w = writes();
        return static_cast<long>(std::count_if(
            w.begin(), w.end(), [&](const std::string &s) { return s.find(bytes) != std::string::npos; }));
    }
    // Searches the whole log of the current board, not just the part since mark(). Records made by
    // a reset are skipped, as no one shifted those instructions in.
    bool instructionLoaded(std::uint32_t inst) const
    {
        for (const emu::InstructionRecord &r : board->chain().instructionLog())
            if (!r.fromReset && r.instruction == inst)
                return true;
        return false;
    }

    QTemporaryDir dir;
    // These point into the current board, so a test that replaces board must build again before
    // using them.
    emu::FpgaDevice *fpga = nullptr;
    emu::SpiPassThroughPart *part = nullptr;
    emu::SpiNorFlash *flash = nullptr;
};

// ---- frames through the class: bytes and writes ----

struct FramingCase {
    const char *name;
    bool early;
    std::string wren;
    std::string wrdi;
    std::string rdsr;
    std::string rdsr2;
    // The erase of sector 1, which is address 0x001000; the bytes 00 10 and a final 00 can be seen
    // in the frame.
    std::string se1;
    // Write enable and chip erase joined in one string, because the test expects them in a single
    // write.
    std::string wrenCe;
};

// Runs one test body over both framings. SetUp ends with passThrough(), so the first writes() in
// the body holds nothing but the call under test.
class PassThroughFramings : public PassThroughTest, public ::testing::WithParamInterface<FramingCase> {
protected:
    void SetUp() override
    {
        if (GetParam().early)
            buildEarly();
        else
            buildOther();
        passThrough();
    }
    std::string id() const { return GetParam().early ? kEarlyId : kOtherId; }
};

TEST_P(PassThroughFramings, OneWritePerFrameAndTheStatusPoll)
{
    const FramingCase &c = GetParam();
    dev.setWriteEnable(id());
    EXPECT_EQ(writes(), std::vector<std::string> { c.wren });
    EXPECT_TRUE(flash->writeEnabled());

    mark();
    EXPECT_FALSE(dev.spi_isBusy(id()));
    EXPECT_EQ(writes(), (std::vector<std::string> { c.rdsr, "87", "4B 02 03" }));
    EXPECT_EQ(reads(), std::vector<std::size_t> { 2 });

    mark();
    dev.setWriteDisable(id());
    EXPECT_EQ(writes(), std::vector<std::string> { c.wrdi });
    EXPECT_FALSE(flash->writeEnabled());

    flash->fill(0x00);
    mark();
    dev.sectorErase(id(), 1);
    const std::vector<std::string> w = writes();
    ASSERT_GE(w.size(), 12u);
    // Status registers 1 and 2 first: the sector must not be protected.
    EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 6),
        (std::vector<std::string> { c.rdsr, "87", "4B 02 03", c.rdsr2, "87", "4B 02 03" }));
    EXPECT_EQ(w[6], c.wren);
    EXPECT_EQ(w[7], c.se1);
    EXPECT_EQ(w[8], c.rdsr);
    EXPECT_EQ(w.back(), c.wrdi);
    EXPECT_EQ(flashBytes(0x0FFF, 3), (std::vector<std::uint8_t> { 0x00, 0xFF, 0xFF }));
    EXPECT_EQ(flashBytes(0x2000, 1), std::vector<std::uint8_t> { 0x00 });

    mark();
    dev.chipErease(id());
    EXPECT_EQ(writeCount(c.wrenCe), 1);
    EXPECT_EQ(flash->stats().chipErases, 1u);
    EXPECT_FALSE(flash->writeEnabled());
    EXPECT_TRUE(progressed("Erasing spi-flash for 20-50s maximal...", 5));
    EXPECT_TRUE(fpga->notes().empty());
}

INSTANTIATE_TEST_SUITE_P(SpiFlash, PassThroughFramings,
    ::testing::Values(FramingCase { "other", false, kWrenOther, kWrdiOther,
                          "4B 05 29 4B 00 00 13 07 05 20 01 00", "4B 05 29 4B 00 00 13 07 35 20 01 00",
                          "4B 05 29 4B 00 00 13 06 20 13 00 00 11 01 00 00 10 13 06 00 4B 02 03",
                          kWrenOther + " 4B 05 29 4B 00 00 13 06 C7 4B 02 83" },
        FramingCase { "early_bit", true, kWrenEarly, kWrdiEarly, "4B 05 29 4B 00 00 13 06 0A 20 01 00",
            "4B 05 29 4B 00 00 13 06 6A 20 01 00",
            "4B 05 29 4B 00 00 13 05 40 13 00 00 11 01 00 00 10 13 06 00 4B 02 03",
            kWrenEarly + " 4B 05 29 4B 00 80 13 05 8E 4B 02 83" }),
    [](const ::testing::TestParamInfo<FramingCase> &i) { return std::string(i.param.name); });

// ---- flash ID and detection ----

struct IdCase {
    const char *name;
    bool early;
    // The number of devices after the FPGA. A bypassed device delays the data by one bit, so each
    // one adds a group 13 00 00 before the read.
    int suffix;
    const char *rdid;
};

class PassThroughIds : public PassThroughTest, public ::testing::WithParamInterface<IdCase> { };

TEST_P(PassThroughIds, ReadIdThroughSuffixDevicesOnBothFramings)
{
    const IdCase &c = GetParam();
    if (c.early)
        buildEarly(0, c.suffix);
    else
        buildOther(0, c.suffix);
    // Makes the SRAM non-blank first; otherwise the blank() check below would pass without any
    // clearing.
    fpga->sram().setRow(0, std::vector<std::uint8_t>(static_cast<std::size_t>(fpga->config().rowLength), 1));
    EXPECT_EQ(dev.readSPI_ID(c.early ? kEarlyId : kOtherId), kSmallId);
    EXPECT_EQ(writeCount(c.rdid), 1);
    EXPECT_TRUE(fpga->sram().blank()) << "the SRAM was cleared first";
    EXPECT_TRUE(flash->selected()) << "the ID read stays in Shift-DR";
}

// The early rows show the top bit again: 9F becomes 3E with 80 in front of it. The padding groups
// are the same in both framings.
INSTANTIATE_TEST_SUITE_P(SpiFlash, PassThroughIds,
    ::testing::Values(IdCase { "other", false, 0, "4B 04 15 4B 00 00 13 07 9F 20 03 00" },
        IdCase { "other_2_after", false, 2, "4B 04 15 4B 00 00 13 07 9F 13 00 00 13 00 00 20 03 00" },
        IdCase { "early_bit", true, 0, "4B 04 15 4B 00 80 13 06 3E 20 03 00" },
        IdCase { "early_bit_2_after", true, 2, "4B 04 15 4B 00 80 13 06 3E 13 00 00 13 00 00 20 03 00" }),
    [](const ::testing::TestParamInfo<IdCase> &i) { return std::string(i.param.name); });

// The reply delay outlasts the wait of this read, and the result is an ID of zeros, not an
// exception.
TEST_F(PassThroughTest, ReadIdGivesZerosWhenNothingComesBackInTime)
{
    buildOther();
    board->setReplyDelay(200ms);
    EXPECT_EQ(dev.readSPI_ID(kOtherId), "000000");
}

struct DetectCase {
    const char *name;
    bool earlyDevice;
    // The caller's guess at the FPGA, which may differ from the device on the board.
    std::string fpgaArg;
    // Runs after the chain is built and before detection. It may be left empty, in which case the
    // flash keeps its defaults.
    std::function<void(emu::SpiNorFlash &, emu::Board &)> setup;
    SPIFlash_Program::DetectedFlash expected;
};

TEST_F(PassThroughTest, DetectFlashTruthTable)
{
    // The first read uses the framing of kOtherId and the second that of the argument. A guess of
    // kOtherId therefore finds the flash twice, and changing the ID at read 2 shows which result
    // is kept. The ID cases place the lower limit: 00FFFF is accepted, while 00FFFE, 000000 and
    // FFFFFF are not.
    const DetectCase cases[] = {
        { "early device: the other framing misses, its own finds", true, kEarlyId, {},
            { true, kEarlyId, kSmallId } },
        { "other device, wrong guess: the first read finds", false, kEarlyId, {},
            { true, kOtherId, kSmallId } },
        { "both find: the second wins", false, kOtherId,
            [](emu::SpiNorFlash &f, emu::Board &) { f.changeJedecIdAt(2, 0xC84011); },
            { true, kOtherId, "C84011" } },
        { "00FFFF is plausible", false, kOtherId,
            [](emu::SpiNorFlash &f, emu::Board &) { f.setJedecId(0x00FFFF); }, { true, kOtherId, "00FFFF" } },
        { "00FFFE is not", false, kOtherId, [](emu::SpiNorFlash &f, emu::Board &) { f.setJedecId(0x00FFFE); },
            { false, std::nullopt, std::nullopt } },
        { "a silent flash reads FFFFFF", false, kOtherId,
            [](emu::SpiNorFlash &f, emu::Board &) { f.setPresent(false); },
            { false, std::nullopt, std::nullopt } },
        { "no answer reads 000000", false, kOtherId,
            [](emu::SpiNorFlash &, emu::Board &b) { b.setReplyDelay(200ms); },
            { false, std::nullopt, std::nullopt } },
    };
    for (const DetectCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new board for each case, so that faults, changed IDs and the transaction count do not
        // carry over.
        board = std::make_shared<emu::Board>(clock);
        if (c.earlyDevice)
            buildEarly();
        else
            buildOther();
        if (c.setup)
            c.setup(*flash, *board);
        EXPECT_EQ(dev.detectFlash(c.fpgaArg, "ignored", "Generic"), c.expected);
        EXPECT_EQ(part->transactions(), 2u) << "both reads are always made";
        dev.closeDevice();
    }
}

// ---- programming, export, import ----

class PassThroughRoundTrip : public PassThroughTest, public ::testing::WithParamInterface<bool> { };

// Makes a full circle: program part of the flash, export all of it, erase, import the export, and
// export again. The first export is checked against the model, so the second can be checked
// against the first.
TEST_P(PassThroughRoundTrip, ProgramVerifyExportEraseImportExport)
{
    const bool early = GetParam();
    if (early)
        buildEarly();
    else
        buildOther();
    const std::string id = early ? kEarlyId : kOtherId;
    record();
    // 160 pages are 40960 bytes, exactly ten sectors.
    const std::vector<std::uint8_t> img = image(160 * 256, 7);
    const std::string bin = writeBin("image.bin", img);
    // The start address counts pages: 0x10 * 256 = 0x1000. The last page is 0x10 + 159 = 0xAF,
    // which gives the end address 0x00AF00.
    dev.spi_start_address = 0x10;

    dev.spi_program(bin, id, true);
    EXPECT_EQ(messageTexts(),
        (std::vector<std::string> { "SPI start of address: 0x001000", "SPI end of address: 0x00AF00",
            "SPI program and verify success!", "Finished." }));
    EXPECT_EQ(flashBytes(0x1000, img.size()), img);
    EXPECT_EQ(flash->stats().sectorErases, 10u) << "sectors 1 to 10, each before its first page";
    EXPECT_EQ(flash->stats().chipErases, 0u);
    EXPECT_TRUE(instructionLoaded(0x3C)) << "the FPGA reloads its configuration";
    EXPECT_EQ(progress.front(), std::make_pair(std::string("Reading BitStream File..."), 0));

    const std::string first = path("first.img");
    dev.spi_export(id, first);
    EXPECT_EQ(readFile(first), flash->contents());
    // The export is written under the .part name, which must be gone once the image is complete.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(first + ".part")));
    EXPECT_EQ(progress.back(), std::make_pair(std::string("Exported Done..."), 100));
    // The last sector has index 31, and 31 * 100 / 32 is 96 in whole numbers. The step to 100
    // comes with the final message.
    EXPECT_TRUE(progressed("Exporting...", 96)) << "the last of 32 sectors";

    // Without this erase the import could pass on data that was already there.
    dev.chipErease(id);
    EXPECT_TRUE(std::all_of(
        flash->contents().begin(), flash->contents().end(), [](std::uint8_t b) { return b == 0xFF; }));

    messages.clear();
    // The exported image covers the whole flash, so it must go in from page 0; the 0x10 used
    // before would push its end beyond the last page.
    dev.spi_start_address = 0;
    dev.spi_import(first, id, true);
    EXPECT_EQ(flash->contents(), readFile(first));
    EXPECT_EQ(messageCount("SPI program and verify success!"), 1);
    EXPECT_EQ(messageCount("Finished."), 1);
    EXPECT_EQ(messageCount("total pages: 512"), 1);

    const std::string second = path("second.img");
    dev.spi_export(id, second);
    EXPECT_EQ(readFile(second), readFile(first));
    EXPECT_TRUE(fpga->notes().empty());
}

INSTANTIATE_TEST_SUITE_P(SpiFlash, PassThroughRoundTrip, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool> &i) { return std::string(i.param ? "early_bit" : "other"); });

TEST_F(PassThroughTest, BytesOutsideTheImageAreReadBeforeTheErase)
{
    buildOther();
    record();
    mark();
    dev.jtag_reset();
    dev.writeInst("16");
    const std::vector<std::string> resetAndInstruction = writes();
    flash->load(testsupport::patternBytes(4096, 8));
    const std::vector<std::uint8_t> img = image(2 * 256, 6);
    dev.spi_start_address = 5;
    mark();
    dev.spi_program(writeBin("five.bin", img), kOtherId);
    EXPECT_EQ(messageCount("Finished."), 1);

    const std::vector<std::string> w = writes();
    const std::string read0 = "4B 04 15 4B 00 00 11 03 00 03 00 00 00 13 00 00";
    const auto at = std::find(w.begin(), w.end(), read0);
    ASSERT_NE(at, w.end());
    // The protection check, then pages 0-4 in one READ, the reset that ends it, pages 7-15.
    std::vector<std::string> expected = { "4B 05 29 4B 00 00 13 07 05 20 01 00", "87", "4B 02 03",
        "4B 05 29 4B 00 00 13 07 35 20 01 00", "87", "4B 02 03", read0 };
    for (int i = 0; i < 5; ++i)
        expected.push_back("20 FF 00");
    expected.insert(expected.end(), resetAndInstruction.begin(), resetAndInstruction.end());
    expected.push_back("4B 04 15 4B 00 00 11 03 00 03 00 07 00 13 00 00");
    for (int i = 0; i < 9; ++i)
        expected.push_back("20 FF 00");
    expected.insert(expected.end(), resetAndInstruction.begin(), resetAndInstruction.end());
    expected.push_back(kWrenOther);
    ASSERT_GE(at - w.begin(), 6);
    ASSERT_GE(w.end() - at, static_cast<std::ptrdiff_t>(expected.size()) - 6);
    EXPECT_EQ(
        std::vector<std::string>(at - 6, at - 6 + static_cast<std::ptrdiff_t>(expected.size())), expected);

    std::vector<std::uint8_t> want = testsupport::patternBytes(4096, 8);
    std::copy(img.begin(), img.end(), want.begin() + 5 * 256);
    EXPECT_EQ(flashBytes(0, 4096), want) << "pages 0-4 and 7-15 as they were";
}

TEST_F(PassThroughTest, VerifyFindsTheDifferingPage)
{
    buildOther();
    const std::vector<std::uint8_t> img = image(10 * 256, 3);
    flash->load(img);
    const std::string bin = writeBin("ten.bin", img);
    EXPECT_TRUE(dev.spi_verify(kOtherId, bin));
    EXPECT_EQ(progress.back(), std::make_pair(std::string("Verifying..."), 100));

    progress.clear();
    // Flips the lowest bit of the last byte of page 3 when it is read, so a comparison that
    // stopped short of the page end would miss it.
    flash->flipOnRead(3 * 256 + 255, 0x01);
    // No file is given here: the image from the call above is used again.
    EXPECT_FALSE(dev.spi_verify(kOtherId));
    // The first 0 opens the run. Pages 0, 1 and 2 of ten then give 0, 10 and 20, and page 3 fails
    // before it can report 30.
    EXPECT_EQ(progress,
        (std::vector<std::pair<std::string, int>> {
            { "Verifying...", 0 }, { "Verifying...", 0 }, { "Verifying...", 10 }, { "Verifying...", 20 } }));
    EXPECT_TRUE(messages.empty()) << "the verify reports nothing itself";
}

TEST_F(PassThroughTest, AChangingFlashIdIsAnError)
{
    buildOther();
    record();
    const std::string target = path("export.img");
    testsupport::writeFile(QString::fromStdString(target), "an older image");
    // The export reads the ID once per sector, so the third read belongs to sector 2 at 0x2000.
    // The two sectors before it make the 8192 bytes of the .part file.
    flash->changeJedecIdAt(3, 0xC84011);
    dev.spi_export(kOtherId, target);
    EXPECT_TRUE(hasError("SPI flash ID C84011 differs from EF4011 at sector address 0x2000: export stopped; "
                         "the 2 sectors read before are in "
        + target + ".part"));
    EXPECT_FALSE(progressed("Exported Done...", 100));
    EXPECT_EQ(readFile(target + ".part").size(), 8192u);
    EXPECT_EQ(readFile(target),
        (std::vector<std::uint8_t> { 'a', 'n', ' ', 'o', 'l', 'd', 'e', 'r', ' ', 'i', 'm', 'a', 'g', 'e' }))
        << "an existing image is only replaced by a complete one";
    // The status message comes before the ID check, which is why the sector with the wrong ID has
    // one too.
    EXPECT_EQ(messageCount("Current 0xEF4011 Status: 0x00019020, Sector address: 0x1000"), 1);
    EXPECT_EQ(messageCount("Current 0xC84011 Status: 0x00019020, Sector address: 0x2000"), 1);

    // The import stops at the sector check that sees the new ID.
    messages.clear();
    flash->clearFaults();
    flash->setJedecId(0xEF4011);
    // idReads keeps counting from the export, so the new change is placed relative to it. The
    // third read of the import is again sector 2: two sectors of 16 pages are the 32 pages in the
    // message.
    flash->changeJedecIdAt(flash->stats().idReads + 3, 0xC84011);
    const std::string bin = writeBin("big.bin", image(64 * 256, 5));
    dev.spi_import(bin, kOtherId, true);
    EXPECT_TRUE(hasError(
        "SPI flash ID C84011 differs from EF4011 at image offset 0x2000: import stopped after 32 pages"));
    EXPECT_EQ(messageCount("Finished."), 0);
    // The buffer holds what was taken up to the stop, not the 64 pages of the file.
    EXPECT_EQ(dev.writeDataBuffer->size(), 32 * 256);
}

TEST_F(PassThroughTest, ASilentFlashEndsTheExportBeforeAnyFile)
{
    buildOther();
    record();
    // An absent flash reads as FFFFFF. The check at sector 0 already fails, so not even a .part
    // file is made.
    flash->setPresent(false);
    const std::string target = path("silent.img");
    dev.spi_export(kOtherId, target);
    EXPECT_TRUE(hasError("SPI flash ID FFFFFF differs from EF4011 at sector address 0x0: export stopped"));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(target)));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(target + ".part")));
}

TEST_F(PassThroughTest, ExportShowsTheFpgaStatusForEverySector)
{
    buildEarly();
    record();
    // Replaces the usual status with a single flag, so the messages must show a value read from
    // this FPGA.
    fpga->setStatus(emu::fpga_status::POR);
    dev.spi_export(kEarlyId, path("status.img"));
    EXPECT_EQ(messageCount("Current 0xEF4011 Status: 0x00010000, Sector address: 0x0"), 1);
    // The last of 32 sectors starts at 31 * 4096 = 0x1F000. The message prints it in lower case
    // and without padding.
    EXPECT_EQ(messageCount("Current 0xEF4011 Status: 0x00010000, Sector address: 0x1f000"), 1);
    int sectorMessages = 0;
    for (const auto &m : messages)
        sectorMessages += m.first.msg.find("Status: 0x00010000") != std::string::npos ? 1 : 0;
    EXPECT_EQ(sectorMessages, 32);
}

TEST_F(PassThroughTest, ImportOfAShortImageFillsItsLastPage)
{
    buildOther();
    record();
    // 300 bytes fill one page and 44 bytes of a second; the other 212 bytes are expected as FF.
    const std::vector<std::uint8_t> img = image(300, 11);
    dev.spi_import(writeBin("short.img", img), kOtherId);
    // The page total and the end address describe the whole flash: 512 pages, the last at
    // 0x01FF00. Just two pages are programmed, as the statistics below show.
    EXPECT_EQ(messageTexts(),
        (std::vector<std::string> { "SPI start of address: 0x000000", "total pages: 512",
            "0xEF4011 Status: 0x00019020, Sector address: 0x0", "SPI end of address: 0x01FF00",
            "Finished." }));
    EXPECT_EQ(dev.writeDataBuffer->size(), 512);
    std::vector<std::uint8_t> expected = img;
    expected.resize(512, 0xFF);
    EXPECT_EQ(flashBytes(0, 512), expected);
    EXPECT_EQ(flash->stats().pagePrograms, 2u);
    EXPECT_EQ(flash->stats().sectorErases, 1u) << "the import erases each sector before its first page";
    // Progress is also measured against 512 pages, so page 1 still rounds down to 0. The jump to
    // 100 marks the end of the import.
    EXPECT_EQ(progress,
        (std::vector<std::pair<std::string, int>> { { "Programming", 0 }, { "Programming...", 0 },
            { "Programming...", 0 }, { "Programming...", 100 } }));
}

TEST_F(PassThroughTest, AStatusThatNeverReadsZeroStillEndsTheWait)
{
    emu::SpiFlashConfig cfg = smallFlash();
    // This bit stays set in the status, so a wait for a status of zero would run to its timeout.
    // The wait has to look at the busy state alone.
    cfg.status1 = emu::spi_status::TB;
    build(emu::FpgaConfig::forIdcode(kOtherId), cfg);
    const std::vector<std::uint8_t> img = image(2 * 256, 2);
    dev.spi_program(writeBin("two.bin", img), kOtherId, true);
    EXPECT_EQ(messageCount("SPI program and verify success!"), 1);
    EXPECT_EQ(flashBytes(0, img.size()), img);
}

// ---- stop requests ----

TEST_F(PassThroughTest, StopRequestPendingAtTheCall)
{
    buildOther();
    const std::string bin = writeBin("stop.bin", image(4 * 256, 1));
    // The request is queued before the call. Programming still reads the file and announces its
    // start address, then stops without a single flash transaction.
    vx::QuitQueue().put(vx::STOP_REQUEST);
    dev.spi_program(bin, kOtherId);
    EXPECT_EQ(messageTexts(), (std::vector<std::string> { "SPI start of address: 0x000000", "Terminated" }));
    EXPECT_TRUE(hasError("Terminated"));
    EXPECT_EQ(progress,
        (std::vector<std::pair<std::string, int>> {
            { "Reading BitStream File...", 0 }, { "Programming", 0 } }));
    EXPECT_EQ(flash->stats().transactions, 0u) << "nothing reached the flash";

    messages.clear();
    record();
    vx::QuitQueue().put(vx::STOP_REQUEST);
    mark();
    dev.spi_export(kOtherId, path("never.img"));
    EXPECT_EQ(messageTexts(), std::vector<std::string> { "Terminated" });
    // The export looks at the queue before it sends anything.
    EXPECT_TRUE(writes().empty());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path("never.img"))));

    messages.clear();
    // The import notices the stop later than the other two: it has already read the ID and status
    // of sector 0, but programs no page.
    vx::QuitQueue().put(vx::STOP_REQUEST);
    dev.spi_import(bin, kOtherId);
    EXPECT_EQ(messageTexts(),
        (std::vector<std::string> { "SPI start of address: 0x000000", "total pages: 512",
            "0xEF4011 Status: 0x00019020, Sector address: 0x0", "Terminated" }));
    EXPECT_EQ(flash->stats().pagePrograms, 0u);
}

TEST_F(PassThroughTest, StopDuringASectorEraseEndsTheProgramming)
{
    fpga = &board->addFpga(emu::FpgaConfig::forIdcode(kOtherId));
    part = &fpga->addPart(std::make_unique<emu::SpiPassThroughPart>(*fpga));
    emu::SpiNorFlash model(clock, smallFlash());
    StopOnCommand bus(model, emu::spi_cmd::SECTOR_ERASE);
    fpga->attachSpiFlash(&bus);
    flash = &model;
    open();
    const std::string bin = writeBin("stop.bin", image(4 * 256, 1));
    dev.spi_program(bin, kOtherId);
    EXPECT_EQ(messageCount("Terminated"), 1);
    EXPECT_EQ(messageCount("Finished."), 0);
    EXPECT_EQ(model.stats().sectorErases, 1u);
    EXPECT_EQ(model.stats().pagePrograms, 0u) << "no page after the stop";
    EXPECT_NE(writes().back(), kWrdiOther) << "no write disable after a stopped wait";
    EXPECT_EQ(model.stats().statusReads, 1u)
        << "the stop is asked before the first status poll; the one read is the protection check's";
}

// ---- bounded waits ----

TEST_F(PassThroughTest, AFlashThatStaysBusyEndsAtTheBoundOfItsOperation)
{
    buildOther();
    record();
    passThrough();
    // Set after the chain is ready, so the first wait to meet the stuck flash is the one in
    // sectorErase.
    flash->setStuckBusy();
    auto start = clock.now();
    try {
        dev.sectorErase(kOtherId, 0);
        FAIL() << "no error";
    } catch (const SpiFlashTimeout &e) {
        EXPECT_NE(std::string(e.what()).find("sectorErase: the SPI flash is still busy after 2000 ms"),
            std::string::npos)
            << e.what();
    }
    EXPECT_GE(clock.now() - start, SPIFlash_Program::kDefaultSectorTimeout);
    // The upper bound shows that the wait ends soon after its deadline; the allowance covers the
    // last poll and the transfers.
    EXPECT_LT(clock.now() - start, SPIFlash_Program::kDefaultSectorTimeout + 100ms);

    // A longer pause between polls keeps the trace of 150 s of polling small.
    dev.setBusyPollInterval(50ms);
    start = clock.now();
    EXPECT_THROW(dev.chipErease(kOtherId), SpiFlashTimeout);
    EXPECT_GE(clock.now() - start, SPIFlash_Program::kMinChipTimeout);
    EXPECT_LT(clock.now() - start, SPIFlash_Program::kMinChipTimeout + 1s);
    // For the 1 Mbit record the lower limit applies. With 256 Mbit the time grows with the size,
    // here 2 s per Mbit, giving 512 s.
    EXPECT_EQ(dev.chipEraseTimeout(), SPIFlash_Program::kMinChipTimeout);
    record(kSmallId, "256");
    EXPECT_EQ(dev.chipEraseTimeout(), 512s);
}

TEST_F(PassThroughTest, ACableThatStopsAnsweringEndsAtTheReadDeadline)
{
    buildOther();
    record();
    passThrough();
    // An hour is far beyond the read deadline, so no byte arrives in time. Unlike the ID read, the
    // status poll reports this as an error, and the message gives the bytes received and expected.
    board->setReplyDelay(1h);
    auto start = clock.now();
    try {
        dev.spi_isBusy(kOtherId);
        FAIL() << "no error";
    } catch (const vx::CableError &e) {
        EXPECT_NE(std::string(e.what()).find("spi_isBusy: the cable delivered 0 of 2 answer bytes"),
            std::string::npos)
            << e.what();
    }
    EXPECT_GE(clock.now() - start, Base_JTAG_Mode::kDefaultReadTimeout);
    EXPECT_LT(clock.now() - start, Base_JTAG_Mode::kDefaultReadTimeout + 10ms);
}

// ---- address width and ranges ----

TEST_F(PassThroughTest, A256MbitFlashIsProgrammedInFourByteMode)
{
    build(emu::FpgaConfig::forIdcode(kOtherId), emu::SpiFlashConfig::w25q256jv());
    // The size in the record must match the flash, because dev takes the address width from the
    // record.
    record("EF4019", "256");
    const std::vector<std::uint8_t> img = image(3 * 256, 9);
    // Page 0x10005 is byte 0x1000500. If the top address byte were lost, the data would land at
    // 0x000500, which is checked below.
    dev.spi_start_address = 0x10005; // beyond the first 16 MiB
    dev.spi_program(writeBin("high.bin", img), kOtherId, true);
    EXPECT_EQ(messageCount("SPI start of address: 0x1000500"), 1);
    EXPECT_EQ(messageCount("SPI program and verify success!"), 1);
    EXPECT_EQ(messageCount("Finished."), 1);
    EXPECT_EQ(flashBytes(0x1000500, img.size()), img);
    EXPECT_EQ(flashBytes(0x000500, 1), std::vector<std::uint8_t> { 0xFF }) << "nothing landed 16 MiB lower";
    EXPECT_FALSE(flash->fourByteMode()) << "left in 3-byte mode for the FPGA's boot";
    // One change into four-byte mode and one back out.
    EXPECT_EQ(flash->stats().addressModeChanges, 2u);
    // The page program 02 is followed by four address bytes, 01 00 05 00. The count 03 before them
    // is one less than their number.
    EXPECT_EQ(writesHolding("13 07 02 11 03 00 01 00 05 00"), 1);

    const std::string sector = path("sector.img");
    // This address is in bytes, unlike spi_start_address. The sector at 0x1000000 contains the
    // pages just programmed at offset 0x500, so the comparison is not merely FF against FF.
    dev.spi_export_sector(kOtherId, sector, 0x1000000);
    EXPECT_EQ(readFile(sector), flashBytes(0x1000000, 4096));
    EXPECT_FALSE(flash->fourByteMode());
    EXPECT_TRUE(fpga->notes().empty());
}

TEST_F(PassThroughTest, RangesBeyondTheAddressWidthOrTheFlashAreRefused)
{
    buildOther();
    const std::string two = writeBin("two.bin", image(2 * 256, 4));
    // Page 0xFFFF is the last one that three address bytes can reach. The image has two pages, so
    // its second would start at 0x1000000.
    dev.spi_start_address = 0xFFFF; // without a record: three address bytes
    EXPECT_THROW(dev.spi_program(two, kOtherId), vx::ValueError);
    EXPECT_EQ(flash->stats().transactions, 0u);
    passThrough();
    // Sector 4096 starts at 4096 * 4096 = 0x1000000, the first address beyond three bytes.
    EXPECT_THROW(dev.sectorErase(kOtherId, 4096), vx::ValueError);
    EXPECT_THROW(dev.sectorErase(kOtherId, -1), vx::ValueError);
    record();
    // Sector 32 starts at 0x20000, the size of the flash. The record is what makes this limit
    // known; before it, just the address width was checked.
    EXPECT_THROW(dev.sectorErase(kOtherId, 32), vx::ValueError) << "sector 32 of a 1 Mbit flash would wrap";
    EXPECT_TRUE(writes().empty());
    // 0x1800 lies in the middle of a sector, and the export takes sector starts only.
    EXPECT_THROW(dev.spi_export_sector(kOtherId, path("x.img"), 0x1800), vx::ValueError);
    // Page 512 is the first one after the end of a 512-page flash.
    dev.spi_start_address = 512;
    EXPECT_THROW(dev.spi_import(two, kOtherId), vx::ValueError);
    EXPECT_EQ(flash->stats().transactions, 0u);

    // 128 Mbit still takes three address bytes.
    record(kSmallId, "128");
    dev.spi_start_address = 0x10;
    flash->fill(0xFF);
    dev.spi_program(two, kOtherId);
    // Page 0x10 is address 0x001000, sent as the three bytes 00 10 00 with a count of 02, and the
    // address mode is not touched.
    EXPECT_EQ(writesHolding("13 07 02 11 02 00 00 10 00"), 1);
    EXPECT_EQ(flash->stats().addressModeChanges, 0u);
}

// ---- devices before the FPGA ----

TEST_F(PassThroughTest, PrefixDevicesAddLeadingClocksSoNothingArrivesShifted)
{
    // Every device before the FPGA delays what reaches it by one bit. Two different numbers show
    // that the correction follows the length of the chain; the device behind the FPGA tests the
    // read side as well.
    for (int before : { 1, 2 }) {
        SCOPED_TRACE(before);
        board = std::make_shared<emu::Board>(clock);
        build(emu::FpgaConfig::forIdcode(kOtherId), smallFlash(), before, 1);
        EXPECT_EQ(dev.readSPI_ID(kOtherId), kSmallId);
        const std::vector<std::uint8_t> img = image(2 * 256, static_cast<std::uint32_t>(before));
        messages.clear();
        dev.spi_program(writeBin("prefix.bin", img), kOtherId, true);
        EXPECT_EQ(messageCount("SPI program and verify success!"), 1);
        EXPECT_EQ(flashBytes(0, img.size()), img);
        // A frame shifted by one bit would reach the flash as a wrong command or length, so the
        // count of refused frames must stay at zero.
        EXPECT_EQ(flash->stats().refused, 0u) << flash->notes().front();
        dev.closeDevice();
    }
}

TEST_F(PassThroughTest, AnEarlyBitFpgaBehindAnotherDeviceReadsItsIdButRefusesTheRest)
{
    // One device before the FPGA is enough to make the early framing unusable for the commands
    // below, although the ID can still be read.
    buildEarly(1);
    EXPECT_EQ(dev.readSPI_ID(kEarlyId), kSmallId);
    // Its mark() comes after the ID read, so the empty writes() below covers just the two refused
    // calls.
    passThrough();
    EXPECT_THROW(dev.setWriteEnable(kEarlyId), vx::ValueError);
    EXPECT_THROW(dev.chipErease(kEarlyId), vx::ValueError);
    EXPECT_TRUE(writes().empty()) << "refused before anything is sent";
}

} // namespace
