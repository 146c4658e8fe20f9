#pragma once

#include "base/errors.h"
#include "base/hex.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

/// MPSSE wire values (FTDI command processor) used by the JTAG layer, the builders of the
/// commands every layer queues, and a counter of the answer bytes a command stream makes the
/// cable send back.
namespace mpsse {

// Shift commands: TDI/TMS change on the falling edge, TDO is sampled on the rising edge.
constexpr std::uint8_t kBytesOutLsb = 0x19;
constexpr std::uint8_t kBytesInOutLsb = 0x39;
constexpr std::uint8_t kBytesOutMsb = 0x11;
constexpr std::uint8_t kBytesInOutMsb = 0x31;
constexpr std::uint8_t kBitsOutLsb = 0x1B;
constexpr std::uint8_t kBitsInOutLsb = 0x3B;
constexpr std::uint8_t kBitsOutMsb = 0x13;
constexpr std::uint8_t kBytesInMsb = 0x20;
constexpr std::uint8_t kTmsOut = 0x4B;
constexpr std::uint8_t kTmsInOut = 0x6B;

/// Data bytes one byte command carries at most.
constexpr std::size_t kMaxCommandBytes = 65536;

// Set-up and special commands.
constexpr std::uint8_t kSetLowByte = 0x80;
constexpr std::uint8_t kGetLowByte = 0x81;
constexpr std::uint8_t kSetHighByte = 0x82;
constexpr std::uint8_t kGetHighByte = 0x83;
constexpr std::uint8_t kLoopbackOn = 0x84;
constexpr std::uint8_t kLoopbackOff = 0x85;
constexpr std::uint8_t kSetDivisor = 0x86;
constexpr std::uint8_t kSendImmediate = 0x87;
constexpr std::uint8_t kDivideBy5Off = 0x8A;
constexpr std::uint8_t kDivideBy5On = 0x8B;
constexpr std::uint8_t kThreePhaseOn = 0x8C;
constexpr std::uint8_t kThreePhaseOff = 0x8D;
constexpr std::uint8_t kClockBits = 0x8E;
constexpr std::uint8_t kClockBytes = 0x8F;
constexpr std::uint8_t kAdaptiveOn = 0x96;
constexpr std::uint8_t kAdaptiveOff = 0x97;
constexpr std::uint8_t kBadCommand = 0xAA; ///< an invalid command: the chip echoes FA AA
constexpr std::uint8_t kBadCommandResponse = 0xFA;

// Bits of a shift opcode (bit 7 clear).
constexpr std::uint8_t kOpBitMode = 0x02;
constexpr std::uint8_t kOpWriteTdi = 0x10;
constexpr std::uint8_t kOpReadTdo = 0x20;
constexpr std::uint8_t kOpWriteTms = 0x40;

// Pins of the low GPIO byte in JTAG use.
constexpr std::uint8_t kPinTck = 0x01;
constexpr std::uint8_t kPinTdi = 0x02;
constexpr std::uint8_t kPinTdo = 0x04;
constexpr std::uint8_t kPinTms = 0x08;
/// The pins the cable drives: TCK, TDI and TMS (TDO is an input).
constexpr std::uint8_t kJtagOutputs = kPinTck | kPinTdi | kPinTms;

/// Bit modes and pin mask of the bit-mode call.
constexpr std::uint8_t kPinMask = 0x00;
constexpr std::uint8_t kModeReset = 0x00;
constexpr std::uint8_t kModeMpsse = 0x02;

// ---- builders ----
// Every MPSSE command the layers queue is made here, its length field computed from what it
// shifts: the texts in the send buffer are never counted by hand.

/// One MPSSE command of up to three bytes as the builders make it: the opcode and its length
/// field, then the data byte of a bit or TMS command or the values of a GPIO command.
struct Command {
    std::uint8_t bytes[3] {};
    std::size_t size = 0;
};

/// A command's hex text, with the data of a short byte shift: two upper-case digits a byte,
/// NUL-terminated.
struct Text {
    static constexpr std::size_t kMaxBytes = 8;
    char digits[2 * kMaxBytes + 1] {};
    std::size_t length = 0;

    constexpr const char *c_str() const { return digits; }
    constexpr std::size_t size() const { return length; }
    constexpr operator std::string_view() const { return { digits, length }; }
};

/// A command of its opcode alone (the set-up and special commands without parameters).
constexpr Command command(std::uint8_t opcode)
{
    return { { opcode }, 1 };
}

/// TMS move: one clock per character of @p tms, first clock first ('1' TMS high, '0' low; 1 to
/// 7 clocks), with TDI held at @p tdi for all of them. With @p read the cable answers one byte,
/// TDO of the last clock in bit 7.
/// @throws vx::ValueError for another length or character (a compile error where constant)
constexpr Command tmsMove(const char *tms, bool tdi = false, bool read = false)
{
    unsigned levels = 0;
    unsigned clocks = 0;
    for (; tms[clocks] != '\0'; ++clocks) {
        if ((tms[clocks] != '0' && tms[clocks] != '1') || clocks == 7)
            throw vx::ValueError("a TMS move is 1 to 7 levels of '0' or '1'");
        levels |= static_cast<unsigned>(tms[clocks] == '1') << clocks;
    }
    if (clocks == 0)
        throw vx::ValueError("a TMS move is 1 to 7 levels of '0' or '1'");
    return { { read ? kTmsInOut : kTmsOut, static_cast<std::uint8_t>(clocks - 1),
                 static_cast<std::uint8_t>(levels | (tdi ? 0x80u : 0u)) },
        3 };
}

/// Head of a byte shift of @p count bytes (1 to kMaxCommandBytes) whose data follows it:
/// @p opcode (one of the kBytes commands) and the length, low byte first.
/// @throws vx::ValueError for a count outside 1 to kMaxCommandBytes
constexpr Command byteShift(std::uint8_t opcode, std::size_t count)
{
    if (count < 1 || count > kMaxCommandBytes)
        throw vx::ValueError("a byte command shifts 1 to 65536 bytes");
    const std::size_t len = count - 1;
    return { { opcode, static_cast<std::uint8_t>(len & 0xFF), static_cast<std::uint8_t>(len >> 8) }, 3 };
}

/// Head of a bit shift of @p bits bits (1 to 8) whose data byte follows it: @p opcode (one of
/// the kBits commands) and the length.
/// @throws vx::ValueError for a count outside 1 to 8
constexpr Command bitShift(std::uint8_t opcode, unsigned bits)
{
    if (bits < 1 || bits > 8)
        throw vx::ValueError("a bit command shifts 1 to 8 bits");
    return { { opcode, static_cast<std::uint8_t>(bits - 1) }, 2 };
}

/// A bit shift of @p bits bits of @p data (which bits, by the opcode's order).
constexpr Command bitShift(std::uint8_t opcode, unsigned bits, std::uint8_t data)
{
    Command c = bitShift(opcode, bits);
    c.bytes[2] = data;
    c.size = 3;
    return c;
}

/// Sets a GPIO byte (@p opcode kSetLowByte or kSetHighByte): pin levels @p value, and
/// @p direction with a 1 for each output.
constexpr Command setPins(std::uint8_t opcode, std::uint8_t value, std::uint8_t direction)
{
    return { { opcode, value, direction }, 3 };
}

/// @return the hex text of @p command.
constexpr Text text(const Command &command)
{
    Text t;
    for (std::size_t i = 0; i < command.size; ++i) {
        t.digits[2 * i] = vx::hex::highDigit(command.bytes[i]);
        t.digits[2 * i + 1] = vx::hex::lowDigit(command.bytes[i]);
    }
    t.length = 2 * command.size;
    return t;
}

/// @return the hex text of the byte shift @p command followed by its @p data: a short shift
///         named as a whole.
/// @throws vx::ValueError for another command, a length that is not that of @p data, or more
///         than Text::kMaxBytes in all (a compile error where constant)
constexpr Text text(const Command &command, std::initializer_list<std::uint8_t> data)
{
    const std::uint8_t op = command.bytes[0];
    const bool byteWrite = command.size == 3 && (op & 0x80) == 0 && (op & kOpWriteTdi) != 0
        && (op & (kOpBitMode | kOpWriteTms)) == 0;
    if (!byteWrite || command.bytes[1] + 256u * command.bytes[2] + 1 != data.size())
        throw vx::ValueError("only a byte shift takes data, as many bytes as its length says");
    if (command.size + data.size() > Text::kMaxBytes)
        throw vx::ValueError("too long for a named MPSSE text");
    Text t = text(command);
    for (std::uint8_t b : data) {
        t.digits[t.length++] = vx::hex::highDigit(b);
        t.digits[t.length++] = vx::hex::lowDigit(b);
    }
    return t;
}

/// Counts, from the bytes written to the cable, how many answer bytes the MPSSE will return.
/// The stream may be split anywhere between writes: a command cut in two is finished by the
/// next feed.
class AnswerCounter {
public:
    /// @param data bytes in wire order
    /// @return the answer bytes the commands completed in @p data produce
    std::size_t feed(const std::uint8_t *data, std::size_t size);
    /// Forgets a half-parsed command (after a reset or a write that failed midway).
    void reset();

private:
    enum class Stage { Opcode, Params, Payload };
    Stage m_stage = Stage::Opcode;
    std::uint8_t m_opcode = 0;
    /// Parameter bytes so far, the first in the low byte (a length is two, low byte first).
    std::size_t m_paramValue = 0;
    std::size_t m_paramsWanted = 0;
    std::size_t m_paramsHave = 0;
    std::size_t m_payloadLeft = 0;

    std::size_t finishParams();
};

} // namespace mpsse
