// Flash commands, programming, verify and import of Bscan2spi: whole SPI NOR commands
// clocked through the eight bridge cells, one flash output bit per read scan.
#include "spiflash/bscan2spi.h"

#include "base/errors.h"
#include "base/hex.h"
#include "bitstream/fs_file.h"
#include "catalogue/messages.h"
#include "jtag/instrctions.h"
#include "spiflash/spi_nor_commands.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <utility>

using instrctions::JTAG;
namespace rules = spiflash;

namespace {

// Op codes of the status and address-mode commands: fixed, not taken from the flash record.
using spiflash::spi_nor::kEnterFourByte;
using spiflash::spi_nor::kExitFourByte;
using spiflash::spi_nor::kReadStatus2;
using spiflash::spi_nor::kReleasePowerDown;
using spiflash::spi_nor::kWriteEnable;
using spiflash::spi_nor::kWriteStatus1;
using spiflash::spi_nor::kWriteStatus2;
/// What set4ByteModeEnable writes to status registers 1 and 2.
constexpr std::uint8_t kStatus1Value = 0x02;
constexpr std::uint8_t kStatus2Value = 0x01;

// Two hex digits per byte, so a full 256-byte page is 512 digits.
constexpr std::size_t kMaxPageDigits = 2 * rules::kPageBytes;
/// The import reports its progress once per MiB.
constexpr long long kImportProgressPages = 4096;
constexpr double kBulkErasePauseSeconds = 1.0;

const std::string kTerminated = "Terminated";
/// The error of an image whose last part is shorter than a page.
const std::string kShortLastPage = "len(this_data_bin) < 256";

// Most significant bit at the left, matching the order the bridge reads them: 0x02 becomes
// "00000010".
std::string bitText(std::uint8_t value)
{
    std::string s(8, '0');
    for (int i = 0; i < 8; ++i)
        s[static_cast<std::size_t>(i)] = ((value >> (7 - i)) & 1u) ? '1' : '0';
    return s;
}

} // namespace

void Bscan2spi::setBridgeBusyTimeouts(
    vx::Clock::Duration page, vx::Clock::Duration sector, vx::Clock::Duration chip)
{
    // Stored unchecked; a chip bound of zero is kept as zero and only resolved when
    // bridgeChipEraseTimeout() is asked.
    m_bounds = rules::BusyBounds { page, sector, chip };
}

vx::Clock::Duration Bscan2spi::bridgeChipEraseTimeout() const
{
    return rules::chipEraseBound(spi.get(), m_bounds.chip);
}

// ---- pieces ----

void Bscan2spi::queueCommand(std::initializer_list<std::uint8_t> bytes)
{
    // Ends whatever command is still open, such as the status read a busy wait leaves behind;
    // otherwise the first byte here would be taken as more clocks of that command.
    queueChipSelectHigh();
    for (std::uint8_t b : bytes)
        queueByte(b);
    // The flash acts on write enable, erase and mode commands when chip select rises, so without
    // these clocks the command would stay pending.
    queueChipSelectHigh();
}

// Used for the addresses of erase and read. Sector 1 with three address bytes is the value
// 0x001000 in 24 clocks, of which only the twelfth (bit 12) carries a 1.
void Bscan2spi::queueBits(std::uint64_t value, int bitCount)
{
    for (int bit = bitCount - 1; bit >= 0; --bit)
        queueClock(false, ((value >> bit) & 1u) != 0, false);
}

// Needs a command already open with chip select low, since each bit read clocks the flash once.
// Bits read as 0,0,0,0,0,0,1,1 shift in from the right and give 0x03.
std::uint8_t Bscan2spi::readBridgeByte()
{
    unsigned value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 1 | (bridgeReadBit() ? 1u : 0u);
    return static_cast<std::uint8_t>(value);
}

// The flash operations call this before anything else, so a missing or malformed record throws
// while nothing has been queued or sent. The operation's name only serves to open the error text.
Bscan2spi::Commands Bscan2spi::commands(const char *operation) const
{
    if (!spi)
        throw vx::ValueError(std::string(operation) + ": no SPI flash is selected");
    // The length test comes first, so neither character is indexed in a text that is too short; a
    // wrong length and a non-hex digit end in the same error.
    auto code = [&](const std::string &text, const char *field) {
        const int v = text.size() == 2 ? vx::hex::byteValue(text[0], text[1]) : -1;
        if (v < 0)
            throw vx::ValueError(std::string(operation) + ": the flash record's " + field + " '" + text
                + "' is not two hex digits");
        return static_cast<std::uint8_t>(v);
    };
    // All seven codes are converted whatever the operation needs, so one bad field refuses even an
    // operation that would not send it.
    return Commands { code(spi->cmd_write_enable, "cmd_write_enable"),
        code(spi->cmd_write_disable, "cmd_write_disable"), code(spi->cmd_read_status, "cmd_read_status"),
        code(spi->cmd_sector_erase, "cmd_sector_erase"), code(spi->cmd_bulk_erase, "cmd_bulk_erase"),
        code(spi->cmd_page_program, "cmd_page_program"), code(spi->cmd_read_data, "cmd_read_data") };
}

std::optional<std::uint8_t> Bscan2spi::waitIdle(
    std::uint8_t readStatus, vx::Clock::Duration bound, const std::string &operation, bool stoppable)
{
    m_busyStopped = false;
    queueChipSelectHigh();
    queueByte(readStatus);
    vx::Clock &c = clock();
    const vx::Clock::Duration start = c.now();
    // One read command: the flash repeats its status register while chip select stays low.
    for (;;) {
        const std::uint8_t status = readBridgeByte();
        if ((status & rules::status::kWriteInProgress) == 0)
            return status;
        if (stoppable && stopThread().value_or(false)) {
            setErrorMsg(kTerminated);
            m_busyStopped = true;
            return std::nullopt;
        }
        if (c.now() - start >= bound)
            throw rules::stillBusy(operation, bound, status);
    }
}

bool Bscan2spi::waitCarriedOut(
    const Commands &c, vx::Clock::Duration bound, const std::string &operation, const std::string &command)
{
    const std::optional<std::uint8_t> status = waitIdle(c.readStatus, bound, operation);
    if (!status)
        return true;
    const std::string refusal = rules::latchRefusal(operation, command, *status);
    if (refusal.empty())
        return false;
    // No write enable left behind for a stray command.
    queueCommand({ c.writeDisable });
    flushSendBuffer();
    setErrorMsg(refusal);
    return true;
}

bool Bscan2spi::protectionRefused(
    const Commands &c, std::uint64_t first, std::uint64_t end, const std::string &operation, bool *busy)
{
    rules::ProtectionStatus status;
    queueChipSelectHigh();
    queueByte(c.readStatus);
    status.sr1 = readBridgeByte();
    queueChipSelectHigh();
    queueByte(kReadStatus2);
    status.sr2 = readBridgeByte();
    return rules::refuseProtected(spi.get(), status, first, end, operation, busy,
        [this](const std::string &text) { setErrorMsg(text); });
}

void Bscan2spi::sendQueued()
{
    if (!sendDataByteBuffer.empty())
        flushSendBuffer();
}

rules::AddressModeRestore Bscan2spi::restoreAddressModeOnExit(const Commands &c)
{
    return rules::AddressModeRestore(
        [this, c] {
            if (!m_modeSwitched)
                return;
            // From wherever the operation stopped: a fresh entry ends any open command, and a
            // write still under way would make the flash ignore the switch.
            // A further stop request must not cut this wait short: the switch would be ignored.
            bridgeEntry();
            waitIdle(c.readStatus, m_bounds.sector, "3-byte address mode", false);
            queueAddressMode(c, false);
            flushSendBuffer();
        },
        [this](const std::string &text) { setErrorMsg(text); });
}

void Bscan2spi::queueAddressMode(const Commands &c, bool on)
{
    // Some parts want the write-enable latch for the switch; none minds it.
    queueCommand({ c.writeEnable });
    queueCommand({ on ? kEnterFourByte : kExitFourByte });
    queueCommand({ c.writeDisable });
    m_flashFourByte = on;
    if (!on)
        m_modeSwitched = false;
}

void Bscan2spi::prepareAddressMode(const Commands &c, int width, bool known)
{
    // A whole operation switches a large flash to 4-byte mode whatever this object believes
    // (the flash may have lost power since); back to 3-byte mode only after a switch of ours.
    const bool four = width == 4;
    if (four ? (!known || !m_flashFourByte) : m_flashFourByte)
        queueAddressMode(c, four);
    if (four)
        m_modeSwitched = true;
}

void Bscan2spi::restoreAddressMode(const Commands &c, int width)
{
    // The FPGA boots with three address bytes.
    if (width == 4)
        queueAddressMode(c, false);
}

void Bscan2spi::leaveWithReprogram()
{
    // ISC_DISABLE takes the bridge away, so callers queue the return to 3-byte addressing before
    // coming here; afterwards no clock reaches the flash.
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::REPROGRAM);
    writeInst(JTAG::ISC_NOOP);
}

// ---- flash commands ----

void Bscan2spi::pjtag_bscan_inBusy()
{
    const Commands c = commands("pjtag_bscan_inBusy");
    waitIdle(c.readStatus, bridgeChipEraseTimeout(), "pjtag_bscan_inBusy");
}

bool Bscan2spi::eraseSector(const Commands &c, long long sector, int width, const std::string &operation)
{
    bridgeEntry();
    queueCommand({ c.writeEnable });
    queueChipSelectHigh();
    queueByte(c.sectorErase);
    const std::uint64_t address = static_cast<std::uint64_t>(sector) * rules::kSectorBytes;
    queueBits(address, 8 * width);
    queueChipSelectHigh();
    if (waitCarriedOut(c, m_bounds.sector, operation, "sector erase at " + rules::lowerHex(address)))
        return true;
    queueCommand({ c.writeDisable });
    return false;
}

void Bscan2spi::pjtag_bscan_sector_erase(long long addr)
{
    const char *op = "pjtag_bscan_sector_erase";
    const Commands c = commands(op);
    const int width = rules::addressWidth(spi.get());
    const long long sectors = rules::reachablePages(spi.get(), width) / rules::kPagesPerSector;
    if (addr < 0 || addr >= sectors)
        throw vx::ValueError(std::string(op) + ": sector " + std::to_string(addr) + " is outside 0 to "
            + std::to_string(sectors - 1));
    const std::uint64_t address = static_cast<std::uint64_t>(addr) * rules::kSectorBytes;
    bridgeEntry();
    if (protectionRefused(c, address, address + rules::kSectorBytes, op))
        return;
    const rules::AddressModeRestore restore = restoreAddressModeOnExit(c);
    if (width == 4 || m_flashFourByte)
        prepareAddressMode(c, width, false);
    if (eraseSector(c, addr, width, op))
        return;
    restoreAddressMode(c, width);
    flushSendBuffer();
}

void Bscan2spi::pjtag_bscan_bulk_erase(bool reconfig)
{
    const char *op = "pjtag_bscan_bulk_erase";
    const Commands c = commands(op);
    jtag_reset();
    setProgress("Erasing spi-flash for 20s minimum...", 0);
    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::SCAN_2_SPI);
    if (protectionRefused(c, 0, std::numeric_limits<std::uint64_t>::max(), op))
        return;
    // One chip-select step between the two commands.
    queueChipSelectHigh();
    queueByte(c.writeEnable);
    queueCommand({ c.bulkErase });
    if (waitCarriedOut(c, bridgeChipEraseTimeout(), op, "chip erase"))
        return;
    writeInst(JTAG::ISC_DISABLE);
    if (reconfig)
        writeInst(JTAG::REPROGRAM);
    writeInst(JTAG::ISC_NOOP);
    setProgress("Erasing spi-flash done", 100);
    clock().sleepSeconds(kBulkErasePauseSeconds);
}

std::string Bscan2spi::set4ByteModeEnable(bool enable)
{
    const char *op = "set4ByteModeEnable";
    const Commands c = commands(op);
    bridgeEntry();
    queueCommand({ kReleasePowerDown });
    // Each status-register write after its own write enable: without it the flash ignores it.
    for (const auto &[command, value] :
        { std::make_pair(kWriteStatus1, kStatus1Value), std::make_pair(kWriteStatus2, kStatus2Value) }) {
        queueCommand({ kWriteEnable });
        queueCommand({ command, value });
        if (waitCarriedOut(c, m_bounds.page, op,
                command == kWriteStatus1 ? "write of status register 1" : "write of status register 2"))
            return std::string();
    }
    queueCommand({ enable ? kEnterFourByte : kExitFourByte });
    m_flashFourByte = enable;
    if (!waitIdle(c.readStatus, m_bounds.page, op))
        return std::string();
    queueChipSelectHigh();
    queueByte(kReadStatus2);
    const std::string status = bitText(readBridgeByte());
    if (!waitIdle(c.readStatus, m_bounds.page, op))
        return std::string();
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
    setMsg("Flash current status: 0b" + status + " <bscan>");
    return status;
}

// ---- pages ----

void Bscan2spi::queuePageProgram(
    const Commands &c, long long page, const std::uint8_t *data, std::size_t count, int width)
{
    queueCommand({ c.writeEnable });
    queueChipSelectHigh();
    queueByte(c.pageProgram);
    const std::uint64_t address = static_cast<std::uint64_t>(page) * rules::kPageBytes;
    for (int i = width - 1; i >= 0; --i)
        queueByte(static_cast<std::uint8_t>(address >> (8 * i)));
    for (std::size_t i = 0; i < count; ++i)
        queueByte(data[i]);
}

void Bscan2spi::pjtag_bscan_prog_spi_one_page(
    const std::string &one_page, long long page_addr_num, int address_bytes)
{
    const char *op = "pjtag_bscan_prog_spi_one_page";
    const Commands c = commands(op);
    if (address_bytes != 3 && address_bytes != 4)
        throw vx::ValueError(std::string(op) + ": " + std::to_string(address_bytes)
            + " address bytes; a page frame takes 3 or 4");
    if (one_page.empty() || one_page.size() > kMaxPageDigits || one_page.size() % 2 != 0
        || !std::all_of(
            one_page.begin(), one_page.end(), [](char ch) { return vx::hex::digitValue(ch) >= 0; }))
        throw vx::ValueError(std::string(op) + ": a page text is 2 to " + std::to_string(kMaxPageDigits)
            + " hex digits, two per byte (" + std::to_string(one_page.size()) + " characters given)");
    rules::requirePages(spi.get(), page_addr_num, 1, address_bytes, op);
    std::vector<std::uint8_t> bytes(one_page.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(vx::hex::byteValue(one_page[2 * i], one_page[2 * i + 1]));
    queuePageProgram(c, page_addr_num, bytes.data(), bytes.size(), address_bytes);
    // Its first chip-select step starts the page program.
    queueCommand({ c.writeDisable });
}

bool Bscan2spi::writePage(
    const Commands &c, long long page, const std::uint8_t *data, int width, const std::string &operation)
{
    // The chip-select step after the data starts the page program; the write disable waits
    // for the program to end, or the busy flash would ignore it and a refused program would
    // not show in the latch.
    queuePageProgram(c, page, data, rules::kPageBytes, width);
    queueChipSelectHigh();
    flushSendBuffer();
    const std::uint64_t address = static_cast<std::uint64_t>(page) * rules::kPageBytes;
    if (waitCarriedOut(c, m_bounds.page, operation, "page program at " + rules::lowerHex(address)))
        return true;
    queueCommand({ c.writeDisable });
    return false;
}

bool Bscan2spi::prepareImage(const Commands &c, std::uint64_t first, std::uint64_t end, int width,
    rules::KeptBytes &kept, const std::string &operation)
{
    const auto [erasedFrom, erasedTo] = rules::erasedSpan(first, end);
    bool busy = false;
    if (protectionRefused(c, erasedFrom, erasedTo, operation, &busy))
        return true;
    kept = rules::KeptBytes(first, end);
    // A flash still busy with an earlier write ignores the read: the pin would read FF.
    if (busy && !kept.ranges().empty() && !waitIdle(c.readStatus, m_bounds.sector, operation))
        return true;
    prepareAddressMode(c, width, false);
    for (std::size_t i = 0; i < kept.ranges().size(); ++i) {
        const rules::KeptBytes::Range &r = kept.ranges()[i];
        // One read command per range; the next command's chip-select step ends it.
        queueChipSelectHigh();
        queueByte(c.readData);
        queueBits(r.address, 8 * width);
        std::vector<std::uint8_t> bytes(r.count);
        for (std::uint8_t &b : bytes)
            b = readBridgeByte();
        kept.keep(i, std::move(bytes));
    }
    return false;
}

bool Bscan2spi::eraseAndWrite(const Commands &c, long long page, const std::uint8_t *data, int width,
    long long &lastSector, const rules::KeptBytes &kept, const std::string &operation)
{
    const long long sector = page / rules::kPagesPerSector;
    if (sector != lastSector) {
        lastSector = sector;
        if (eraseSector(c, sector, width, operation))
            return true;
        // What the sector held outside the image goes back before anything else can end the
        // operation.
        for (const auto &[keptPage, bytes] : kept.pagesToRestore(sector)) {
            if (writePage(c, keptPage, bytes.data(), width, operation))
                return true;
        }
    }
    return writePage(c, page, data, width, operation);
}

void Bscan2spi::pjtag_bscan_prog_spi(const std::string &bitstreamFile, bool verify)
{
    const char *op = "pjtag_bscan_prog_spi";
    const Commands c = commands(op);
    jtag_reset();
    setProgress("SPI Programming...", 0);
    writeDataBuffer = bitstream::FsFile::contents(bitstreamFile);

    const long long start = spi_start_address;
    const long long count = writeDataBuffer->pageCount();
    const int width = rules::addressWidth(spi.get());
    rules::requirePages(spi.get(), start, count, width, op);

    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::SCAN_2_SPI);
    setMsg("SPI start of address: 0x" + rules::pageText(start) + "00");
    const rules::AddressModeRestore restore = restoreAddressModeOnExit(c);

    const std::uint8_t *data = writeDataBuffer->data();
    rules::KeptBytes kept;
    long long lastSector = -1;
    for (long long i = 0; i < count; ++i) {
        if (stopThread().value_or(false)) {
            sendQueued();
            setErrorMsg(kTerminated);
            return;
        }
        if (i == 0
            && prepareImage(c, static_cast<std::uint64_t>(start) * rules::kPageBytes,
                static_cast<std::uint64_t>(start + count) * rules::kPageBytes, width, kept, op))
            return;
        if (eraseAndWrite(c, start + i, data + i * static_cast<long long>(rules::kPageBytes), width,
                lastSector, kept, op))
            return;
        setProgress("Programming...", static_cast<int>(i * 100 / count));
    }
    setProgress("Programming", 100);
    // An image has at least one page; the start page stands in for the last of none.
    setMsg("SPI end of address: 0x" + rules::pageText(count > 0 ? start + count - 1 : start) + "00");
    if (verify) {
        if (verifyPages(c, width, true))
            setMsg("SPI program and verify success!");
        else
            setErrorMsg("SPI Verify failed!");
    } else {
        setMsg("Finished.");
    }
    restoreAddressMode(c, width);
    leaveWithReprogram();
}

// The caller must have filled writeDataBuffer and checked the page range; neither is tested here.
bool Bscan2spi::verifyPages(const Commands &c, int width, bool modeKnown)
{
    const long long start = spi_start_address;
    const long long count = writeDataBuffer->pageCount();
    setProgress("Verifying", 0);
    bridgeEntry();
    prepareAddressMode(c, width, modeKnown);
    queueChipSelectHigh();
    queueByte(c.readData);
    // After the last address bit the flash puts out its first data bit on the next clocks, which
    // readBridgeByte() supplies.
    queueBits(static_cast<std::uint64_t>(start) * rules::kPageBytes, 8 * width);

    // One read command for the whole image: the pages follow each other without a new address.
    const std::uint8_t *expected = writeDataBuffer->data();
    for (long long i = 0; i < count; ++i) {
        if (stopThread().value_or(false))
            return false;
        bool same = true;
        const std::uint8_t *want = expected + i * static_cast<long long>(rules::kPageBytes);
        // The read stands left of && on purpose of order: it runs even after a mismatch, so the
        // whole page is clocked before the result is judged.
        for (std::size_t k = 0; k < rules::kPageBytes; ++k)
            same = readBridgeByte() == want[k] && same;
        if (!same)
            return false;
        setProgress("Verifying", static_cast<int>(i * 100 / count));
    }
    setProgress("Verifying", 100);
    return true;
}

bool Bscan2spi::pjtag_bscan_verify(const std::string &bitstreamFile)
{
    const char *op = "pjtag_bscan_verify";
    const Commands c = commands(op);
    if (!bitstreamFile.empty())
        writeDataBuffer = bitstream::FsFile::contents(bitstreamFile);
    if (!writeDataBuffer)
        throw vx::ValueError(
            std::string(op) + ": there is nothing to compare with: give a file, or program first");
    const int width = rules::addressWidth(spi.get());
    rules::requirePages(spi.get(), spi_start_address, writeDataBuffer->pageCount(), width, op);
    const rules::AddressModeRestore restore = restoreAddressModeOnExit(c);
    const bool same = verifyPages(c, width, false);
    if (width == 4) {
        // Its first chip-select clocks end the read command.
        restoreAddressMode(c, width);
        flushSendBuffer();
    }
    return same;
}

// ---- raw images ----

void Bscan2spi::pjtag_bscan_import(const std::string &bitstreamFile)
{
    const char *op = "pjtag_bscan_import";
    const Commands c = commands(op);
    const long long start = spi_start_address;
    const long long mbit = rules::flashMbit(spi.get());
    const long long pages_count = mbit * rules::kPagesPerMbit;
    const int width = rules::addressWidth(spi.get());
    std::cout << "addr_length: " << width << std::endl;

    QFile image(QString::fromStdString(bitstreamFile));
    if (!image.open(QIODevice::ReadOnly))
        throw vx::Error(
            "cannot open the flash image " + bitstreamFile + ": " + image.errorString().toStdString());
    // The whole image must fit from the start page: nothing of it may be left out unsaid.
    const auto imageBytes = static_cast<std::uint64_t>(image.size());
    rules::requireImage(spi.get(), start, imageBytes, width, op);
    // Only whole pages are written; a short last part is an error after them.
    const std::uint64_t first = static_cast<std::uint64_t>(start) * rules::kPageBytes;
    const std::uint64_t end = first + imageBytes / rules::kPageBytes * rules::kPageBytes;

    jtag_reset();
    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::SCAN_2_SPI);
    const rules::AddressModeRestore restore = restoreAddressModeOnExit(c);

    // Up to the flash's end: the read that finds the end of the file ends the loop.
    const long long pagesToEnd = rules::reachablePages(spi.get(), width) - start;
    rules::KeptBytes kept;
    long long lastSector = -1;
    for (long long i = 0; i < pagesToEnd; ++i) {
        if (stopThread().value_or(false)) {
            sendQueued();
            setErrorMsg(kTerminated);
            return;
        }
        const std::uint64_t offset = static_cast<std::uint64_t>(i) * rules::kPageBytes;
        if (offset % rules::kSectorBytes == 0)
            Q_EMIT msgChanged(vx::msg_info("Current address: " + rules::lowerHex(offset)), 0);
        const QByteArray chunk = image.read(static_cast<qint64>(rules::kPageBytes));
        if (chunk.isEmpty()) {
            if (image.error() != QFileDevice::NoError)
                throw vx::Error("cannot read the flash image " + bitstreamFile + ": "
                    + image.errorString().toStdString());
            break;
        }
        if (chunk.size() < static_cast<int>(rules::kPageBytes)) {
            // The whole pages are in the flash; the scope's end takes it back to the mode the
            // FPGA boots with.
            sendQueued();
            throw vx::Error(kShortLastPage);
        }
        if (i == 0 && prepareImage(c, first, end, width, kept, op))
            return;
        if (eraseAndWrite(c, start + i, reinterpret_cast<const std::uint8_t *>(chunk.constData()), width,
                lastSector, kept, op))
            return;
        if (i % kImportProgressPages == 0)
            setProgress("Programming...", static_cast<int>(i * 100 / pages_count));
    }
    image.close();
    restoreAddressMode(c, width);
    leaveWithReprogram();
}
