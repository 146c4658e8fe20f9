#include "onchip/embflash_program.h"

#include "base/errors.h"
#include "base/hex.h"
#include "catalogue/base_transform.h"
#include "catalogue/devices.h"
#include "catalogue/flash_kinds.h"
#include "jtag/instrctions.h"
#include "jtag/status_codes.h"

#include <string_view>

namespace {

using instrctions::JTAG;

// TMS paths of the scans (TDI low): into Shift-DR; out through Update-DR; out with two
// more clocks in Run-Test/Idle after a word.
constexpr mpsse::Text kToShiftDr = mpsse::text(mpsse::tmsMove("100"));
constexpr mpsse::Text kToIdle = mpsse::text(mpsse::tmsMove("10"));
constexpr mpsse::Text kWordToIdle = mpsse::text(mpsse::tmsMove("1000"));
// A 32-bit scan's data, LSB first with TDI: three bytes with one byte command; the last byte
// as seven bits and the exit bit with TMS high, or as eight bits staying in Shift-DR.
constexpr std::size_t kWholeBytes = 3;
constexpr std::size_t kByteShiftHead = mpsse::text(mpsse::byteShift(mpsse::kBytesOutLsb, kWholeBytes)).size();
constexpr mpsse::Text kSevenBits = mpsse::text(mpsse::bitShift(mpsse::kBitsOutLsb, 7));
constexpr mpsse::Text kEightBits = mpsse::text(mpsse::bitShift(mpsse::kBitsOutLsb, 8));
constexpr mpsse::Text kExitBitHigh = mpsse::text(mpsse::tmsMove("1", true));
constexpr mpsse::Text kExitBitLow = mpsse::text(mpsse::tmsMove("1", false));
// A scan picks between texts of one length each, so its piece is filled by fixed-size copies.
static_assert(kSevenBits.size() == kEightBits.size() && kExitBitHigh.size() == kExitBitLow.size());
// The TSMC erase scan: seven 0 bits in Shift-DR; one more and on to Pause-DR; through
// Exit2-DR once more through Shift-DR (one bit) to Update-DR and Run-Test/Idle.
constexpr mpsse::Text kTsmcSevenZeros = mpsse::text(mpsse::bitShift(mpsse::kBitsOutLsb, 7, 0x00));
constexpr mpsse::Text kTsmcToPause = mpsse::text(mpsse::tmsMove("10"));
constexpr mpsse::Text kTsmcPauseToIdle = mpsse::text(mpsse::tmsMove("10110"));
// The end of the SMIC erase scan: one more 0 bit, Update-DR, two clocks in Run-Test/Idle.
constexpr mpsse::Text kSmicEnd = mpsse::text(mpsse::tmsMove("1100"));
constexpr int kRowAddressShift = 6;
const std::string kErasedByte = "FF";

/// The waits of one flash kind, in ns; 0 for none.
struct RowWaits {
    double word = 0;
    double row = 0;
};

RowWaits rowWaits(const std::optional<std::string> &eflash, bool pageErase)
{
    const vx::FlashKind *kind = vx::findFlashKind(eflash);
    if (!kind)
        return {};
    return { kind->word_wait_ns, pageErase ? kind->page_erase_row_wait_ns : kind->row_wait_ns };
}

bool isByteText(const std::string &text)
{
    return text.size() == 2 && vx::hex::byteValue(text[0], text[1]) >= 0;
}

void requireRow(long long row, const char *what)
{
    if (row < 0 || row >= EMBFlash_Program::kRowCount)
        throw vx::ValueError(std::string(what) + " " + std::to_string(row) + " is outside 0 to "
            + std::to_string(EMBFlash_Program::kRowCount - 1));
}

/// The words of row data as the scans take them: eight hex digits a word, its least
/// significant byte (the last in row order) first. Checks and reorders in one pass.
/// @throws vx::ValueError for a length that is not a whole number of words or an entry that
///         is not two hex digits
std::string lsbFirstWords(const std::vector<std::string> &data)
{
    constexpr std::size_t word = EMBFlash_Program::kBytesPerWord;
    if (data.size() % word != 0)
        throw vx::ValueError(
            "row data of " + std::to_string(data.size()) + " bytes is not a whole number of words");
    std::string out(2 * data.size(), '0');
    for (std::size_t at = 0; at < data.size(); at += word) {
        for (std::size_t k = 0; k < word; ++k) {
            const std::size_t i = at + word - 1 - k;
            const std::string &b = data[i];
            if (!isByteText(b))
                throw vx::ValueError("row data entry " + std::to_string(i) + " is not two hex digits");
            out[2 * (at + k)] = b[0];
            out[2 * (at + k) + 1] = b[1];
        }
    }
    return out;
}

std::string upper(std::string text)
{
    for (char &c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

} // namespace

EMBFlash_Program::EMBFlash_Program(QObject *parent)
    : Base_JTAG_Mode(parent)
{
}

// ---- row writes ----

void EMBFlash_Program::queueScan(const char *lsbFirstBytes, std::string_view end)
{
    // What write() queues for these 32 bits shifted LSB first without read-back: three bytes
    // with one byte command, the last as bits. A row has 65 scans, so each goes as one piece
    // with what follows it (the word wait), not as one piece per command.
    const std::string_view bytes(lsbFirstBytes, 2 * kWholeBytes);
    const std::string_view lastByte(lsbFirstBytes + bytes.size(), 2);
    const bool exit = bypass_prefix_insts.empty();
    const std::string_view bits((exit ? kSevenBits : kEightBits).c_str(), kSevenBits.size());
    // The last bit leaves Shift-DR.
    const bool high = (vx::hex::byteValue(lastByte[0], lastByte[1]) & 0x80) != 0;
    const std::string_view exitBit((high ? kExitBitHigh : kExitBitLow).c_str(), kExitBitLow.size());
    std::string piece(kToShiftDr.size() + kByteShiftHead + bytes.size() + bits.size() + lastByte.size()
            + (exit ? exitBit.size() + end.size() : 0),
        '0');
    char *at = &piece[0];
    const auto put = copyTo(at);
    put(kToShiftDr);
    byteShift(put, mpsse::kBytesOutLsb, bytes);
    put(bits);
    put(lastByte);
    if (exit) {
        put(exitBit);
        put(end);
        sendDataByteBuffer.push_back(std::move(piece));
        return;
    }
    sendDataByteBuffer.push_back(std::move(piece));
    // Zeros for the bypass registers between TDI and the target put the 32 bits in place.
    write(std::string(bypass_prefix_insts.size(), '0'), false, true, std::string(), false, false);
    sendDataByteBuffer.emplace_back(end);
}

void EMBFlash_Program::jtag_ef_prog_write_one_X_address(long long addr)
{
    requireRow(addr, "row");
    const std::uint32_t value = static_cast<std::uint32_t>(addr) << kRowAddressShift;
    char bytes[8];
    for (int k = 0; k < 4; ++k)
        vx::hex::writeByte(bytes + 2 * k, static_cast<std::uint8_t>(value >> (8 * k)));
    queueScan(bytes, kToIdle);
}

void EMBFlash_Program::jtag_ef_prog_one_Y(const std::vector<std::string> &Y_data_bytes)
{
    if (Y_data_bytes.size() != kBytesPerWord)
        throw vx::ValueError("a word has four bytes, not " + std::to_string(Y_data_bytes.size()));
    const std::string word = lsbFirstWords(Y_data_bytes);
    queueScan(word.data(), kWordToIdle);
}

void EMBFlash_Program::jtag_ef_prog_one_X(
    const std::vector<std::string> &data_bytes, long long address, bool ef_info)
{
    requireRow(address, "row");
    const std::string words = lsbFirstWords(data_bytes);
    const RowWaits waits = rowWaits(eflash, ef_need_page_erase);

    // Every word scan of a row ends the same way, its return and the word wait: that text is
    // built once, on its own, and goes in the piece of each word scan.
    std::string wordEnd = kWordToIdle.c_str();
    if (waits.word > 0) {
        std::vector<std::string> queued;
        queued.swap(sendDataByteBuffer);
        run_test(waits.word);
        for (const std::string &piece : sendDataByteBuffer)
            wordEnd += piece;
        sendDataByteBuffer.swap(queued);
    }

    // A row is a piece or two per word; growing the buffer as it fills would cost more.
    constexpr std::size_t kPiecesPerWord = 2;
    sendDataByteBuffer.reserve(
        sendDataByteBuffer.size() + 64 + kPiecesPerWord * data_bytes.size() / kBytesPerWord);
    writeInst(JTAG::ISC_ENABLE, false);
    writeInst(ef_info ? JTAG::JTAG_EF_INFO_PROGRAM : JTAG::JTAG_EF_PROGRAM, false);
    if (address > 0)
        loop_in_RTI(kAddressWaitNs);
    jtag_ef_prog_write_one_X_address(address);
    loop_in_RTI(kAddressWaitNs);
    for (std::size_t at = 0; at < words.size(); at += 2 * kBytesPerWord)
        queueScan(words.data() + at, wordEnd);
    if (waits.row > 0)
        run_test(waits.row);
    flushSendBuffer();
}

// ---- read-back and verify ----

void EMBFlash_Program::enterReadMode(long long startRow, bool ef_info)
{
    writeInst(JTAG::ISC_ENABLE);
    writeInst(ef_info ? JTAG::JTAG_EF_INFO_READ : JTAG::JTAG_EF_READ);
    loop_in_RTI(kReadModeWaitNs);
    jtag_ef_prog_write_one_X_address(startRow);
    flushSendBuffer();
}

void EMBFlash_Program::leaveReadMode()
{
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
}

std::vector<std::string> EMBFlash_Program::jtag_ef_read_one_Y(const std::vector<std::string> &Y_data_bytes)
{
    const std::string digits = base_transform::bin2hex(read(32));
    std::string expected;
    for (const std::string &b : Y_data_bytes)
        expected += b;
    if (upper(expected) != digits)
        ef_verified = false;
    return { digits.substr(0, 2), digits.substr(2, 2), digits.substr(4, 2), digits.substr(6, 2) };
}

std::vector<std::string> EMBFlash_Program::jtag_ef_read_one_X(
    const std::vector<std::string> &data_bytes, long long address, bool ef_info)
{
    (void)address;
    (void)ef_info;
    std::vector<std::string> out;
    out.reserve((data_bytes.size() + kBytesPerWord - 1) / kBytesPerWord * kBytesPerWord);
    for (std::size_t at = 0; at < data_bytes.size(); at += kBytesPerWord) {
        const std::size_t end = std::min(data_bytes.size(), at + kBytesPerWord);
        const std::vector<std::string> expected(data_bytes.begin() + static_cast<std::ptrdiff_t>(at),
            data_bytes.begin() + static_cast<std::ptrdiff_t>(end));
        const std::vector<std::string> got = jtag_ef_read_one_Y(expected);
        out.insert(out.end(), got.begin(), got.end());
    }
    return out;
}

bool EMBFlash_Program::jtag_ef_verify(
    const std::vector<std::string> &buf, bool ef_info, long long address_from)
{
    requireRow(address_from, "start row");
    setProgress(kVerifying, 0);
    ef_verified = true;
    const long long rows = static_cast<long long>(buf.size() / kBytesPerRow);
    enterReadMode(address_from, ef_info);
    for (long long i = 0; i < rows; ++i) {
        if (stopThread().value_or(false)) {
            ef_verified = false;
            break;
        }
        const auto from = buf.begin() + static_cast<std::ptrdiff_t>(i * kBytesPerRow);
        jtag_ef_read_one_X(std::vector<std::string>(from, from + kBytesPerRow));
        if (!ef_verified) {
            setErrorMsg(kVerifyFailedAt + std::to_string(i));
            break;
        }
        setProgress(kVerifying, static_cast<int>(i * 100 / (address_from + rows)));
    }
    leaveReadMode();
    setProgress(kVerifying, 100);
    return ef_verified;
}

std::vector<std::string> EMBFlash_Program::jtag_ef_read(
    int X_Addr_num, const std::string &deviceID, bool ef_info)
{
    (void)deviceID;
    if (X_Addr_num < 0)
        throw vx::ValueError("a row count must not be negative");
    // Compared against a placeholder only so that a row read is the verify's row read.
    static const std::vector<std::string> placeholder(kBytesPerRow, "A5");
    std::vector<std::string> result;
    result.reserve(static_cast<std::size_t>(X_Addr_num) * kBytesPerRow);
    enterReadMode(0, ef_info);
    for (int i = 0; i < X_Addr_num; ++i) {
        const std::vector<std::string> row = jtag_ef_read_one_X(placeholder);
        result.insert(result.end(), row.begin(), row.end());
    }
    leaveReadMode();
    return result;
}

// ---- erase ----

bool EMBFlash_Program::ef_erase(const std::string &deviceID, bool smic_2nd)
{
    for (int attempt = 1; attempt <= kEraseAttempts; ++attempt) {
        setProgress(attempt == 1 ? kErasing : kRetryErase, 0);
        if (ef_erase_once(deviceID, smic_2nd))
            return true;
    }
    return false;
}

bool EMBFlash_Program::ef_erase_once(const std::string &deviceID, bool smic_2nd)
{
    const vx::DevicePtr device = vx::getDeviceByIdcode(deviceID);
    const vx::FlashKind *kind = vx::findFlashKind(device ? device->embflash_type : std::nullopt);
    bool result = false;
    if (kind) {
        switch (kind->erase) {
        case vx::EraseForm::Tsmc:
            return eraseTsmc(deviceID, kind->erase_pulse_ns);
        case vx::EraseForm::Zovav:
            return eraseZovav(kind->erase_pulse_ns);
        case vx::EraseForm::Smic:
            result = eraseSmic(deviceID, smic_2nd, kind->erase_pulse_ns);
            break;
        }
    }
    setProgress(kErasing, 100);
    return result;
}

void EMBFlash_Program::configClearTsmc()
{
    writeInst(JTAG::READ_ID_CODE);
    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::ISC_ERASE);
    writeInst(JTAG::ISC_NOOP);
    loop_in_RTI(kTsmcClearWaitNs, 0, true);
    writeInst(JTAG::ERASE_DONE);
    writeInst(JTAG::ISC_NOOP);
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
}

void EMBFlash_Program::configClearZovav()
{
    writeInst(JTAG::READ_ID_CODE);
    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::ISC_ERASE);
    writeInst(JTAG::ISC_NOOP);
    loop_in_RTI(kZovavClearWaitNs, 0, true);
    writeInst(JTAG::ERASE_DONE);
    writeInst(JTAG::ISC_NOOP);
    clock().sleepSeconds(kZovavClearPauseSeconds);
}

void EMBFlash_Program::tsmcErasePulse(double pulseNs, bool flushPulse)
{
    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::JTAG_EF_ERASE);
    loop_in_RTI(kTsmcPulseSetupNs);
    sendDataByteBuffer.emplace_back(kToShiftDr);
    // In Shift-DR these clocks shift 0 bits.
    loop_in_RTI(kTsmcPulseSetupNs);
    sendDataByteBuffer.emplace_back(kTsmcSevenZeros);
    sendDataByteBuffer.emplace_back(kTsmcToPause);
    sendDataByteBuffer.emplace_back(kTsmcPauseToIdle);
    flushSendBuffer();
    run_test(pulseNs);
    if (flushPulse)
        flushSendBuffer();
    // Without the flush the pulse's clocks leave ahead of this instruction scan.
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
}

bool EMBFlash_Program::allErased(const std::vector<std::string> &bytes)
{
    for (const std::string &b : bytes) {
        if (b != kErasedByte)
            return false;
    }
    return true;
}

bool EMBFlash_Program::rowZeroBlank(const std::string &deviceID, bool ef_info)
{
    return allErased(jtag_ef_read(1, deviceID, ef_info));
}

bool EMBFlash_Program::eraseTsmc(const std::string &deviceID, double pulseNs)
{
    const bool background = backgroundProgramming != 0;
    std::string status = readStatusRegister().first;
    if (!background) {
        if (StatusCodes::hasDoneFinal(status)) {
            configClearTsmc();
            status = readStatusRegister().first;
            if (StatusCodes::hasDoneFinal(status))
                configClearTsmc();
        }
        status = readStatusRegister().first;
        if (StatusCodes::hasDoneFinal(status))
            return false;
    }
    if (!StatusCodes::hasPOR(status) || !StatusCodes::hasVld(status)) {
        setErrorMsg(kPorVldLow);
        return false;
    }
    readIDCode();
    tsmcErasePulse(pulseNs, true);
    if (!background) {
        writeInst(JTAG::READ_ID_CODE);
        writeInst(JTAG::REPROGRAM);
        writeInst(JTAG::ISC_NOOP);
        clock().sleepSeconds(kReprogramPauseSeconds);
    }
    readIDCode();
    readIDCode();
    readStatusRegister();
    readStatusRegister();
    bool result;
    if (background) {
        result = rowZeroBlank(deviceID);
    } else {
        status = readStatusRegister().first;
        result = status == kErasedStatus || status == kErasedStatusSecond;
    }
    setProgress(kErasing, 100);
    return result;
}

bool EMBFlash_Program::eraseSmic(const std::string &deviceID, bool smic_2nd, double pulseNs)
{
    jtag_reset();
    writeInst(JTAG::ISC_ENABLE);
    if (smic_2nd)
        writeInst(JTAG::JTAG_EF_2ND_ENABLE);
    writeInst(JTAG::JTAG_EF_ERASE);
    moveTAPState(TAP::IDLE, TAP::DRSHIFT);
    // In Shift-DR: the pulse lasts as long as the register shifts.
    run_test(pulseNs);
    sendDataByteBuffer.emplace_back(kSmicEnd);
    flushSendBuffer();
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
    readStatusRegister();

    // The pulse reports nothing: an erase that did not take shows in row 0 of each area it
    // clears. While the second flash is enabled the main-array read reaches it; the
    // information area is the first flash's.
    const vx::DevicePtr device = vx::getDeviceByIdcode(deviceID);
    const bool hasInfo = device && device->info_x_address_count.value_or(0) > 0;
    auto firstFlashBlank = [&]() {
        const bool main = rowZeroBlank(deviceID);
        const bool info = !hasInfo || rowZeroBlank(deviceID, true);
        return main && info;
    };
    if (!smic_2nd)
        return firstFlashBlank();
    const bool second = rowZeroBlank(deviceID);
    ef_2nd_disable(deviceID);
    const bool first = firstFlashBlank();
    // The erase leaves the second flash enabled for the writes that follow it.
    ef_2nd_enable(deviceID);
    return first && second;
}

bool EMBFlash_Program::eraseZovav(double pulseNs)
{
    configClearZovav();
    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::JTAG_EF_ERASE);
    static const std::string zeros(32, '0');
    for (int i = 0; i < kZovavEraseScans; ++i) {
        moveTAPState(TAP::IDLE, TAP::DRSHIFT);
        write(zeros, false, true, std::string(), false, true);
        moveTAPState(TAP::DREXIT1, TAP::IDLE);
    }
    run_test(pulseNs);
    flushSendBuffer();
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
    clock().sleepSeconds(kZovavErasePauseSeconds);
    return !StatusCodes::hasDoneFinal(readStatusRegister().first);
}

void EMBFlash_Program::ef_erase_ZOVAV()
{
    tsmcErasePulse(vx::findFlashKind(vx::EFlash::TSMC)->erase_pulse_ns, false);
}

void EMBFlash_Program::ef_2nd_enable(const std::string &deviceID)
{
    (void)deviceID;
    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::JTAG_EF_2ND_ENABLE);
    writeInst(JTAG::ISC_DISABLE);
}

void EMBFlash_Program::ef_2nd_disable(const std::string &deviceID)
{
    (void)deviceID;
    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::JTAG_EF_2ND_DISABLE);
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
}

void EMBFlash_Program::jtag_ef_read_and_save(const std::string &deviceID, const std::string &save_to)
{
    (void)deviceID;
    (void)save_to;
}

void EMBFlash_Program::ef_set_unautoboot(const std::string &deviceID)
{
    (void)deviceID;
}

void EMBFlash_Program::ef_set_autoboot(const std::string &deviceID)
{
    (void)deviceID;
}
