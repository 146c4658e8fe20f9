#pragma once

#include <cstddef>
#include <cstdint>

/// MPSSE wire values (FTDI command processor) used by the JTAG layer, and a counter of the
/// answer bytes a command stream makes the cable send back.
namespace mpsse {

// Shift commands: TDI/TMS change on the falling edge, TDO is sampled on the rising edge.
constexpr std::uint8_t kBytesOutLsb = 0x19;
constexpr std::uint8_t kBytesInOutLsb = 0x39;
constexpr std::uint8_t kBytesOutMsb = 0x11;
constexpr std::uint8_t kBytesInOutMsb = 0x31;
constexpr std::uint8_t kBitsOutLsb = 0x1B;
constexpr std::uint8_t kBitsInOutLsb = 0x3B;
constexpr std::uint8_t kBitsOutMsb = 0x13;
constexpr std::uint8_t kTmsOut = 0x4B;
constexpr std::uint8_t kTmsInOut = 0x6B;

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

/// Bit modes and pin mask of the bit-mode call.
constexpr std::uint8_t kPinMask = 0x00;
constexpr std::uint8_t kModeReset = 0x00;
constexpr std::uint8_t kModeMpsse = 0x02;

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
