#include "spiflash/spi_flash_program.h"

#include "base/errors.h"
#include "base/hex.h"
#include "bitstream/fs_file.h"
#include "catalogue/base_transform.h"
#include "catalogue/devices.h"
#include "jtag/bit_text.h"
#include "jtag/instrctions.h"
#include "jtag/mpsse.h"
#include "spiflash/flash_rules.h"
#include "spiflash/image_file.h"
#include "spiflash/spi_nor_commands.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <limits>

namespace pt = spiflash::passthrough;
using instrctions::JTAG;

namespace {

// SPI NOR op codes of the one-byte frames: fixed, not taken from the flash record.
using spiflash::spi_nor::kBulkErase;
using spiflash::spi_nor::kEnterFourByte;
using spiflash::spi_nor::kExitFourByte;
using spiflash::spi_nor::kWriteDisable;
using spiflash::spi_nor::kWriteEnable;

using spiflash::kBytesPerMbit;
using spiflash::kFourBytePages;
using spiflash::kPageBytes;
using spiflash::kPagesPerMbit;
using spiflash::kPagesPerSector;
using spiflash::kSectorBytes;
using spiflash::lowerHex;
using spiflash::milliseconds;
using spiflash::pageText;
/// Bytes of the JEDEC ID answer: the delay bit, three ID bytes, seven more bits.
constexpr std::size_t kIdAnswerBytes = 4;
constexpr std::size_t kIdBits = 24;

/// Low GPIO byte 00 with TCK, TDI and TMS driven: the pins the pass-through needs.
const std::string kPinsLow
    = mpsse::text(mpsse::setPins(mpsse::kSetLowByte, 0x00, mpsse::kJtagOutputs)).c_str();
const std::string kTerminated = "Terminated";
// Returned by readSPI_ID() when nothing arrives; plausibleId() rejects it.
const std::string kNoAnswer = "000000";
constexpr double kIdPauseSeconds = 0.1;
constexpr double kSetupPauseSeconds = 0.1;
constexpr double kFinishPauseSeconds = 0.1;

/// The status byte of an RDSR answer: its bits start @p delay clocks into the read.
std::uint8_t statusFrom(const std::vector<std::uint8_t> &answer, std::size_t delay)
{
    // With delay 1, the answer 01 80 gives status 03: seven bits come from the first byte after
    // its delay bit, and the eighth is the top bit of the second.
    std::uint8_t status = 0;
    for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t pos = delay + k;
        const unsigned bit = (answer[pos / 8] >> (7 - pos % 8)) & 1u;
        status = static_cast<std::uint8_t>(status << 1 | bit);
    }
    return status;
}

/// A plausible JEDEC ID: 0xFFFF to 0xFFFFFE (no answer reads 000000, a floating line FFFFFF).
bool plausibleId(const std::string &id)
{
    // Eight hex digits fill 32 bits, so the value below cannot overflow an unsigned long on any
    // platform.
    if (id.empty() || id.size() > 8)
        return false;
    unsigned long value = 0;
    for (char c : id) {
        const int d = vx::hex::digitValue(c);
        if (d < 0)
            return false;
        value = value << 4 | static_cast<unsigned long>(d);
    }
    return value >= 0xFFFFul && value <= 0xFFFFFEul;
}

} // namespace

SPIFlash_Program::SPIFlash_Program(QObject *parent)
    : Base_JTAG_Mode(parent)
{
}

void SPIFlash_Program::setBusyTimeouts(
    vx::Clock::Duration page, vx::Clock::Duration sector, vx::Clock::Duration chip)
{
    // A chip value of zero leaves the bound to the flash record. Page and sector values are used
    // as given, so a zero there makes the first busy status a timeout.
    m_bounds = spiflash::BusyBounds { page, sector, chip };
}

vx::Clock::Duration SPIFlash_Program::chipEraseTimeout() const
{
    return spiflash::chipEraseBound(spi.get(), m_bounds.chip);
}

// ---- sending and waiting ----

void SPIFlash_Program::queue(const pt::Frame &frame)
{
    // encode() may throw for a frame the chain cannot carry; the send buffer is still unchanged
    // then. Nothing goes out here: the caller decides when to flush, which lets several frames
    // share one write.
    std::vector<std::string> pieces = pt::encode(frame, bypass_prefix_insts.size());
    sendDataByteBuffer.insert(sendDataByteBuffer.end(), std::make_move_iterator(pieces.begin()),
        std::make_move_iterator(pieces.end()));
}

// Returns at least atLeast bytes, in arrival order, or throws once the read timeout has passed.
// The result may be longer, with the newest answer at its end, so a caller must take the tail or
// check the size.
std::vector<std::uint8_t> SPIFlash_Program::awaitQueued(std::size_t atLeast, const char *operation)
{
    if (!handle)
        throw vx::CableError(std::string(operation) + ": no cable is open");
    vx::Clock &c = clock();
    // The deadline is set once, so partial deliveries do not extend it.
    const vx::Clock::Duration deadline = c.now() + readTimeout();
    std::vector<std::uint8_t> out;
    for (;;) {
        // Answers of earlier commands still owed come first; they are read here too, so that
        // the caller's bytes are the last ones and never shifted by old ones.
        const std::size_t stillWanted = atLeast > out.size() ? atLeast - out.size() : 0;
        // With 256 bytes wanted and 260 owed, the loop waits for 260. Stopping at 256 would leave
        // four bytes behind to shift the next answer.
        const std::size_t need = std::max(stillWanted, handle->owedBytes());
        if (need == 0)
            return out;
        const std::size_t waiting = handle->getQueueStatus();
        if (waiting >= need) {
            // Takes everything that is waiting, even beyond the need.
            const std::vector<std::uint8_t> got = handle->read(waiting);
            out.insert(out.end(), got.begin(), got.end());
            // An empty read falls through to the deadline test, so a queue count without data
            // cannot keep the loop running forever.
            if (!got.empty())
                continue;
        }
        if (c.now() >= deadline)
            throw vx::CableError(std::string(operation) + ": the cable delivered "
                + std::to_string(out.size() + waiting) + " of " + std::to_string(out.size() + need)
                + " answer bytes within " + milliseconds(readTimeout()));
        c.sleep(pollInterval());
    }
}

bool SPIFlash_Program::stopRequested()
{
    // No value counts as no stop request.
    return stopThread().value_or(false);
}

void SPIFlash_Program::reportTerminated()
{
    setErrorMsg(kTerminated);
}

std::uint8_t SPIFlash_Program::readStatusByte(Framing framing, bool second, const char *operation)
{
    // The status bits reach TDO one clock late, plus one per device after the FPGA.
    const std::size_t delay = 1 + bypass_suffix_insts.size();
    const std::size_t answerBytes = (delay + 8 + 7) / 8;
    queue(second ? pt::readStatus2(framing, answerBytes) : pt::readStatus(framing, answerBytes));
    flushSendBuffer();
    flushFTDIBuffer();
    std::vector<std::uint8_t> answer = awaitQueued(answerBytes, operation);
    sendDataByteBuffer.push_back(pt::kX0);
    flushSendBuffer();
    answer.erase(answer.begin(), answer.end() - static_cast<std::ptrdiff_t>(answerBytes));
    return statusFrom(answer, delay);
}

std::optional<std::uint8_t> SPIFlash_Program::waitIdle(
    Framing framing, vx::Clock::Duration bound, const char *operation, bool stoppable)
{
    vx::Clock &c = clock();
    const vx::Clock::Duration start = c.now();
    for (;;) {
        if (stoppable && stopRequested())
            return std::nullopt;
        const std::uint8_t status = readStatusByte(framing, false, operation);
        // Only write-in-progress counts: protection or quad-enable bits may stay set for good.
        if ((status & spiflash::status::kWriteInProgress) == 0)
            return status;
        if (c.now() - start >= bound)
            throw spiflash::stillBusy(operation, bound, status);
        c.sleep(m_busyPollInterval);
    }
}

bool SPIFlash_Program::waitCarriedOut(
    Framing framing, vx::Clock::Duration bound, const char *operation, const std::string &command)
{
    const std::optional<std::uint8_t> status = waitIdle(framing, bound, operation);
    if (!status) {
        reportTerminated();
        return true;
    }
    const std::string refusal = spiflash::latchRefusal(operation, command, *status);
    if (refusal.empty())
        return false;
    // No write enable left behind for a stray command.
    queue(pt::command(framing, kWriteDisable));
    flushSendBuffer();
    setErrorMsg(refusal);
    return true;
}

bool SPIFlash_Program::protectionRefused(
    Framing framing, std::uint64_t first, std::uint64_t end, const char *operation, bool *busy)
{
    spiflash::ProtectionStatus status;
    status.sr1 = readStatusByte(framing, false, operation);
    status.sr2 = readStatusByte(framing, true, operation);
    return spiflash::refuseProtected(spi.get(), status, first, end, operation, busy,
        [this](const std::string &text) { setErrorMsg(text); });
}

// ---- flash record and ranges ----

long long SPIFlash_Program::flashMbit() const
{
    return spiflash::flashMbit(spi.get());
}

int SPIFlash_Program::addressWidth() const
{
    return spiflash::addressWidth(spi.get());
}

long long SPIFlash_Program::reachablePages(int width) const
{
    return spiflash::reachablePages(spi.get(), width);
}

void SPIFlash_Program::requirePages(long long first, long long count, int width, const char *operation) const
{
    spiflash::requirePages(spi.get(), first, count, width, operation);
}

// ---- small operations ----

void SPIFlash_Program::setWriteEnable(const std::string &deviceID)
{
    queue(pt::command(pt::framingOf(deviceID), kWriteEnable));
    flushSendBuffer();
}

void SPIFlash_Program::setWriteDisable(const std::string &deviceID)
{
    queue(pt::command(pt::framingOf(deviceID), kWriteDisable));
    flushSendBuffer();
}

bool SPIFlash_Program::spi_isBusy(const std::string &deviceID)
{
    return !waitIdle(pt::framingOf(deviceID), chipEraseTimeout(), "spi_isBusy");
}

// Resets the TAP and loads the pass-through itself, so it can be called from any TAP state. The
// READ ID frame has no exit, so the TAP stays in Shift-DR and the next user has to reset it before
// sending a frame.
std::string SPIFlash_Program::readSPI_ID(const std::string &deviceID)
{
    const pt::Frame rdid = pt::readId(pt::framingOf(deviceID), bypass_suffix_insts.size());
    jtag_reset();
    dropStaleData();
    reconfigSRAM();
    writeInst(JTAG::JTAG_PROGRAM_SPI_FLASH);
    queue(rdid);
    flushSendBuffer();
    flushFTDIBuffer();
    // A fixed pause replaces awaitQueued() here, so that a missing answer becomes the ID 000000
    // instead of an exception.
    clock().sleepSeconds(kIdPauseSeconds);

    const std::size_t waiting = handle->getQueueStatus();
    if (waiting == 0)
        return kNoAnswer;
    std::vector<std::uint8_t> answer = handle->read(waiting);
    // Anything before the last four bytes can only be an older, unread answer.
    if (answer.size() > kIdAnswerBytes)
        answer.erase(answer.begin(), answer.end() - static_cast<std::ptrdiff_t>(kIdAnswerBytes));
    if (answer.empty())
        return kNoAnswer;
    // Bit 0 is the clock the pass-through delays the answer by.
    const std::string bits = jtag::bits::bytesToBits(answer).substr(1, kIdBits);
    // The ID 204017 comes in as the bytes 10 20 0B 80, which is its 24 bits moved right by the one
    // delay bit.
    return base_transform::bin2hex(bits).substr(0, 6);
}

SPIFlash_Program::DetectedFlash SPIFlash_Program::detectFlash(
    const std::string &fpga_id_code, const std::string &falsh_id_code, const std::string &vendor)
{
    (void)falsh_id_code;
    (void)vendor;
    // The device ID only selects the framing, so the flash is read once with a fixed ID's framing
    // and once with the caller's. When both answers are plausible the caller's wins; when neither
    // is, the result stays false with no IDs.
    const std::string first = readSPI_ID(vx::VX1P_4B_ID);
    const std::string second = readSPI_ID(fpga_id_code);
    DetectedFlash found { false, std::nullopt, std::nullopt };
    if (plausibleId(first))
        found = DetectedFlash { true, vx::VX1P_4B_ID, first };
    if (plausibleId(second))
        found = DetectedFlash { true, fpga_id_code, second };
    return found;
}

bool SPIFlash_Program::eraseSector(Framing framing, long long sector, int width, const char *operation)
{
    queue(pt::command(framing, kWriteEnable));
    flushSendBuffer();
    const std::uint64_t address = static_cast<std::uint64_t>(sector) * kSectorBytes;
    queue(pt::sectorErase(framing, pt::addressBytes(address, width)));
    flushSendBuffer();
    if (waitCarriedOut(framing, m_bounds.sector, operation, "sector erase at " + lowerHex(address)))
        return true;
    queue(pt::command(framing, kWriteDisable));
    flushSendBuffer();
    return false;
}

void SPIFlash_Program::setFourByteMode(Framing framing, bool on)
{
    // Some parts want the write-enable latch for the switch; none minds it.
    queue(pt::command(framing, kWriteEnable));
    queue(pt::command(framing, on ? kEnterFourByte : kExitFourByte));
    queue(pt::command(framing, kWriteDisable));
    flushSendBuffer();
    m_fourByte = on;
}

spiflash::AddressModeRestore SPIFlash_Program::restoreAddressModeOnExit(Framing framing)
{
    return spiflash::AddressModeRestore(
        [this, framing] {
            if (!m_fourByte)
                return;
            // Whatever transaction is open ends with the reset; a write still under way would
            // make the flash ignore the switch.
            // A further stop request must not cut this wait short: the switch would be ignored.
            passThroughOn(false);
            waitIdle(framing, m_bounds.sector, "3-byte address mode", false);
            setFourByteMode(framing, false);
        },
        [this](const std::string &text) { setErrorMsg(text); });
}

void SPIFlash_Program::sectorErase(const std::string &deviceID, long long addr)
{
    const int width = addressWidth();
    const long long sectors = reachablePages(width) / kPagesPerSector;
    if (addr < 0 || addr >= sectors)
        throw vx::ValueError("sectorErase: sector " + std::to_string(addr) + " is outside 0 to "
            + std::to_string(sectors - 1));
    const Framing framing = pt::framingOf(deviceID);
    const std::uint64_t address = static_cast<std::uint64_t>(addr) * kSectorBytes;
    if (protectionRefused(framing, address, address + kSectorBytes, "sectorErase"))
        return;
    const spiflash::AddressModeRestore restore = restoreAddressModeOnExit(framing);
    if (width == 4)
        setFourByteMode(framing, true);
    if (eraseSector(framing, addr, width, "sectorErase"))
        return;
    if (width == 4)
        setFourByteMode(framing, false);
}

void SPIFlash_Program::chipErease(const std::string &deviceID)
{
    const Framing framing = pt::framingOf(deviceID);
    const pt::Frame wren = pt::command(framing, kWriteEnable);
    const pt::Frame ce = pt::command(framing, kBulkErase);
    pt::encode(wren, bypass_prefix_insts.size()); // refuses an unsendable frame before the reset
    jtag_reset();
    setProgress("Erasing spi-flash for 20-50s maximal...", 5);
    writeInst(JTAG::JTAG_PROGRAM_SPI_FLASH);
    if (protectionRefused(framing, 0, std::numeric_limits<std::uint64_t>::max(), "chipErease"))
        return;
    queue(wren);
    queue(ce);
    flushSendBuffer();
    if (waitCarriedOut(framing, chipEraseTimeout(), "chipErease", "chip erase"))
        return;
    setWriteDisable(deviceID);
}

// ---- pages ----

void SPIFlash_Program::passThroughOn(bool setPins)
{
    jtag_reset();
    if (setPins) {
        sendDataByteBuffer.push_back(kPinsLow);
        flushSendBuffer();
    }
    writeInst(JTAG::JTAG_PROGRAM_SPI_FLASH);
}

bool SPIFlash_Program::writePage(
    Framing framing, long long page, const std::uint8_t *data, int width, const char *operation)
{
    // WREN rides with the page: one write per page.
    queue(pt::command(framing, kWriteEnable));
    const std::uint64_t address = static_cast<std::uint64_t>(page) * kPageBytes;
    queue(pt::pageProgram(framing, pt::addressBytes(address, width), data));
    flushSendBuffer();
    if (waitCarriedOut(framing, m_bounds.page, operation, "page program at " + lowerHex(address)))
        return true;
    queue(pt::command(framing, kWriteDisable));
    flushSendBuffer();
    return false;
}

// Compares the flash from the start page with writeDataBuffer and returns false at the first page
// that differs. After the page loop the READ is still open and 4-byte mode, if used, still on,
// whatever the result; the caller has to clean up.
bool SPIFlash_Program::verifyPages(const std::string &deviceID, int width)
{
    if (!writeDataBuffer)
        throw vx::ValueError("spi_verify: there is nothing to compare with: give a file, or program first");
    const Framing framing = pt::framingOf(deviceID);
    const long long start = spi_start_address;
    const long long count = writeDataBuffer->pageCount();
    requirePages(start, count, width, "spi_verify");
    // Only the start address is sent. The flash advances its address by itself while it is
    // clocked, so one READ covers all pages.
    const pt::Frame read
        = pt::readData(framing, pt::addressBytes(static_cast<std::uint64_t>(start) * kPageBytes, width));
    pt::encode(read, bypass_prefix_insts.size()); // refuses an unsendable frame before anything is sent

    jtag_reset();
    setProgress("Verifying...", 0);
    sendDataByteBuffer.push_back(kPinsLow);
    flushSendBuffer();
    writeInst(JTAG::JTAG_PROGRAM_SPI_FLASH);
    clock().sleepSeconds(kSetupPauseSeconds);
    if (width == 4)
        setFourByteMode(framing, true);
    queue(read);
    flushSendBuffer();

    const std::vector<std::uint8_t> &expected = writeDataBuffer->bytes();
    for (long long i = 0; i < count; ++i) {
        if (i == 0) {
            // Each device behind the FPGA delays the data by one bit. The extra clocks are needed
            // once, before the first page, because later pages continue the same stream. The
            // pass-through's own delay clock is already part of the READ frame.
            for (std::size_t k = 0; k < bypass_suffix_insts.size(); ++k)
                sendDataByteBuffer.push_back(pt::kZeroClock);
        }
        sendDataByteBuffer.push_back(pt::kReadPage);
        flushSendBuffer();
        const std::vector<std::uint8_t> got = awaitQueued(kPageBytes, "spi_verify");
        const auto from
            = expected.begin() + static_cast<std::ptrdiff_t>(i * static_cast<long long>(kPageBytes));
        // Surplus bytes make the page differ.
        if (got.size() != kPageBytes || !std::equal(got.begin(), got.end(), from))
            return false;
        // With four pages this shows 0, 25, 50 and 75; 100 follows after the loop.
        setProgress("Verifying...", static_cast<int>(i * 100 / count));
    }
    setProgress("Verifying...", 100);
    return true;
}

bool SPIFlash_Program::spi_verify(const std::string &deviceID, const std::string &bitstreamFile)
{
    if (!bitstreamFile.empty())
        writeDataBuffer = bitstream::FsFile::contents(bitstreamFile);
    const int width = addressWidth();
    const spiflash::AddressModeRestore restore = restoreAddressModeOnExit(pt::framingOf(deviceID));
    const bool same = verifyPages(deviceID, width);
    if (width == 4) {
        // The READ is still open: end it, then leave 4-byte mode for the FPGA's boot.
        passThroughOn(false);
        setFourByteMode(pt::framingOf(deviceID), false);
    }
    return same;
}

bool SPIFlash_Program::prepareImage(Framing framing, std::uint64_t first, std::uint64_t end, int width,
    spiflash::KeptBytes &kept, const char *operation)
{
    const auto [erasedFrom, erasedTo] = spiflash::erasedSpan(first, end);
    bool busy = false;
    if (protectionRefused(framing, erasedFrom, erasedTo, operation, &busy))
        return true;
    kept = spiflash::KeptBytes(first, end);
    // A flash still busy with an earlier write ignores the read: the pin would read FF.
    if (busy && !kept.ranges().empty() && !waitIdle(framing, m_bounds.sector, operation)) {
        reportTerminated();
        return true;
    }
    if (width == 4)
        setFourByteMode(framing, true);
    for (std::size_t i = 0; i < kept.ranges().size(); ++i) {
        const spiflash::KeptBytes::Range &r = kept.ranges()[i];
        kept.keep(i, readBytes(framing, r.address, r.count, width, operation));
        // The reset ends the READ; the pass-through stays on.
        passThroughOn(false);
    }
    return false;
}

bool SPIFlash_Program::eraseAndWrite(Framing framing, long long page, const std::uint8_t *data, int width,
    long long &lastErased, const spiflash::KeptBytes &kept, const char *operation)
{
    const long long sector = page / kPagesPerSector;
    if (sector != lastErased) {
        lastErased = sector;
        if (eraseSector(framing, sector, width, operation))
            return true;
        // What the sector held outside the image goes back before anything else can end the
        // operation.
        for (const auto &[keptPage, bytes] : kept.pagesToRestore(sector)) {
            if (writePage(framing, keptPage, bytes.data(), width, operation))
                return true;
        }
    }
    return writePage(framing, page, data, width, operation);
}

void SPIFlash_Program::finishProgramming(
    const std::string &deviceID, long long start, long long count, int width, bool verify)
{
    setProgress("Programming...", 100);
    // The last page is inclusive: start 0x10 with three pages ends at page 0x12, shown as
    // 0x001200. An empty range shows its start page.
    setMsg("SPI end of address: 0x" + pageText(count > 0 ? start + count - 1 : start) + "00");
    if (verify) {
        // A failed comparison returns before REPROGRAM, so the FPGA is not told to load the
        // differing content.
        if (!verifyPages(deviceID, width)) {
            setErrorMsg("SPI Verify failed!");
            return;
        }
        setMsg("SPI program and verify success!");
    }
    // This must come before REPROGRAM, so that the FPGA boots from a flash in 3-byte mode. The
    // reset in passThroughOn() also closes the READ that a verification left open.
    if (width == 4) {
        passThroughOn(false);
        setFourByteMode(pt::framingOf(deviceID), false);
    }
    jtag_reset();
    writeInst(JTAG::REPROGRAM);
    writeInst(JTAG::ISC_NOOP);
    setMsg("Finished.");
    clock().sleepSeconds(kFinishPauseSeconds);
}

void SPIFlash_Program::spi_program(const std::string &bitstreamFile, const std::string &deviceID, bool verify)
{
    jtag_reset();
    writeInst(JTAG::JTAG_PROGRAM_SPI_FLASH);
    setProgress("Reading BitStream File...", 0);
    writeDataBuffer = bitstream::FsFile::contents(bitstreamFile);

    const long long start = spi_start_address;
    const long long count = writeDataBuffer->pageCount();
    const int width = addressWidth();
    requirePages(start, count, width, "spi_program");
    const Framing framing = pt::framingOf(deviceID);
    pt::encode(pt::command(framing, kWriteEnable), bypass_prefix_insts.size());

    setProgress("Programming", 0);
    setMsg("SPI start of address: 0x" + pageText(start) + "00");
    const spiflash::AddressModeRestore restore = restoreAddressModeOnExit(framing);
    const std::uint8_t *data = writeDataBuffer->data();
    spiflash::KeptBytes kept;
    long long lastErased = -1;
    for (long long i = 0; i < count; ++i) {
        if (stopRequested()) {
            reportTerminated();
            return;
        }
        if (i == 0
            && prepareImage(framing, static_cast<std::uint64_t>(start) * kPageBytes,
                static_cast<std::uint64_t>(start + count) * kPageBytes, width, kept, "spi_program"))
            return;
        if (eraseAndWrite(framing, start + i, data + i * static_cast<long long>(kPageBytes), width,
                lastErased, kept, "spi_program"))
            return;
        setProgress("Programming...", static_cast<int>((i + 1) * 100 / count));
    }
    finishProgramming(deviceID, start, count, width, verify);
}

// ---- raw images ----

std::vector<std::uint8_t> SPIFlash_Program::readBytes(
    Framing framing, std::uint64_t address, std::size_t count, int width, const char *operation)
{
    queue(pt::readData(framing, pt::addressBytes(address, width)));
    flushSendBuffer();
    std::vector<std::uint8_t> out;
    out.reserve(count);
    while (out.size() < count) {
        if (out.empty()) {
            for (std::size_t k = 0; k < bypass_suffix_insts.size(); ++k)
                sendDataByteBuffer.push_back(pt::kZeroClock);
        }
        const std::size_t n = std::min(kPageBytes, count - out.size());
        sendDataByteBuffer.push_back(n == kPageBytes ? pt::kReadPage : pt::readIn(n));
        flushSendBuffer();
        const std::vector<std::uint8_t> got = awaitQueued(n, operation);
        // Older answers read along with it are no flash data.
        out.insert(out.end(), got.end() - static_cast<std::ptrdiff_t>(n), got.end());
    }
    return out;
}

std::vector<std::uint8_t> SPIFlash_Program::readSector(
    const std::string &deviceID, std::uint64_t address, int width)
{
    const Framing framing = pt::framingOf(deviceID);
    pt::encode(pt::readData(framing, pt::addressBytes(address, width)), bypass_prefix_insts.size());
    passThroughOn(true);
    if (width == 4)
        setFourByteMode(framing, true);
    return readBytes(framing, address, kSectorBytes, width, "spi_export");
}

namespace {

void writeSectorFile(const std::string &path, std::uint64_t address, const std::vector<std::uint8_t> &sector)
{
    QFile file(QString::fromStdString(path));
    // Address 0 starts a new file and any other address appends. The address is not used as a file
    // position, so a correct image needs its sectors in ascending order from 0.
    const QIODevice::OpenMode mode = address == 0 ? QIODevice::WriteOnly | QIODevice::Truncate
                                                  : QIODevice::WriteOnly | QIODevice::Append;
    if (!file.open(mode))
        throw vx::Error("cannot write the flash image " + path + ": " + file.errorString().toStdString());
    const qint64 n
        = file.write(reinterpret_cast<const char *>(sector.data()), static_cast<qint64>(sector.size()));
    // The flush brings a failed disk write to light here, while it can still be reported.
    if (n != static_cast<qint64>(sector.size()) || !file.flush())
        throw vx::Error("cannot write the flash image " + path + ": " + file.errorString().toStdString());
    file.close();
}

} // namespace

void SPIFlash_Program::spi_export_sector(
    const std::string &deviceID, const std::string &outputfile, long long sector_address)
{
    const int width = addressWidth();
    const long long reachableBytes = reachablePages(width) * static_cast<long long>(kPageBytes);
    if (sector_address < 0 || sector_address % static_cast<long long>(kSectorBytes) != 0
        || sector_address >= reachableBytes)
        throw vx::ValueError(
            "spi_export_sector: " + lowerHex(static_cast<std::uint64_t>(std::max(0LL, sector_address)))
            + " is no sector address below " + lowerHex(static_cast<std::uint64_t>(reachableBytes)));
    const auto address = static_cast<std::uint64_t>(sector_address);
    const spiflash::AddressModeRestore restore = restoreAddressModeOnExit(pt::framingOf(deviceID));
    writeSectorFile(outputfile, address, readSector(deviceID, address, width));
    if (width == 4) {
        passThroughOn(false);
        setFourByteMode(pt::framingOf(deviceID), false);
    }
}

void SPIFlash_Program::spi_export(const std::string &deviceID, const std::string &outputfile)
{
    const long long mbit = flashMbit();
    const std::uint64_t bytes = static_cast<std::uint64_t>(mbit) * kBytesPerMbit;
    const int width = mbit > spiflash::kMaxThreeByteMbit ? 4 : 3;
    if (static_cast<long long>(bytes / kPageBytes) > kFourBytePages)
        throw vx::ValueError(
            "spi_export: a flash of " + std::to_string(mbit) + " Mbit is beyond four address bytes");
    const Framing framing = pt::framingOf(deviceID);
    if (bytes > 0)
        pt::encode(pt::readData(framing, pt::addressBytes(0, width)), bypass_prefix_insts.size());

    const spiflash::AddressModeRestore restore = restoreAddressModeOnExit(framing);
    // Whole sectors go to the side file; the target is only replaced by a complete image.
    spiflash::ImageFileWriter file(outputfile);
    std::uint64_t sectorsKept = 0;
    for (std::uint64_t address = 0; address < bytes; address += kSectorBytes) {
        if (stopRequested()) {
            reportTerminated();
            return;
        }
        // The last sector left the TAP in Shift-DR; the status read starts from Run-Test/Idle.
        jtag_reset();
        const std::string status = readStatusRegister().first;
        const std::string id = readSPI_ID(deviceID);
        Q_EMIT msgChanged(vx::msg_info("Current 0x" + id + " Status: 0x" + status
                              + ", Sector address: " + lowerHex(address)),
            0);
        if (id != spi->idcode) {
            std::string text = "SPI flash ID " + id + " differs from " + spi->idcode + " at sector address "
                + lowerHex(address) + ": export stopped";
            if (sectorsKept > 0)
                text += "; the " + std::to_string(sectorsKept) + " sectors read before are in "
                    + file.partialPath();
            setErrorMsg(text);
            return;
        }
        file.append(readSector(deviceID, address, width));
        ++sectorsKept;
        setProgress("Exporting...", static_cast<int>(address * 100 / bytes));
    }
    if (sectorsKept > 0) {
        if (width == 4) {
            passThroughOn(false);
            setFourByteMode(framing, false);
        }
        file.commit();
    }
    setProgress("Exported Done...", 100);
}

void SPIFlash_Program::spi_import(const std::string &bitstreamFile, const std::string &deviceID, bool verify)
{
    const long long start = spi_start_address;
    const long long mbit = flashMbit();
    const long long flashPages = mbit * kPagesPerMbit;
    const int width = mbit > spiflash::kMaxThreeByteMbit ? 4 : 3;
    if (flashPages > kFourBytePages)
        throw vx::ValueError(
            "spi_import: a flash of " + std::to_string(mbit) + " Mbit is beyond four address bytes");
    if (start < 0 || (flashPages > 0 && start >= flashPages))
        throw vx::ValueError("spi_import: start page 0x" + pageText(std::max(0LL, start))
            + " lies beyond the " + std::to_string(flashPages) + " pages of the flash");
    // The whole image fits from the start page, or nothing is sent (a missing file fails below).
    const char *op = "spi_import";
    spiflash::requireImage(spi.get(), start,
        static_cast<std::uint64_t>(QFileInfo(QString::fromStdString(bitstreamFile)).size()), width, op);
    // The loop runs to the flash's end at most; the image's end ends it.
    const long long count = std::max(0LL, flashPages - start);
    const Framing framing = pt::framingOf(deviceID);
    if (count > 0)
        pt::encode(pt::command(framing, kWriteEnable), bypass_prefix_insts.size());

    jtag_reset();
    writeDataBuffer = bitstream::ByteList();

    setProgress("Programming", 0);
    setMsg("SPI start of address: 0x" + pageText(start) + "00");
    setMsg("total pages: " + std::to_string(flashPages));
    QFile image(QString::fromStdString(bitstreamFile));
    if (!image.open(QIODevice::ReadOnly))
        throw vx::Error(
            "cannot open the flash image " + bitstreamFile + ": " + image.errorString().toStdString());
    const auto imageBytes = static_cast<std::uint64_t>(image.size());
    spiflash::requireImage(spi.get(), start, imageBytes, width, op);
    const std::uint64_t first = static_cast<std::uint64_t>(start) * kPageBytes;

    const spiflash::AddressModeRestore restore = restoreAddressModeOnExit(framing);
    spiflash::KeptBytes kept;
    long long lastErased = -1;
    std::vector<std::uint8_t> page(kPageBytes);
    for (long long i = 0; i < count; ++i) {
        if (i % kPagesPerSector == 0) {
            const std::string status = readStatusRegister().first;
            const std::string id = readSPI_ID(deviceID);
            Q_EMIT msgChanged(vx::msg_info("0x" + id + " Status: 0x" + status + ", Sector address: "
                                  + lowerHex(static_cast<std::uint64_t>(i) * kPageBytes)),
                0);
            if (id != spi->idcode) {
                setErrorMsg("SPI flash ID " + id + " differs from " + spi->idcode + " at image offset "
                    + lowerHex(static_cast<std::uint64_t>(i) * kPageBytes) + ": import stopped after "
                    + std::to_string(i) + " pages");
                return;
            }
        }
        passThroughOn(true);
        if (stopRequested()) {
            reportTerminated();
            return;
        }
        if (i == 0 && imageBytes > 0 && prepareImage(framing, first, first + imageBytes, width, kept, op))
            return;
        const QByteArray chunk = image.read(static_cast<qint64>(kPageBytes));
        if (chunk.isEmpty()) {
            if (image.error() != QFileDevice::NoError)
                throw vx::Error("cannot read the flash image " + bitstreamFile + ": "
                    + image.errorString().toStdString());
            break;
        }
        // A short last part: the rest of its page as the flash held it (FF when it was erased).
        std::fill(page.begin(), page.end(), std::uint8_t { 0xFF });
        kept.overlay(start + i, page.data());
        std::copy(chunk.begin(), chunk.end(), page.begin());
        for (std::uint8_t b : page)
            writeDataBuffer->append(b);
        if (eraseAndWrite(framing, start + i, page.data(), width, lastErased, kept, op))
            return;
        setProgress("Programming...", static_cast<int>(i * 100 / count));
    }
    finishProgramming(deviceID, start, count, width, verify);
}
