// Register reads, checksums, SRAM clear and read-back, boundary scan and the Iref word.
#include "jtag/base_jtag_mode.h"

#include "base/errors.h"
#include "catalogue/base_transform.h"
#include "jtag/bit_text.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

const std::string kReadingSram = "Reading SRAM";
// The stream's data bytes fit one byte command up to 524288 bits, but the read of the old
// content shifts the stream's length plus the read tail, which one command must carry too.
constexpr std::size_t kReadTailBits = 20;
// 524296 - 20 = 524276 bits.
constexpr std::size_t kMaxBscanBits = Base_JTAG_Mode::kMaxShiftBits - kReadTailBits;

// Reads four hex digits, most significant first: "12AF" gives 0x12AF. A character that is no digit
// clears ok and returns 0. Nothing here sets ok back to true, so the caller must start with true
// and discard its sum once ok is false.
std::uint16_t plainWord(const char *p, bool &ok)
{
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = jtag::bits::hexDigit(p[i]);
        if (d < 0) {
            ok = false;
            return 0;
        }
        v = v << 4 | static_cast<unsigned>(d);
    }
    return static_cast<std::uint16_t>(v);
}

// Writes the high byte first, so characters 0-1 are the high byte and 2-3 the low byte; bscan()
// relies on this to split a length. Bits above the sixteenth are dropped.
std::string fourDigits(unsigned v)
{
    std::string s;
    jtag::bits::appendHexByte(s, static_cast<std::uint8_t>(v >> 8));
    jtag::bits::appendHexByte(s, static_cast<std::uint8_t>(v & 0xFF));
    return s;
}

// The value of a hex text modulo 65536, under the conversion's parsing rules.
unsigned hexMod16(const std::string &text)
{
    const std::string dec = base_transform::hex2dec(text);
    if (!dec.empty() && dec[0] == '-')
        throw vx::ValueError("checksum word '" + text + "' is negative");
    // The decimal text may be longer than an integer holds, so it is folded digit by digit.
    // Reducing at each step keeps v at or below 65535 * 10 + 9 before the remainder. Hex "10001"
    // is decimal 65537 and folds to 1.
    unsigned v = 0;
    for (char c : dec)
        v = (v * 10 + static_cast<unsigned>(c - '0')) % 65536u;
    return v;
}

} // namespace

// ---- register reads and checksums ----

RegisterRead Base_JTAG_Mode::readWithInstrction(
    int read_bytes_count_per_dev, const std::string &inst_bits, int dev_count, const std::string &inst_hex)
{
    const std::string inst = inst_hex.empty() ? inst_bits : jtag::bits::hexToBits(inst_hex);
    if (inst.empty())
        throw vx::ValueError("readWithInstrction needs an instruction");
    if (dev_count < 1)
        throw vx::ValueError("readWithInstrction needs at least one device");
    if (read_bytes_count_per_dev < 1)
        throw vx::ValueError("readWithInstrction needs at least one byte per device");

    // Bytes left over from earlier commands must be gone before this scan asks for its own answer.
    // Without a cable this throws here, before the instruction is queued.
    dropStaleData();
    std::string in_bits;
    in_bits.reserve(inst.size() * static_cast<std::size_t>(dev_count));
    for (int i = 0; i < dev_count; ++i)
        in_bits += inst;
    writeIR(in_bits);
    // The instruction length stands in for the eight bits of a byte, so the count matches the
    // registers for 8-bit instructions: two devices with 4 bytes each give 16 * 4 = 64 bits.
    const std::size_t bits_count = in_bits.size() * static_cast<std::size_t>(read_bytes_count_per_dev);
    const std::string res = read(static_cast<int>(bits_count));
    return { base_transform::bin2hex(res), res };
}

RegisterRead Base_JTAG_Mode::readIDCode(int dev_count)
{
    return readWithInstrction(4, std::string(), dev_count, instrctions::JTAG::READ_ID_CODE);
}

RegisterRead Base_JTAG_Mode::readUserCode(int dev_count)
{
    return readWithInstrction(4, std::string(), dev_count, instrctions::JTAG::READ_USER_CODE);
}

RegisterRead Base_JTAG_Mode::readStatusRegister(int dev_count)
{
    return readWithInstrction(4, std::string(), dev_count, instrctions::JTAG::READ_STATUS_REGISTER);
}

std::string Base_JTAG_Mode::sumAB(const std::string &sumA, const std::string &sumB)
{
    return fourDigits((hexMod16(sumA) + hexMod16(sumB)) % 65536u);
}

std::string Base_JTAG_Mode::sumBytes(const std::string &data_bytes)
{
    if (data_bytes.empty())
        throw vx::ValueError("no data to sum");
    std::string data = data_bytes;
    // The fill goes on the right, so a short last word counts as its high digits: "ab" becomes
    // "ab00", not "00ab".
    if (data.size() % 4 != 0)
        data.append(4 - data.size() % 4, '0');
    const std::size_t words = data.size() / 4;
    // A lone word skips the sum and keeps its letter case, whereas a computed sum comes out in
    // upper case.
    if (words == 1)
        return data;

    // Plain digits (the whole read-back of an SRAM) are folded natively.
    bool ok = true;
    // Carries out of 16 bits are lost: "FFFF0002" gives 65537 % 65536 = 1, returned as "0001".
    unsigned sum = 0;
    for (std::size_t i = 0; i < words && ok; ++i)
        sum = (sum + plainWord(data.data() + 4 * i, ok)) % 65536u;
    if (ok)
        return fourDigits(sum);

    // Reached when some word held a character other than a plain hex digit. The partial sum is
    // discarded and the addition starts again from the first word through sumAB(), whose
    // conversion decides what is accepted and throws for the rest.
    std::string running = data.substr(0, 4);
    for (std::size_t i = 1; i < words; ++i)
        running = sumAB(running, data.substr(4 * i, 4));
    return running;
}

std::string Base_JTAG_Mode::chain_bin2hex(const std::string &bits)
{
    return base_transform::bin2hex(bits);
}

std::string Base_JTAG_Mode::chain_hex2bin(const std::string &bytess)
{
    return base_transform::hex2bin(bytess);
}

// ---- SRAM ----

void Base_JTAG_Mode::reconfigSRAM()
{
    writeInst(instrctions::JTAG::READ_ID_CODE);
    writeInst(instrctions::JTAG::ISC_ENABLE);
    writeInst(instrctions::JTAG::ISC_ERASE);
    writeInst(instrctions::JTAG::ISC_NOOP);
    // 6000000 ns is 6 ms, and the 0 selects the cable's own TCK period. At 500 ns per clock that
    // is 6000000 / 500 / 8 = 1500 zero bytes. The wait has to stay between ISC_ERASE and
    // ERASE_DONE.
    run_test(6000000, 0, true);
    writeInst(instrctions::JTAG::ERASE_DONE);
    writeInst(instrctions::JTAG::ISC_NOOP);
    writeInst(instrctions::JTAG::ISC_DISABLE);
    writeInst(instrctions::JTAG::ISC_NOOP);
    // This pause is on the host and goes through the injectable clock, unlike the wait above,
    // which is clocked out on the cable.
    clock().sleepSeconds(0.1);
}

std::vector<std::string> Base_JTAG_Mode::readSRAM(
    const std::string &deviceID, bool ebr, std::optional<int> addr_count, bool isc_enabled, bool *stopped)
{
    m_lastReadStopped = false;
    if (stopped)
        *stopped = false;
    if (addr_count && *addr_count < 0)
        throw vx::ValueError("a row count must not be negative");

    setProgress("Reading SRAM.", 1);
    const vx::DevicePtr device = vx::getDeviceByIdcode(deviceID);
    if (!device)
        throw vx::ValueError("no device record for IDCODE '" + deviceID + "'");
    if (!isc_enabled)
        writeInst(instrctions::JTAG::ISC_ENABLE);
    writeInst(instrctions::JTAG::INIT_ADDRESS);
    writeInst(instrctions::JTAG::ISC_READ);

    int count_of_addr = ebr ? device->addr_count + device->ebr_addr_count : device->addr_count;
    if (addr_count && *addr_count != 0)
        count_of_addr = *addr_count;

    // Rows that read back unstable are blanked; the IDCODE counts as passed: a lower-case one
    // blanks nothing.
    const vx::DevicePtr part = vx::getDeviceByExactIdcode(deviceID);
    const std::vector<int> none;
    const std::vector<int> &blanked = part ? part->blanked_sram_rows : none;

    std::vector<std::string> rows;
    rows.reserve(static_cast<std::size_t>(std::max(count_of_addr, 0)));
    for (int index = 0; index < count_of_addr; ++index) {
        if (stopThread().value_or(false)) {
            m_lastReadStopped = true;
            break;
        }
        std::string row = read(device->addr_length);
        if (std::find(blanked.begin(), blanked.end(), index) != blanked.end())
            row.assign(static_cast<std::size_t>(device->addr_length), '0');
        setProgress(kReadingSram, static_cast<int>(static_cast<long long>(index) * 100 / count_of_addr));
        std::reverse(row.begin(), row.end());
        rows.push_back(std::move(row));
    }
    setProgress(kReadingSram, 100);
    if (stopped)
        *stopped = m_lastReadStopped;

    if (!isc_enabled) {
        writeInst(instrctions::JTAG::ISC_DISABLE);
        writeInst(instrctions::JTAG::ISC_NOOP);
    }

    const QString maskPath
        = QStringLiteral("./data/devices/%1.msk").arg(QString::fromStdString(device->device_name));
    if (!QFileInfo(maskPath).isFile())
        return rows;
    QFile file(maskPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw vx::FileFormatError(
            maskPath.toStdString(), 0, "cannot be read: " + file.errorString().toStdString());
    const QByteArray text = file.readAll();

    const std::size_t length = static_cast<std::size_t>(std::max(device->addr_length, 0));
    std::size_t pos = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (pos >= static_cast<std::size_t>(text.size()))
            throw vx::FileFormatError(maskPath.toStdString(), 0,
                "has fewer lines than the " + std::to_string(rows.size()) + " rows read");
        // A line offers its characters and its line end.
        const int nl = text.indexOf('\n', static_cast<int>(pos));
        const std::size_t lineEnd
            = nl < 0 ? static_cast<std::size_t>(text.size()) : static_cast<std::size_t>(nl) + 1;
        if (lineEnd - pos < length)
            throw vx::FileFormatError(maskPath.toStdString(), static_cast<int>(i) + 1,
                "mask line is shorter than the " + std::to_string(length) + "-bit row");
        std::string &row = rows[i];
        const char *mask = text.constData() + pos;
        for (std::size_t j = 0; j < length && j < row.size(); ++j) {
            if (mask[j] == '1')
                row[j] = '0';
        }
        pos = lineEnd;
    }
    return rows;
}

// ---- manufacturing Iref word ----

void Base_JTAG_Mode::setIrefGuardBits(const std::string &head, const std::string &tail)
{
    // Both texts are checked before either is stored, so a rejected call keeps the previous pair.
    // 14 + 5 + 13 makes the 32-bit word.
    if (head.size() != 14 || !jtag::bits::isBinary(head))
        throw vx::ValueError("the Iref head must be 14 binary digits");
    if (tail.size() != 13 || !jtag::bits::isBinary(tail))
        throw vx::ValueError("the Iref tail must be 13 binary digits");
    m_irefHead = head;
    m_irefTail = tail;
}

void Base_JTAG_Mode::mfgWriteIref(const std::string &in_bits)
{
    if (!m_irefHead || !m_irefTail)
        throw vx::ValueError("the Iref guard bits are not configured; the manufacturing write is refused");
    if (in_bits.size() != 5 || !jtag::bits::isBinary(in_bits))
        throw vx::ValueError("the Iref code must be 5 binary digits");
    const std::string word = *m_irefHead + in_bits + *m_irefTail;
    // B0 holds bits 7..0, the last eight characters of the word.
    auto byteAt = [&word](int n) { return jtag::bits::byteOf(word.data() + 24 - 8 * n, 8); };

    jtag_reset();
    writeInst(instrctions::JTAG::JTAG_MFG_INST);
    moveTAPState(TAP::IDLE, TAP::DRSHIFT);
    // B0 to B2 as bytes, seven bits of B3, its last bit (the word's first) on the exit clock.
    byteShift(queuePiece(), mpsse::kBytesOutLsb,
        jtag::bits::hexByte(byteAt(0)) + jtag::bits::hexByte(byteAt(1)) + jtag::bits::hexByte(byteAt(2)));
    queueCommand(mpsse::bitShift(mpsse::kBitsOutLsb, 7, byteAt(3)));
    queueCommand(mpsse::tmsMove("1", word[0] == '1'));
    moveTAPState(TAP::DREXIT1, TAP::IDLE);
}

// ---- boundary scan ----

std::string Base_JTAG_Mode::bscan(const std::string &bits_stream)
{
    const std::size_t n = bits_stream.size();
    if (n == 0)
        throw vx::ValueError("a boundary-scan stream needs at least one bit");
    if (n > kMaxBscanBits)
        throw vx::ValueError(
            "a boundary-scan stream holds at most " + std::to_string(kMaxBscanBits) + " bits");
    if (!jtag::bits::isBinary(bits_stream))
        throw vx::ValueError("the boundary-scan stream is not a bit text");

    dropStaleData();
    const char last_bit = bits_stream[0];
    // The rest goes out from its last character to its second, after p fill zeros that pass
    // through towards TDO: LSB-first bytes of the reversed, zero-filled rest.
    const std::size_t restLen = n - 1;
    const std::size_t p = 8 - restLen % 8;
    std::string filled = bits_stream.substr(1);
    filled.append(p, '0');
    std::reverse(filled.begin(), filled.end());
    const std::size_t byteCount = filled.size() / 8;
    std::string dataHex;
    dataHex.reserve(2 * byteCount);
    for (std::size_t k = 0; k < byteCount; ++k) {
        unsigned v = 0;
        for (int i = 0; i < 8; ++i)
            v |= (filled[8 * k + static_cast<std::size_t>(i)] == '1' ? 1u : 0u) << i;
        jtag::bits::appendHexByte(dataHex, static_cast<std::uint8_t>(v));
    }

    const std::string out = read(static_cast<int>(n));

    moveTAPState(TAP::IDLE, TAP::DRSHIFT, false);
    byteShift(queuePiece(), mpsse::kBytesOutLsb, std::move(dataHex));
    if (!bypass_prefix_insts.empty()) {
        queueCommand(mpsse::bitShift(mpsse::kBitsInOutLsb, 1, last_bit == '1' ? 0x01 : 0x00));
        write(std::string(bypass_prefix_insts.size(), '0'), false, true, std::string(), false, true);
    } else {
        queueCommand(mpsse::tmsMove("1", last_bit == '1'));
    }
    flushSendBuffer();
    moveTAPState(TAP::DREXIT1, TAP::IDLE);
    return out;
}

std::string Base_JTAG_Mode::readBSDL(int length)
{
    if (length < 1)
        throw vx::ValueError("a boundary-scan register has at least one cell");
    writeInst(instrctions::JTAG::INTEST_INST);
    // The zeros only serve to clock the captured cells out; afterwards the register holds zeros.
    return bscan(std::string(static_cast<std::size_t>(length), '0'));
}

void Base_JTAG_Mode::writeBSDL(const std::string &chain)
{
    // bscan() makes the same checks, but they are needed here so that a bad chain throws before
    // INTEST_INST is loaded.
    if (chain.empty() || chain.size() > kMaxBscanBits || !jtag::bits::isBinary(chain))
        throw vx::ValueError(
            "the boundary-scan chain must be 1 to " + std::to_string(kMaxBscanBits) + " binary digits");
    writeInst(instrctions::JTAG::INTEST_INST);
    bscan(chain);
    // EXTEST is selected only after the cells are loaded, so the pins are driven from the new
    // chain and not from old register content.
    writeInst(instrctions::JTAG::EXTEST_INST);
}
