#include "spiflash/passthrough_frame.h"

#include "base/errors.h"
#include "base/hex.h"
#include "catalogue/devices.h"
#include "spiflash/spi_nor_commands.h"

#include <algorithm>

namespace spiflash::passthrough {

namespace {

// Lead-in TMS pieces.
using mpsse::kMaxCommandBytes;
/// Run-Test/Idle to Shift-DR (TMS 1, 0, 0).
const std::string kIdleToShift = mpsse::text(mpsse::tmsMove("100")).c_str();
/// Shift-DR through Exit1-DR and Pause-DR to Exit2-DR (TMS 1, 0, 1); the first clock shifts TDI.
const std::string kShiftToExit2Low = mpsse::text(mpsse::tmsMove("101", false)).c_str();
const std::string kShiftToExit2High = mpsse::text(mpsse::tmsMove("101", true)).c_str();

Piece bits(std::uint8_t value, std::size_t count)
{
    return Piece { Piece::Kind::Bits, { value }, count };
}

Piece bytes(std::vector<std::uint8_t> data)
{
    const std::size_t n = data.size();
    return Piece { Piece::Kind::Bytes, std::move(data), n };
}

Piece read(std::size_t count)
{
    return Piece { Piece::Kind::Read, {}, count };
}

/// The E6 frame of the framing with the op code's first bits: all eight on other devices,
/// the first on the entry clock and @p earlyBits more on early-bit devices.
Frame withOpcode(Framing framing, std::uint8_t op, std::size_t otherBits, std::size_t earlyBits)
{
    Frame f;
    if (framing == Framing::EarlyBit) {
        f.entryIsSpiClock = true;
        f.entryBit = (op & 0x80) != 0;
        f.body.push_back(bits(static_cast<std::uint8_t>(op << 1), earlyBits));
    } else {
        f.body.push_back(bits(op, otherBits));
    }
    return f;
}

/// A status register read by @p op up to its read of @p answerBytes bytes.
Frame statusRead(Framing framing, std::uint8_t op, std::size_t answerBytes)
{
    Frame f = withOpcode(framing, op, 8, 7);
    f.body.push_back(read(answerBytes));
    return f;
}

void appendPiece(std::vector<std::string> &out, const Piece &p)
{
    switch (p.kind) {
    case Piece::Kind::Bits:
        out.emplace_back(
            mpsse::text(mpsse::bitShift(mpsse::kBitsOutMsb, static_cast<unsigned>(p.count), p.data.at(0))));
        break;
    case Piece::Kind::Bytes: {
        std::string s(mpsse::text(mpsse::byteShift(mpsse::kBytesOutMsb, p.data.size())));
        s.reserve(s.size() + 2 * p.data.size());
        for (std::uint8_t b : p.data)
            vx::hex::appendByte(s, b);
        out.push_back(std::move(s));
        break;
    }
    case Piece::Kind::Read:
        out.emplace_back(mpsse::text(mpsse::byteShift(mpsse::kBytesInMsb, p.count)));
        break;
    }
}

/// Bits in clock order as 11 commands for whole bytes and one 13 for the rest.
void appendBitRun(std::vector<std::string> &out, const std::vector<bool> &run)
{
    const std::size_t whole = run.size() / 8;
    for (std::size_t from = 0; from < whole; from += kMaxCommandBytes) {
        const std::size_t n = std::min(kMaxCommandBytes, whole - from);
        std::vector<std::uint8_t> data(n, 0);
        for (std::size_t k = 0; k < n; ++k)
            for (int i = 0; i < 8; ++i)
                if (run[8 * (from + k) + static_cast<std::size_t>(i)])
                    data[k] |= static_cast<std::uint8_t>(0x80u >> i);
        appendPiece(out, bytes(std::move(data)));
    }
    const std::size_t rest = run.size() - 8 * whole;
    if (rest == 0)
        return;
    std::uint8_t v = 0;
    for (std::size_t i = 0; i < rest; ++i)
        if (run[8 * whole + i])
            v |= static_cast<std::uint8_t>(0x80u >> i);
    appendPiece(out, bits(v, rest));
}

void appendBits(std::vector<bool> &run, const Piece &p)
{
    const std::size_t n = p.kind == Piece::Kind::Bits ? p.count : 8 * p.data.size();
    for (std::size_t i = 0; i < n; ++i)
        run.push_back(((p.data[i / 8] >> (7 - i % 8)) & 1u) != 0);
}

} // namespace

Framing framingOf(const std::string &deviceID)
{
    const vx::DevicePtr part = vx::getDeviceByExactIdcode(deviceID);
    return part && part->early_bit ? Framing::EarlyBit : Framing::Other;
}

Frame command(Framing framing, std::uint8_t op)
{
    // Seven bits by 13 06 (six by 13 05 after the entry bit), the eighth by the exit clock.
    Frame f = withOpcode(framing, op, 7, 6);
    f.exitBit = (op & 1u) != 0;
    return f;
}

Frame readStatus(Framing framing, std::size_t answerBytes)
{
    return statusRead(framing, spi_nor::kReadStatus1, answerBytes);
}

Frame readStatus2(Framing framing, std::size_t answerBytes)
{
    return statusRead(framing, spi_nor::kReadStatus2, answerBytes);
}

std::string readIn(std::size_t count)
{
    if (count == 0 || count > kMaxCommandBytes)
        throw vx::ValueError(
            "a read takes 1 to " + std::to_string(kMaxCommandBytes) + " bytes, not " + std::to_string(count));
    return std::string(mpsse::text(mpsse::byteShift(mpsse::kBytesInMsb, count)));
}

Frame readId(Framing framing, std::size_t suffixDevices)
{
    Frame f = withOpcode(framing, spi_nor::kReadJedecId, 8, 7);
    f.shiftClockBeforeEntry = false;
    for (std::size_t i = 0; i < suffixDevices; ++i)
        f.body.push_back(bits(0x00, 1));
    f.body.push_back(read(4));
    return f;
}

Frame sectorErase(Framing framing, const std::vector<std::uint8_t> &address)
{
    // The op code's last bit goes as a bit of its own, the low address byte as seven bits
    // and the exit clock.
    Frame f = withOpcode(framing, spi_nor::kSectorErase, 7, 6);
    f.body.push_back(bits(static_cast<std::uint8_t>(spi_nor::kSectorErase << 7), 1));
    f.body.push_back(bytes(std::vector<std::uint8_t>(address.begin(), address.end() - 1)));
    f.body.push_back(bits(address.back(), 7));
    f.exitBit = (address.back() & 1u) != 0;
    return f;
}

Frame pageProgram(Framing framing, const std::vector<std::uint8_t> &address, const std::uint8_t *data)
{
    Frame f = withOpcode(framing, spi_nor::kPageProgram, 8, 7);
    f.body.push_back(bytes(address));
    f.body.push_back(bytes(std::vector<std::uint8_t>(data, data + 255)));
    f.body.push_back(bits(data[255], 7));
    f.exitBit = (data[255] & 1u) != 0;
    return f;
}

Frame readData(Framing framing, const std::vector<std::uint8_t> &address)
{
    Frame f;
    if (framing == Framing::EarlyBit) {
        f = withOpcode(framing, spi_nor::kReadData, 8, 7);
        f.body.push_back(bytes(address));
    } else {
        // The op code travels as the first byte of the address block, after E5.
        f.shiftClockBeforeEntry = false;
        std::vector<std::uint8_t> block { spi_nor::kReadData };
        block.insert(block.end(), address.begin(), address.end());
        f.body.push_back(bytes(std::move(block)));
    }
    f.body.push_back(bits(0x00, 1));
    return f;
}

std::vector<std::uint8_t> addressBytes(std::uint64_t address, int width)
{
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(address >> (8 * (width - 1 - i)));
    return out;
}

std::vector<std::string> encode(const Frame &frame, std::size_t prefixDevices)
{
    std::vector<std::string> out;
    const auto firstRead = std::find_if(
        frame.body.begin(), frame.body.end(), [](const Piece &p) { return p.kind == Piece::Kind::Read; });

    if (prefixDevices == 0) {
        out.push_back(frame.shiftClockBeforeEntry ? kE6 : kE5);
        out.push_back(frame.entryBit ? kS1 : kS0);
        for (const Piece &p : frame.body)
            appendPiece(out, p);
        if (frame.exitBit)
            out.push_back(exitPiece(*frame.exitBit));
        return out;
    }

    if (frame.entryIsSpiClock && !frame.entryBit)
        throw vx::ValueError("an early-bit FPGA behind " + std::to_string(prefixDevices)
            + " other device(s) on the TDI side cannot take a command that starts with a 0 bit: "
              "nothing drives its TDI on the clock that starts the command, so the flash reads a 1");

    // The bits the flash takes after the entry, up to what is read back (the exit clock's
    // bit too when nothing is read).
    std::vector<bool> driven;
    for (auto it = frame.body.begin(); it != firstRead; ++it)
        appendBits(driven, *it);
    const bool exitAfterDriven = firstRead == frame.body.end() && frame.exitBit;
    if (exitAfterDriven)
        driven.push_back(*frame.exitBit);

    // Lead-in: the first bits go into the bypass registers before Exit2-DR, the one for the
    // device nearest the FPGA first.
    std::vector<bool> padded = driven;
    padded.resize(driven.size() + prefixDevices, false);
    out.push_back(kIdleToShift);
    appendBitRun(out,
        std::vector<bool>(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(prefixDevices - 1)));
    out.push_back(padded[prefixDevices - 1] ? kShiftToExit2High : kShiftToExit2Low);
    out.push_back(frame.entryBit ? kS1 : kS0);

    // The transaction keeps its length: the rest, then zeros while the lead bits come out.
    std::vector<bool> rest(padded.begin() + static_cast<std::ptrdiff_t>(prefixDevices), padded.end());
    if (exitAfterDriven) {
        const bool last = rest.back();
        rest.pop_back();
        appendBitRun(out, rest);
        out.push_back(exitPiece(last));
        return out;
    }
    appendBitRun(out, rest);
    for (auto it = firstRead; it != frame.body.end(); ++it)
        appendPiece(out, *it);
    if (frame.exitBit)
        out.push_back(exitPiece(*frame.exitBit));
    return out;
}

} // namespace spiflash::passthrough
