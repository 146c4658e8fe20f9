#include "onchip/sram_program.h"

#include "base/errors.h"
#include "bitstream/fs_file.h"
#include "catalogue/base_transform.h"
#include "catalogue/devices.h"
#include "jtag/instrctions.h"
#include "jtag/mpsse.h"
#include "jtag/status_codes.h"

#include <deque>
#include <string_view>

namespace {

using instrctions::JTAG;

constexpr double kSettleSeconds = 1.0;

// Chunk shift, most significant bit first, TMS held 0: the first 255 bytes with one byte
// command, the last byte as eight bits so that the scan can go on with the next chunk.
constexpr std::size_t kChunkHead
    = mpsse::text(mpsse::byteShift(mpsse::kBytesOutMsb, SRAM_Program::kChunkBytes - 1)).size();
constexpr mpsse::Text kChunkTail = mpsse::text(mpsse::bitShift(mpsse::kBitsOutMsb, 8));

// Drops each "0x" pair wherever it stands, so "0x1A2B" becomes "1A2B". Letter case is kept, and
// the later comparison is by exact text. A missing checksum gives an empty string.
std::string expectedChecksum(const std::optional<std::string> &checksum)
{
    if (!checksum)
        return std::string();
    std::string out;
    const std::string &c = *checksum;
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (c[i] == '0' && i + 1 < c.size() && c[i + 1] == 'x') {
            ++i;
            continue;
        }
        out.push_back(c[i]);
    }
    return out;
}

} // namespace

SRAM_Program::SRAM_Program(QObject *parent)
    : Base_JTAG_Mode(parent)
{
}

bool SRAM_Program::stopRequested()
{
    // An empty optional counts as no stop request.
    const std::optional<bool> s = stopThread();
    return s && *s;
}

ResultPair SRAM_Program::verifyOutcome(
    const std::string &deviceID, int addrCount, const std::optional<std::string> &checksum)
{
    const std::vector<std::string> rows = readSRAM(deviceID, true, addrCount, true);
    std::string hex;
    for (const std::string &row : rows)
        hex += base_transform::bin2hex(row);
    setProgress("Computing checksum...", 100);
    const std::string sum = sumBytes(hex);
    if (expectedChecksum(checksum) == sum)
        return { true, kVerifySuccess };
    return { false, kVerifyFailed };
}

// A missing DONE outranks every other result, even a failed verify. A lost cable replaces only a
// success, so an earlier failure keeps its own message.
ResultPair SRAM_Program::finish(ResultPair outcome, bool done)
{
    if (!done)
        return { false, kConfigureFailed };
    // A write that never reached the cable means the device did not get what was sent.
    if (outcome.first && cableLost())
        return { false, kCableLost };
    return outcome;
}

ResultPair SRAM_Program::fastProgram(const std::string &bitstreamFile, const std::string &deviceID,
    const std::optional<std::string> &checksum, bool verify)
{
    const vx::DevicePtr device = vx::getDeviceByIdcode(deviceID);
    setProgress("Preparing data...", 0);

    if (StatusCodes::hasDoneFinal(readStatusRegister().first))
        reconfigSRAM();

    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::INIT_ADDRESS);
    writeInst(JTAG::FAST_PROGRAM);
    moveTAPState(TAP::IDLE, TAP::DRSHIFT);

    write(std::string(kPreambleOnes, '1'), false, false, std::string(), false);

    const bitstream::ByteList image = bitstream::FsFile::contents(bitstreamFile);
    const int length = image.size();
    bool stopped = false;
    for (int i = 0; i < length; i += kChunkBytes) {
        if (stopRequested()) {
            stopped = true;
            break;
        }
        // Composed as bytes of the chunk directly, one piece: the same wire bytes as a 2048-bit
        // most-significant-first shift without tms exit, without a bit-text round trip.
        const std::string hex = image.hexText(i, kChunkBytes);
        const std::string_view digits(hex);
        const std::size_t lastByte = digits.size() - 2;
        std::string piece(kChunkHead + digits.size() + kChunkTail.size(), '0');
        char *at = &piece[0];
        const auto put = copyTo(at);
        byteShift(put, mpsse::kBytesOutMsb, digits.substr(0, lastByte));
        put(kChunkTail);
        put(digits.substr(lastByte));
        sendDataByteBuffer.push_back(std::move(piece));
        flushSendBuffer();
        setProgress("Programming...", static_cast<int>(static_cast<long long>(i) * 100 / length));
    }

    write(std::string(), false, true, "FFFF");
    moveTAPState(TAP::DREXIT1, TAP::IDLE);

    if (stopped || stopRequested())
        return { false, kTerminated };

    ResultPair outcome { true, kFinished };
    if (verify)
        outcome = verifyOutcome(deviceID, device->addr_count, checksum);

    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
    clock().sleepSeconds(kSettleSeconds);

    setMsg("User Code: 0x" + readUserCode().first);
    const std::string status = readStatusRegister().first;
    setMsg("Status Code: 0x" + status);
    return finish(outcome, StatusCodes::hasDoneFinal(status));
}

// Expects the TAP in Shift-DR and leaves it in Idle. A device in BYPASS puts one extra bit into
// the scan path, so one 0 follows the row for each entry of bypass_prefix_insts; with two entries,
// "00". The scan may end only with the last of these bits, which is why the row's own write then
// keeps it open.
void SRAM_Program::shiftRow(const std::string &row)
{
    if (!bypass_prefix_insts.empty()) {
        write(row, true, false, std::string(), false);
        write(std::string(bypass_prefix_insts.size(), '0'), true, true, std::string(), false, true);
    } else {
        write(row, true, true, std::string(), false);
    }
    moveTAPState(TAP::DREXIT1, TAP::IDLE);
}

ResultPair SRAM_Program::program(const std::string &bitFileFromUser, const std::string &deviceID,
    const std::optional<std::string> &checksum, bool verify)
{
    const vx::DevicePtr device = vx::getDeviceByIdcode(deviceID);
    const int n = device->addr_length;
    const int total = device->addr_count + device->ebr_addr_count;
    if (n <= 0 || total <= 0)
        throw vx::ValueError("device " + deviceID + " has no configuration rows to program");
    // Some parts carry leading characters in front of every row (the IDCODE counts as passed).
    const vx::DevicePtr part = vx::getDeviceByExactIdcode(deviceID);
    const std::size_t offset = part ? static_cast<std::size_t>(part->sram_row_offset) : 0;
    const std::size_t rowLength = static_cast<std::size_t>(n);
    // A line too short to hold the whole row is skipped: a short scan would shift every
    // later row off its address.
    const std::size_t needed = rowLength + offset;
    int counter = 0;

    setMsg("Programming...");
    if (StatusCodes::hasDoneFinal(readStatusRegister().first))
        reconfigSRAM();

    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::INIT_ADDRESS);
    writeInst(JTAG::PROGRAM_INC_RTL, true, TAP::DRSHIFT);

    const std::vector<std::string> lines = bitstream::FsFile::readlines(bitFileFromUser);
    std::size_t next = 0;
    while (next < lines.size() && lines[next].size() < needed)
        ++next;
    if (next == lines.size())
        throw vx::FileFormatError(
            bitFileFromUser, 0, "no line holds a configuration row of " + std::to_string(n) + " bits");
    shiftRow(lines[next].substr(offset, rowLength));
    ++next;

    for (; next < lines.size(); ++next) {
        const std::string &line = lines[next];
        if (line.size() < needed)
            continue;
        if (stopRequested())
            break;
        moveTAPState(TAP::IDLE, TAP::DRSHIFT);
        shiftRow(line.substr(offset, rowLength));
        ++counter;
        setProgress("Programming..", counter * 100 / total);
    }

    ResultPair outcome { true, kFinished };
    if (verify)
        outcome = verifyOutcome(deviceID, device->addr_count, checksum);

    writeInst(JTAG::ISC_PROGRAM_DONE);
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
    writeInst(JTAG::READ_ID_CODE);

    const std::string status = readStatusRegister().first;
    setMsg("Status Code: 0x" + status);
    return finish(outcome, StatusCodes::hasDoneFinal(status));
}
