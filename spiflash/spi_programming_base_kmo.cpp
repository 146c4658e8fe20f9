#include "spiflash/spi_programming_base_kmo.h"

#include "base/hex.h"
#include "jtag/mpsse.h"
#include "spiflash/loader_frame.h"
#include "spiflash/spi_nor_commands.h"

#include <cstdio>

namespace fr = spiflash::frame;

namespace {

// SPI NOR op codes as the frames carry them: fixed, not taken from the flash record.
const std::string kWriteEnable = vx::hex::byteText(spiflash::spi_nor::kWriteEnable);
const std::string kWriteDisable = vx::hex::byteText(spiflash::spi_nor::kWriteDisable);
const std::string kChipErase = vx::hex::byteText(spiflash::spi_nor::kChipErase);
const std::string kPageProgram = vx::hex::byteText(spiflash::spi_nor::kPageProgram);
const std::string kReadData = vx::hex::byteText(spiflash::spi_nor::kReadData);
const std::string kReadStatus = vx::hex::byteText(spiflash::spi_nor::kReadStatus1);

// Byte shifts of the frame bodies, most significant bit first; those that capture also read.
constexpr mpsse::Text kOneByteOut = mpsse::text(mpsse::byteShift(mpsse::kBytesOutMsb, 1));
/// RDID and three bytes that clock its answer out.
constexpr mpsse::Text kJedecBody = mpsse::text(
    mpsse::byteShift(mpsse::kBytesInOutMsb, 4), { spiflash::spi_nor::kReadJedecId, 0x00, 0x00, 0x00 });
/// The status command and one answer byte.
constexpr mpsse::Text kStatusBody = mpsse::text(mpsse::byteShift(mpsse::kBytesInOutMsb, 2));
/// Command and four address bytes.
constexpr mpsse::Text kTransferBody = mpsse::text(mpsse::byteShift(mpsse::kBytesInOutMsb, 5));
/// Command and three or four address bytes.
constexpr mpsse::Text kPageOut3 = mpsse::text(mpsse::byteShift(mpsse::kBytesOutMsb, 4));
constexpr mpsse::Text kPageOut4 = mpsse::text(mpsse::byteShift(mpsse::kBytesOutMsb, 5));
constexpr mpsse::Text kPageDataOut = mpsse::text(mpsse::byteShift(mpsse::kBytesOutMsb, 256));
constexpr mpsse::Text kPageDataIn = mpsse::text(mpsse::byteShift(mpsse::kBytesInOutMsb, 256));

// Fills on the right, so the command stays in the first byte: "05" becomes "0500", but a single
// "5" becomes "5000". A value that is already long enough comes back unchanged; nothing is cut.
std::string padRight(const std::string &value, std::size_t digits)
{
    std::string out = value;
    if (out.size() < digits)
        out.append(digits - out.size(), '0');
    return out;
}

std::string milliseconds(vx::Clock::Duration d)
{
    // The cast drops any fraction, so 1500 microseconds read as "1 ms".
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

} // namespace

SpiProgrammingBaseKMO::SpiProgrammingBaseKMO(QObject *parent)
    : Bscan2spi(parent)
{
}

void SpiProgrammingBaseKMO::setBusyTimeouts(vx::Clock::Duration program, vx::Clock::Duration erase)
{
    m_programTimeout = program;
    m_eraseTimeout = erase;
}

// ---- frames and answers ----

void SpiProgrammingBaseKMO::requireHex(
    const std::string &value, std::size_t minDigits, std::size_t maxDigits, const char *operation)
{
    // Length is tested as well as content because the frame bodies announce fixed byte counts. The
    // message quotes at most 16 characters, which keeps a bad 512-digit page out of the error
    // text.
    if (value.size() < minDigits || value.size() > maxDigits || !fr::isHex(value)) {
        const std::string range = minDigits == maxDigits
            ? std::to_string(minDigits)
            : std::to_string(minDigits) + " to " + std::to_string(maxDigits);
        throw vx::ValueError(std::string(operation) + ": '" + value.substr(0, 16)
            + (value.size() > 16 ? "..." : "") + "' is not " + range + " hex digits");
    }
}

void SpiProgrammingBaseKMO::requirePage(long long address, bool fourBytes, const char *operation)
{
    // The index is multiplied by 256 to give the byte address, so 65535 reaches 0xFFFF00, the last
    // page three address bytes can name. The signed wide type lets negative and oversized indexes
    // arrive here unwrapped.
    const long long max = fourBytes ? fr::kMaxPage4 : fr::kMaxPage3;
    if (address < 0 || address > max)
        throw vx::ValueError(std::string(operation) + ": page index " + std::to_string(address)
            + " is outside 0 to " + std::to_string(max));
}

void SpiProgrammingBaseKMO::beginFrame(const char *op)
{
    moveTAPState(TAP::IDLE, TAP::DRSHIFT);
    sendDataByteBuffer.emplace_back(fr::kHeaderHead);
    sendDataByteBuffer.push_back(std::string(fr::kHeaderMagic) + op);
}

void SpiProgrammingBaseKMO::endFrame(bool split)
{
    // This clock moves the TAP from Shift-DR to Exit1-DR, which is why the move below starts at
    // DREXIT1. It has to be the last thing queued for the frame's data.
    sendDataByteBuffer.emplace_back(fr::kExitClock);
    if (split)
        flushSendBuffer();
    moveTAPState(TAP::DREXIT1, TAP::IDLE);
}

std::vector<std::uint8_t> SpiProgrammingBaseKMO::answer(std::size_t count, const char *operation)
{
    // Rethrows with the operation's name in front, always as a plain CableError. The
    // SpiFlashTimeout of waitIdle is thrown outside this call and keeps its own type.
    try {
        // Earlier commands' answers that are still owed are skipped, not returned. The wait
        // polls at the cable's own pace, not at the pause between busy polls.
        return readAnswer(count);
    } catch (const vx::CableError &e) {
        throw vx::CableError(std::string(operation) + ": " + e.what());
    }
}

// ---- single-byte commands, ID, status ----

void SpiProgrammingBaseKMO::transfer8bits(const std::string &value)
{
    requireHex(value, 2, 2, "transfer8bits");
    beginFrame(fr::kOpByte);
    sendDataByteBuffer.emplace_back(kOneByteOut);
    sendDataByteBuffer.push_back(value);
    endFrame();
}

void SpiProgrammingBaseKMO::writeEnable()
{
    transfer8bits(kWriteEnable);
}

void SpiProgrammingBaseKMO::writeDisable()
{
    transfer8bits(kWriteDisable);
}

std::string SpiProgrammingBaseKMO::readSpiId()
{
    // Bytes left from earlier traffic would otherwise be taken for the start of the ID.
    dropStaleData();
    beginFrame(fr::kOpJedecId);
    sendDataByteBuffer.emplace_back(kJedecBody);
    sendDataByteBuffer.emplace_back(fr::kLateByte);
    endFrame();
    // No send-immediate: the cable returns the bytes when its latency timer runs out.
    return fr::jedecBits(answer(fr::kJedecAnswerBytes, "readSpiId"));
}

int SpiProgrammingBaseKMO::waitIdle(
    const std::string &value, vx::Clock::Duration timeout, const char *operation)
{
    const std::string command = padRight(value, 4);
    dropStaleData();
    vx::Clock &c = clock();
    const vx::Clock::Duration start = c.now();
    for (;;) {
        beginFrame(fr::kOpStatus);
        sendDataByteBuffer.emplace_back(kStatusBody);
        sendDataByteBuffer.push_back(command);
        sendDataByteBuffer.emplace_back(fr::kLateByte);
        endFrame();
        flushFTDIBuffer();
        const std::uint8_t status = fr::statusByte(answer(fr::kStatusAnswerBytes, operation));
        if ((status & spiflash::status::kWriteInProgress) == 0)
            return 0;
        if (c.now() - start >= timeout) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", status);
            throw SpiFlashTimeout(std::string(operation) + ": the SPI flash is still busy after "
                + milliseconds(timeout) + " (status " + hex + ")");
        }
        c.sleep(m_busyPollInterval);
    }
}

int SpiProgrammingBaseKMO::spiBusy(const std::string &value)
{
    requireHex(value, 1, 4, "spiBusy");
    // Called by itself the wait may follow any operation: allow for the longest one.
    return waitIdle(value, m_eraseTimeout, "spiBusy");
}

void SpiProgrammingBaseKMO::transfer(const std::string &value)
{
    requireHex(value, 1, 10, "transfer");
    beginFrame(fr::kOpPage4);
    sendDataByteBuffer.emplace_back(kTransferBody);
    // Ten digits are the five bytes announced by kTransferBody; fewer would make the cable take
    // the following command bytes as data.
    sendDataByteBuffer.push_back(padRight(value, 10));
    sendDataByteBuffer.emplace_back(kPageDataIn);
    sendDataByteBuffer.push_back(fr::zeroPage());
    endFrame();
    flushFTDIBuffer();
    answer(fr::kTransferAnswerBytes, "transfer");
}

// ---- pages and chip erase ----

void SpiProgrammingBaseKMO::programPage(
    long long address, const std::string &value, bool fourBytes, const char *operation)
{
    requirePage(address, fourBytes, operation);
    requireHex(value, fr::kPageHexDigits, fr::kPageHexDigits, operation);
    transfer8bits(kWriteEnable);
    beginFrame(fourBytes ? fr::kOpPage4 : fr::kOpPage3);
    sendDataByteBuffer.emplace_back(fourBytes ? kPageOut4 : kPageOut3);
    sendDataByteBuffer.push_back(fr::pageAddress(kPageProgram.c_str(), address, fourBytes ? 6 : 4));
    sendDataByteBuffer.emplace_back(kPageDataOut);
    sendDataByteBuffer.push_back(value);
    endFrame();
    waitIdle(kReadStatus, m_programTimeout, operation);
}

void SpiProgrammingBaseKMO::programOnePage260(long long address, const std::string &value)
{
    programPage(address, value, false, "programOnePage260");
}

void SpiProgrammingBaseKMO::programOnePage261(long long address, const std::string &value)
{
    programPage(address, value, true, "programOnePage261");
}

std::string SpiProgrammingBaseKMO::readPage(long long address, bool fourBytes, const char *operation)
{
    requirePage(address, fourBytes, operation);
    dropStaleData();
    beginFrame(fourBytes ? fr::kOpPage4 : fr::kOpPage3);
    sendDataByteBuffer.emplace_back(fourBytes ? kPageOut4 : kPageOut3);
    sendDataByteBuffer.push_back(fr::pageAddress(kReadData.c_str(), address, fourBytes ? 6 : 4));
    sendDataByteBuffer.emplace_back(kPageDataIn);
    sendDataByteBuffer.push_back(fr::zeroPage());
    sendDataByteBuffer.emplace_back(fr::kLateByte);
    endFrame(fourBytes);
    flushFTDIBuffer();
    return fr::pageHex(answer(fr::kPageAnswerBytes, operation));
}

std::string SpiProgrammingBaseKMO::readOnePage260(long long address)
{
    return readPage(address, false, "readOnePage260");
}

std::string SpiProgrammingBaseKMO::readOnePage261(long long address)
{
    return readPage(address, true, "readOnePage261");
}

void SpiProgrammingBaseKMO::bulkErase()
{
    transfer8bits(kWriteEnable);
    transfer8bits(kChipErase);
    flushFTDIBuffer();
    dropStaleData();
    // A timeout throws from here, and the write disable below is then not sent.
    waitIdle(kReadStatus, m_eraseTimeout, "bulkErase");
    transfer8bits(kWriteDisable);
}
