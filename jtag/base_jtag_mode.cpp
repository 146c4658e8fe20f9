/*
 * Queues JTAG work as hex text of MPSSE commands and turns it into cable writes, to scan one FPGA
 * inside a chain of devices. A scan leaves Run-Test/Idle, shifts and moves on; a flush decodes the
 * whole queue into one write, and a read-back then waits for the answer bytes. open_device() has
 * to come first: it sets the connection, the bypass lists and the TCK period that later scans and
 * waits share. The TAP state is not stored, so each step relies on the previous one having left
 * the TAP where its move starts.
 */
#include "jtag/base_jtag_mode.h"

#include "base/errors.h"
#include "base/hex.h"
#include "catalogue/base_transform.h"
#include "jtag/bit_text.h"
#include "jtag/ft_binding.h"
#include "jtag/mpsse.h"
#include "jtag/wipe.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

const std::string kCableOpenFailed = "Cable open failed";
const std::string kCableLost = "Cable lost!";

// Fixed cable set-up values.
constexpr std::uint32_t kInTransferSize = 65536;
constexpr std::uint32_t kOutTransferSize = 65535;
constexpr std::uint32_t kReadTimeoutMs = 0;
constexpr std::uint32_t kWriteTimeoutMs = 5000;
constexpr std::uint8_t kLatencyMs = 16;
constexpr double kSyncWaitSeconds = 0.5;

// Low GPIO byte at set-up: TMS high, TCK and TDI low; the Digilent kind also drives pins 5 to
// 7 high. At close, pin 0 of the high byte becomes an output driven low.
constexpr std::uint8_t kDigilentPins = 0xE0;
constexpr mpsse::Command kFtdiLowByte
    = mpsse::setPins(mpsse::kSetLowByte, mpsse::kPinTms, mpsse::kJtagOutputs);
constexpr mpsse::Command kDigilentLowByte
    = mpsse::setPins(mpsse::kSetLowByte, mpsse::kPinTms | kDigilentPins, mpsse::kJtagOutputs | kDigilentPins);
constexpr mpsse::Text kCloseHighByte = mpsse::text(mpsse::setPins(mpsse::kSetHighByte, 0x00, 0x01));
constexpr mpsse::Text kSendImmediate = mpsse::text(mpsse::command(mpsse::kSendImmediate));

void requireBinary(const std::string &bits, const char *what)
{
    if (!jtag::bits::isBinary(bits))
        throw vx::ValueError(std::string(what) + " is not a bit text");
}

/// Eight '0' characters read as one machine word (same bytes in either byte order).
constexpr std::uint64_t kEightZeroDigits = 0x3030303030303030u;

/// Every byte of a word set to @p b.
constexpr std::uint64_t bytesOf(std::uint8_t b)
{
    return 0x0101010101010101u * b;
}

/// High bit of each byte of @p x (all below 0x80) set where that byte lies in [lo, hi].
constexpr std::uint64_t inRange(std::uint64_t x, std::uint8_t lo, std::uint8_t hi)
{
    // The addend lifts lo exactly to 0x80: for '0' (0x30) it is 0x50, so 0x30 gives 0x80 and 0x2F
    // gives 0x7F. With every byte below 0x80 no sum carries into its neighbour.
    const std::uint64_t atLeastLo = (x + bytesOf(static_cast<std::uint8_t>(0x80 - lo))) & bytesOf(0x80);
    // Same idea one step higher: for '9' (0x39) the addend is 0x46, so 0x39 stays at 0x7F and 0x3A
    // reaches 0x80.
    const std::uint64_t aboveHi = (x + bytesOf(static_cast<std::uint8_t>(0x7F - hi))) & bytesOf(0x80);
    return atLeastLo & ~aboveHi;
}

// The word operations below take the first character as the word's lowest byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the flush's digit decoding is little-endian");

/// Turns eight upper-case hex digits, read as one word @p x, into four bytes at @p out in a
/// few word operations: the flush converts whole rows of queued text.
/// @return false, writing nothing, when any of the eight is something else
bool decodeEightDigits(std::uint64_t x, std::uint8_t *out)
{
    // inRange() needs every byte below 0x80; a larger one would carry into the next byte and spoil
    // its flag.
    if (x & bytesOf(0x80))
        return false;
    const std::uint64_t letters = inRange(x, 'A', 'F');
    if ((inRange(x, '0', '9') | letters) != bytesOf(0x80))
        return false;
    // '0'-'9' carry their value in the low nibble, 'A'-'F' 1-6 there: nine more makes 10-15.
    const std::uint64_t nibbles = (x & bytesOf(0x0F)) + (letters >> 7) * 9;
    // The first digit of each pair is the high nibble of its byte; then the four bytes are
    // packed together.
    std::uint64_t v = ((nibbles & 0x00FF00FF00FF00FFu) << 4) | ((nibbles >> 8) & 0x00FF00FF00FF00FFu);
    // At this point each finished byte sits alone in a 16-bit lane. For "1A2B3C4D" the two folds
    // give 0x4D3C2B1A, which a little-endian store writes as 1A 2B 3C 4D, the order of the text.
    v = (v | (v >> 8)) & 0x0000FFFF0000FFFFu;
    v = (v | (v >> 16)) & 0x00000000FFFFFFFFu;
    const std::uint32_t four = static_cast<std::uint32_t>(v);
    std::memcpy(out, &four, 4);
    return true;
}

// The limit is 8 * 65536 + 8 = 524296 bits: write() splits that length into 65536 whole bytes and
// a final group of 8.
void requireOneCommand(std::size_t bits)
{
    if (bits > Base_JTAG_Mode::kMaxShiftBits)
        throw vx::ValueError("shift of " + std::to_string(bits) + " bits exceeds one MPSSE command");
}

} // namespace

Base_JTAG_Mode::Base_JTAG_Mode(QObject *parent)
    : QObject(parent)
{
}

// Queues nothing: the pin command for closing goes out only through closeDevice().
Base_JTAG_Mode::~Base_JTAG_Mode() = default;

// ---- state, reporting, stop polling ----

std::optional<bool> Base_JTAG_Mode::stopThread()
{
    std::optional<std::string> item = vx::QuitQueue().get();
    if (!item)
        return false;
    if (*item == vx::STOP_REQUEST)
        return true;
    // Callers have three outcomes to tell apart. An optional that holds false still tests as true,
    // so the contained value must be looked at, not just the optional.
    return std::nullopt;
}

// Both records are looked up before the address is parsed. "0x010000" loses its prefix and its low
// byte, leaving "0100", which is page 256.
void Base_JTAG_Mode::setSpiFlash(
    const std::string &flash_name, const std::string &fpga_deviceID, const std::string &start)
{
    spi = vx::ExFlashes::get(flash_name);
    _device = vx::getDeviceByIdcode(fpga_deviceID);

    // "0x" + six digits of a byte address: the two middle bytes are the page. Without the
    // prefix only the low byte is dropped.
    const bool prefixed = start.size() >= 2 && start[0] == '0' && (start[1] == 'x' || start[1] == 'X');
    std::string rest;
    if (prefixed) {
        // At least one digit must remain once the prefix and the last two digits are gone; the
        // check also keeps the unsigned size() - 4 from wrapping.
        if (start.size() <= 4)
            throw vx::ValueError("SPI start address '" + start + "' holds no page digits");
        rest = start.substr(2, start.size() - 4);
    } else {
        if (start.size() <= 2)
            throw vx::ValueError("SPI start address '" + start + "' holds no page digits");
        rest = start.substr(0, start.size() - 2);
    }
    const std::string dec = base_transform::hex2dec(rest);
    if (!dec.empty() && dec[0] == '-')
        throw vx::ValueError("SPI start address '" + start + "' is negative");
    // Nine decimal digits are at most 999999999, which fits an int, so the conversion below cannot
    // go out of range.
    if (dec.size() > 9)
        throw vx::ValueError("SPI start address '" + start + "' is too large");
    spi_start_address = std::stoi(dec);
}

void Base_JTAG_Mode::setMsg(const std::string &msg_text, int msg_mask)
{
    Q_EMIT msgChanged(vx::msg(msg_text), msg_mask);
}

void Base_JTAG_Mode::setMsg(long long msg_number, int msg_mask)
{
    setMsg(std::to_string(msg_number), msg_mask);
}

void Base_JTAG_Mode::setErrorMsg(const std::string &msg_text)
{
    Q_EMIT msgChanged(vx::msg_error(msg_text), 0);
}

void Base_JTAG_Mode::setErrorMsg(long long msg_number)
{
    setErrorMsg(std::to_string(msg_number));
}

void Base_JTAG_Mode::setProgress(const std::string &text, int value)
{
    Q_EMIT progressChanged(QString::fromStdString(text), value);
}

void Base_JTAG_Mode::setProgress(long long number, int value)
{
    setProgress(std::to_string(number), value);
}

// The message carries only the fixed text; the detail is kept for lastCableError(). It is stored
// before the signal so that a directly connected slot can already read it.
void Base_JTAG_Mode::emitCableError(const std::string &text, const std::string &reason)
{
    m_lastCableError = reason;
    Q_EMIT msgChanged(vx::msg_error(text), 0);
}

// ---- cable connection, send buffer, TAP moves ----

bool Base_JTAG_Mode::open_device(const std::vector<std::string> &prefix_bypass_lst,
    const std::vector<std::string> &suffix_bypass_lst, const std::optional<vx::Cable> &cable)
{
    const vx::Cable c = cable ? *cable : vx::Cable();
    ftdi_type = c.type_cable;
    location = c.location;
    channel = c.index;
    frequency = c.frequency;

    // Both lists are checked before either is stored, so a bad entry leaves the previous lists in
    // place. The cable fields above have been replaced by then.
    for (const auto *list : { &prefix_bypass_lst, &suffix_bypass_lst }) {
        for (const std::string &inst : *list) {
            if (inst.empty() || !jtag::bits::isBinary(inst))
                throw vx::ValueError("bypass instruction '" + inst + "' is not a bit text");
        }
    }
    bypass_prefix_insts = prefix_bypass_lst;
    bypass_suffix_insts = suffix_bypass_lst;

    const std::optional<vx::Freq> freq = vx::Frequency::get(frequency);
    if (!freq)
        throw vx::ValueError("unknown JTAG clock '" + frequency + "'");
    const std::string divisorText = freq->hight_value + freq->low_value;
    if (divisorText.size() != 4 || !std::all_of(divisorText.begin(), divisorText.end(), [](char ch) {
            return jtag::bits::hexDigit(ch) >= 0;
        }))
        throw vx::ValueError("clock entry '" + frequency + "' has a malformed divisor");
    const int divisor = std::stoi(divisorText, nullptr, 16);
    // The clock is 60 MHz / ((1 + divisor) * 2): divisor 14 gives 2 MHz and 500 ns. Fractions are
    // cut, so divisor 0 gives 33 ns rather than 33.3; the shorter period makes waits count more
    // cycles, not fewer.
    period_tck = static_cast<int>(1000.0 / (60.0 / ((1.0 + divisor) * 2.0)));

    // Cleared before the first flush, because the return value at the end reports whether any
    // set-up flush raised it again.
    m_cableLost = false;
    m_lastCableError.clear();

    try {
        // The old connection is closed before the new one is opened. A failing close is reported
        // like a failing open and leaves the old connection in handle.
        if (handle) {
            handle->close();
            handle.reset();
        }
        handle = std::make_unique<jtag::CableConnection>(ft::access().open(channel));
    } catch (const std::exception &e) {
        emitCableError(kCableOpenFailed, e.what());
        return false;
    }

    // From here on a failing set-up call is no longer caught: it reaches the caller as an
    // exception, with the new connection still in handle.
    handle->resetDevice();
    handle->dropArrived();

    handle->setUSBParameters(kInTransferSize, kOutTransferSize);
    handle->setChars(0, false, 0, false);
    handle->setTimeouts(kReadTimeoutMs, kWriteTimeoutMs);
    handle->setLatencyTimer(kLatencyMs);
    handle->setBitMode(mpsse::kPinMask, mpsse::kModeReset);
    handle->setBitMode(mpsse::kPinMask, mpsse::kModeMpsse);

    // An invalid command flushes the parser; its echo is drained unchecked.
    queueCommand(mpsse::command(mpsse::kBadCommand));
    flushSendBuffer();
    // dropArrived() takes only what has already arrived, so the echo of the bad command needs this
    // time to come in. Arriving later, it would be mistaken for scan data.
    clock().sleepSeconds(kSyncWaitSeconds);
    handle->dropArrived();
    handle->forgetOwed();

    queueCommand(mpsse::command(mpsse::kDivideBy5Off)); // 60 MHz master clock
    queueCommand(mpsse::command(mpsse::kAdaptiveOff));
    queueCommand(mpsse::command(mpsse::kThreePhaseOff));
    if (ftdi_type == vx::Cable::type_FTDI) {
        queueCommand(kFtdiLowByte);
    } else if (ftdi_type == vx::Cable::type_Digilent) {
        queueCommand(kDigilentLowByte);
    }
    // The same lookup succeeded above, so the result is used unchecked. The command takes the low
    // byte first: divisor 000E is sent as 0E 00.
    const std::optional<vx::Freq> again = vx::Frequency::get(frequency);
    queueCommand(mpsse::command(mpsse::kSetDivisor)); // its two values follow
    sendDataByteBuffer.push_back(again->low_value);
    sendDataByteBuffer.push_back(again->hight_value);
    queueCommand(mpsse::command(mpsse::kLoopbackOff));
    flushSendBuffer();

    moveTAPState(TAP::UNKNOWN_STATE, TAP::IDLE);
    // A set-up write that did not reach the cable leaves it unusable.
    return !m_cableLost;
}

void Base_JTAG_Mode::jtag_reset()
{
    moveTAPState(TAP::UNKNOWN_STATE, TAP::IDLE);
}

// Does nothing without an open cable. Pieces still in the send buffer go out ahead of the pin
// command, in the same write.
void Base_JTAG_Mode::closeDevice()
{
    if (handle) {
        sendDataByteBuffer.emplace_back(kCloseHighByte);
        // A write that fails with vx::Error is reported by the flush and not thrown, so the close
        // below still runs.
        flushSendBuffer();
        handle->close();
    }
    handle.reset();
}

// The source state is the caller's word: nothing here knows where the TAP really is, and a wrong
// one sends it along a path meant for another state.
void Base_JTAG_Mode::moveTAPState(int src, int dst, bool send_at_once)
{
    const jtag::TapMove *move = jtag::findTapMove(src, dst);
    if (!move)
        throw vx::ValueError(
            "no TAP move from state " + std::to_string(src) + " to state " + std::to_string(dst));
    for (std::size_t i = 0; i < move->pieceCount; ++i)
        sendDataByteBuffer.emplace_back(move->pieces[i]);
    if (send_at_once)
        flushSendBuffer();
}

// Decodes all queued pieces first and writes only if the whole text is valid, so a malformed piece
// never causes a partial command stream. The buffer is emptied whatever the outcome, so nothing is
// repeated by the next flush.
void Base_JTAG_Mode::flushSendBuffer()
{
    std::size_t total = 0;
    for (const std::string &piece : sendDataByteBuffer)
        total += piece.size();
    // Every byte takes two characters of the text.
    std::vector<std::uint8_t> &bytes = m_flushBytes;
    // An upper bound, since blanks take characters but give no bytes; the vector is cut to the
    // real length after decoding. The zero fill is needed: runs of zero digits are skipped without
    // being written.
    bytes.assign(total / 2, 0);
    std::uint8_t *out = bytes.data();

    std::string reason;
    // The first digit of an unfinished byte, or -1. It lives across pieces, so "1" followed by "A"
    // makes the single byte 0x1A. The fast loops run only when no digit is pending.
    int high = -1;
    for (const std::string &piece : sendDataByteBuffer) {
        const char *p = piece.data();
        const char *const end = p + piece.size();
        // Digits, nearly all of the text, go eight at a time (a run of zeros, the waits, needs
        // no work: the bytes start zeroed), the rest of a piece two at a time; blanks and
        // anything else take the character loop below.
        if (high < 0) {
            std::uint64_t eight;
            while (end - p >= 8) {
                std::memcpy(&eight, p, 8);
                if (eight != kEightZeroDigits && !decodeEightDigits(eight, out))
                    break;
                out += 4;
                p += 8;
            }
            while (end - p >= 2) {
                const int h = vx::hex::digitValue(p[0]);
                const int l = vx::hex::digitValue(p[1]);
                // A negative value from either digit keeps the sign bit through the OR, so one
                // test covers both. The pointer has not moved, and the character loop sees the
                // same pair again.
                if ((h | l) < 0)
                    break;
                p += 2;
                *out++ = static_cast<std::uint8_t>(h << 4 | l);
            }
        }
        for (; p < end; ++p) {
            const char ch = *p;
            if (ch == ' ')
                continue;
            const int d = vx::hex::digitValue(ch);
            if (d < 0) {
                reason = std::string("send buffer holds the non-hex character '") + ch + "'";
                break;
            }
            if (high < 0) {
                high = d;
            } else {
                *out++ = static_cast<std::uint8_t>(high << 4 | d);
                high = -1;
            }
        }
        if (!reason.empty())
            break;
    }
    bytes.resize(static_cast<std::size_t>(out - bytes.data()));
    if (reason.empty() && high >= 0)
        reason = "send buffer holds an odd number of hex digits";
    // Clearing the buffer frees the strings without overwriting them, so the wipe has to come
    // first.
    if (m_secretData) {
        for (std::string &piece : sendDataByteBuffer)
            jtag::secret::wipe(piece);
    }
    sendDataByteBuffer.clear();

    if (reason.empty() && !handle)
        reason = "no cable is open";
    // A flush with nothing queued sends nothing: no USB write carries zero bytes.
    if (reason.empty() && !bytes.empty()) {
        try {
            const std::size_t written = handle->write(bytes.data(), bytes.size());
            if (written != bytes.size())
                reason = "the cable took " + std::to_string(written) + " of " + std::to_string(bytes.size())
                    + " bytes";
        } catch (const vx::Error &e) {
            reason = e.what();
        }
    }
    // The byte vector is a member reused by later flushes, so without this the data would remain
    // in memory after the call.
    if (m_secretData)
        jtag::secret::wipe(bytes);
    // Bad text, a missing cable and a failed or short write all end here. The flag then stays set
    // until the next open_device(), even if later flushes succeed.
    if (!reason.empty()) {
        m_cableLost = true;
        emitCableError(kCableLost, reason);
    }
}

// Whatever is queued and not yet sent is discarded, so callers flush first, as write() does. The
// command makes the cable's chip return its answer bytes at once and not wait for the latency
// timer.
void Base_JTAG_Mode::flushFTDIBuffer()
{
    sendDataByteBuffer.clear();
    sendDataByteBuffer.emplace_back(kSendImmediate);
    flushSendBuffer();
}

void Base_JTAG_Mode::queueCommand(const mpsse::Command &command)
{
    const mpsse::Text text = mpsse::text(command);
    for (std::size_t i = 0; i < text.size(); i += 2)
        sendDataByteBuffer.emplace_back(text.c_str() + i, 2);
}

void Base_JTAG_Mode::dropStaleData()
{
    if (!handle)
        throw vx::CableError("no cable is open");
    handle->dropArrived();
}

std::vector<std::uint8_t> Base_JTAG_Mode::readAnswer(std::size_t count)
{
    if (!handle)
        throw vx::CableError("no cable is open");
    return handle->readAnswer(count, clock(), m_readTimeout, m_pollInterval);
}

// ---- MPSSE shift engine ----

std::optional<std::string> Base_JTAG_Mode::write(const std::string &in_bits, bool msb, bool tms_up,
    const std::string &in_bytes, bool read_out, bool send_at_once)
{
    const std::string hexBits = in_bytes.empty() ? std::string() : jtag::bits::hexToBits(in_bytes);
    const std::string &text = in_bytes.empty() ? in_bits : hexBits;

    const std::size_t L = text.size();
    if (L == 0)
        throw vx::ValueError("nothing to shift: the bit text is empty");
    requireBinary(text, "shift data");
    std::size_t B = 0;
    std::size_t b = L;
    if (L > 8) {
        B = L / 8;
        b = L % 8;
    }
    // The final group must hold 1 to 8 bits, since its last bit may have to leave with TMS. So 20
    // bits split into 2 bytes and 4 bits, but 16 bits into 1 byte and 8 bits.
    if (b == 0) {
        --B;
        b = 8;
    }
    requireOneCommand(L);
    const bool readBack = read_out && send_at_once;
    if (readBack && !tms_up)
        throw vx::ValueError("a read-back needs the TMS exit: without it the cable returns no final byte");

    // Done before anything is queued, so that bytes left from earlier commands are not taken for
    // this answer.
    if (readBack)
        dropStaleData();

    const std::uint8_t byteCmd = msb ? (read_out ? mpsse::kBytesInOutMsb : mpsse::kBytesOutMsb)
                                     : (read_out ? mpsse::kBytesInOutLsb : mpsse::kBytesOutLsb);
    // The final group has no reading variant: only the whole bytes and the TMS clock return data.
    // That is why writeDR() pads its read-backs.
    const std::uint8_t bitsCmd = msb ? mpsse::kBitsOutMsb : mpsse::kBitsOutLsb;

    if (B != 0)
        byteShift(queuePiece(), byteCmd, jtag::bits::bitsToHex(text, B));

    const char *group = text.data() + 8 * B;
    std::uint8_t groupByte = jtag::bits::byteOf(group, b);
    // MSB-first commands take their bits from the top of the byte, so a short group is moved up:
    // "101" is 0x05 and becomes 0xA0.
    if (msb)
        groupByte = static_cast<std::uint8_t>(groupByte << (8 - b));

    if (tms_up) {
        // One bit is held back for the TMS clock; a group of a single bit has nothing to send
        // before it.
        if (b > 1)
            queueCommand(mpsse::bitShift(bitsCmd, static_cast<unsigned>(b - 1), groupByte));
        // The exit bit is shifted on the clock that leaves for Exit1-xR.
        const char exitBit = msb ? group[b - 1] : group[0];
        queueCommand(mpsse::tmsMove("1", exitBit == '1', read_out));
    } else {
        queueCommand(mpsse::bitShift(bitsCmd, static_cast<unsigned>(b), groupByte));
    }

    // This flush must come before flushFTDIBuffer() below, which would otherwise throw the queued
    // shift away.
    if (send_at_once)
        flushSendBuffer();
    if (!readBack)
        return std::nullopt;

    flushFTDIBuffer();
    // One byte per whole byte shifted plus one from the TMS clock: 28 bits make B = 3, so 4 bytes
    // and a text of 32 characters.
    std::vector<std::uint8_t> answer = readAnswer(B + 1);
    // The byte that arrived first goes to the right end, so that the text ends with the first bits
    // out of TDO.
    std::reverse(answer.begin(), answer.end());
    std::string out = jtag::bits::bytesToBits(answer);
    if (m_secretData)
        jtag::secret::wipe(answer);
    return std::optional<std::string>(std::move(out));
}

// Each prefix device in bypass adds one bit between TDI and the target. The data is therefore
// followed by one zero per device, and only that second shift takes the TMS exit: two devices need
// "00".
void Base_JTAG_Mode::write_with_chain(const std::string &in_bits, bool msb, bool send_at_once)
{
    if (!bypass_prefix_insts.empty()) {
        write(in_bits, msb, false, std::string(), false, send_at_once);
        write(std::string(bypass_prefix_insts.size(), '0'), false, true, std::string(), false, send_at_once);
    } else {
        write(in_bits, msb, true, std::string(), false, send_at_once);
    }
}

// ---- IR and DR scans, reads, Run-Test/Idle waits ----

void Base_JTAG_Mode::writeInst(const std::string &inst, bool send_at_once, int gotoState)
{
    writeIR(std::string(), inst, send_at_once, gotoState);
}

void Base_JTAG_Mode::writeIR(
    const std::string &in_bits, const std::string &in_bytes, bool send_at_once, int gotoState)
{
    if (in_bits.empty() && in_bytes.empty())
        throw vx::ValueError("writeIR needs an instruction");
    const std::string inst = in_bytes.empty() ? in_bits : jtag::bits::hexToBits(in_bytes);
    if (inst.empty())
        throw vx::ValueError("writeIR needs an instruction");
    requireBinary(inst, "instruction");
    requireOneCommand(inst.size());
    // Checked before the move into Shift-IR, so that a bad target state cannot leave the TAP
    // halfway through a scan.
    if (!jtag::findTapMove(TAP::IREXIT1, gotoState))
        throw vx::ValueError("an instruction scan cannot end in TAP state " + std::to_string(gotoState));

    moveTAPState(TAP::IDLE, TAP::IRSHIFT, send_at_once);
    // Bits shifted first travel farthest towards TDO, so the suffix devices' instructions go
    // first, then the target's, then the prefix devices'. The first suffix entry ends up nearest
    // TDO and the last prefix entry nearest TDI.
    for (const std::string &entry : bypass_suffix_insts)
        write(entry, false, false, std::string(), false, false);
    if (!bypass_prefix_insts.empty()) {
        std::vector<std::string> rest = bypass_prefix_insts;
        // The last entry is kept apart because the final bit of the whole chain must carry the TMS
        // exit; every shift before it stays in Shift-IR.
        const std::string last = rest.back();
        rest.pop_back();
        // Instructions longer than 8 bits queue a byte read here; its answer is skipped by
        // the owed-byte count of the next read-back.
        write(inst, false, false, std::string(), true, false);
        for (const std::string &entry : rest)
            write(entry, false, false, std::string(), false, false);
        write(last, false, true, std::string(), false, true);
    } else {
        // When sent at once this is a read-back whose text is dropped: the call waits for the
        // cable's answer and throws if none comes by the deadline.
        write(inst, false, true, std::string(), true, send_at_once);
    }
    moveTAPState(TAP::IREXIT1, gotoState, send_at_once);
}

std::optional<std::string> Base_JTAG_Mode::writeDR(
    const std::string &in_bits, const std::string &in_bytes, bool read_out, bool send_at_once)
{
    std::string data = in_bytes.empty() ? in_bits : jtag::bits::hexToBits(in_bytes);
    if (data.empty())
        throw vx::ValueError("writeDR needs data");
    requireBinary(data, "DR data");
    if (read_out && !send_at_once)
        throw vx::ValueError("a DR read-back must be sent at once");
    const std::size_t s = bypass_suffix_insts.size();
    if (read_out && s > static_cast<std::size_t>(kMaxSuffixDevicesOnRead))
        throw vx::ValueError("a read-back passes at most " + std::to_string(kMaxSuffixDevicesOnRead)
            + " devices between the target and TDO, not " + std::to_string(s));

    const std::size_t n = data.size();
    // The final group of 1 to 8 bits is not read back in full, so of n + 20 bits at least n + 12
    // are real TDO data. That covers the n register bits and up to 12 suffix bypass bits.
    if (read_out)
        data += kReadTail;
    // Checked here too: the move into Shift-DR must not go out for a shift that cannot.
    requireOneCommand(data.size());
    moveTAPState(TAP::IDLE, TAP::DRSHIFT, send_at_once);
    std::optional<std::string> res = write(data, false, true, std::string(), read_out, send_at_once);
    std::optional<std::string> kept;
    if (read_out && res) {
        const std::string &r = *res;
        // The suffix devices' bypass bits left TDO first and are the s rightmost characters; the
        // register lies just left of them. With n = 8 and s = 1 the text has 32 characters, and
        // the 8 from index 23 are kept.
        const std::size_t end = r.size() - s;
        kept = r.substr(end - n, n);
    }
    if (m_secretData) {
        jtag::secret::wipe(data);
        if (res)
            jtag::secret::wipe(*res);
    }
    moveTAPState(TAP::DREXIT1, TAP::IDLE, send_at_once);
    return kept;
}

std::string Base_JTAG_Mode::read(int bits_count)
{
    if (bits_count < 1)
        throw vx::ValueError("a read needs at least one bit, not " + std::to_string(bits_count));
    // With writeDR()'s defaults the data is read back at once, so the optional holds a value here.
    return *writeDR(std::string(static_cast<std::size_t>(bits_count), '0'));
}

namespace {

long long waitUnits(double ns, double one_cycle_time, int period_tck)
{
    // Written as a negated comparison so that NaN is refused as well.
    if (!(ns >= 0) || !std::isfinite(ns))
        throw vx::ValueError("a wait time must be zero or more nanoseconds");
    if (!(one_cycle_time >= 0) || !std::isfinite(one_cycle_time))
        throw vx::ValueError("a TCK period must be zero (the cable's) or more nanoseconds");
    // period_tck is 0 until open_device() has set it, which the next check turns into an error
    // rather than a division by zero.
    const double t = one_cycle_time != 0 ? one_cycle_time : period_tck;
    if (t <= 0)
        throw vx::ValueError("no TCK period: open the cable or give one");
    const double cycles = std::trunc(ns / t);
    // Keeps the cast below in range: converting a double too large for long long is undefined.
    if (cycles > static_cast<double>(std::numeric_limits<long long>::max() / 2))
        throw vx::ValueError("wait time too long");
    return static_cast<long long>(cycles);
}

// Built on first use and then shared: one full-length byte command, its head followed by 131072
// zero digits. Long waits copy it and need not build it again.
const std::string &fullWaitChunk()
{
    static const std::string chunk = [] {
        std::string c = mpsse::text(mpsse::byteShift(mpsse::kBytesOutLsb, mpsse::kMaxCommandBytes)).c_str();
        c.append(2 * mpsse::kMaxCommandBytes, '0');
        return c;
    }();
    return chunk;
}

} // namespace

// Always queues more than M zero bytes, one extra per full chunk and one at the end: M = 70000
// gives 65536 + 4466 = 70002, and M = 0 still gives one. These commands leave TMS at its level, so
// the TAP must already rest in Run-Test/Idle.
void Base_JTAG_Mode::appendWait(long long M)
{
    // Each full chunk clocks 65536 zero bytes but counts for 65535.
    const long long full = M / 65535;
    for (long long i = 0; i < full; ++i)
        sendDataByteBuffer.push_back(fullWaitChunk());
    const std::size_t r = static_cast<std::size_t>(M % 65535);
    // The command's head, then r + 1 zero bytes, written in place.
    const mpsse::Text head = mpsse::text(mpsse::byteShift(mpsse::kBytesOutLsb, r + 1));
    std::string piece(head.size() + 2 * (r + 1), '0');
    std::memcpy(&piece[0], head.c_str(), head.size());
    sendDataByteBuffer.push_back(std::move(piece));
}

void Base_JTAG_Mode::run_test(double ns, double one_cycle_time, bool send_at_once)
{
    // A byte clocks TCK eight times, hence the division; the extra byte from appendWait() makes up
    // for the remainder. At 500 ns, 6 ms is 12000 cycles, so 1501 bytes or 12008 cycles are sent.
    appendWait(waitUnits(ns, one_cycle_time, period_tck) / 8);
    if (send_at_once)
        flushSendBuffer();
}

void Base_JTAG_Mode::loop_in_RTI(double ns, double one_cycle_time, bool send_at_once)
{
    // Here the cycle count is used as a byte count: 1000 ns at 500 ns is 2 cycles, sent as 3 bytes
    // or 24 cycles.
    appendWait(waitUnits(ns, one_cycle_time, period_tck));
    if (send_at_once)
        flushSendBuffer();
}
