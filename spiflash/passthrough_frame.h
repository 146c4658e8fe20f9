#pragma once

#include "jtag/mpsse.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// SPI transactions through the FPGA's JTAG-to-SPI pass-through (instruction 16), as MPSSE
/// commands in hex text. One transaction is one stay of the TAP in Shift-DR entered from
/// Exit2-DR: every TCK there is an SPI clock, TDI feeds the flash and its output reaches TDO
/// one clock late (plus one per device between the FPGA and TDO). On early-bit devices the
/// clock that enters Shift-DR is the first SPI clock; on the others the first is the clock
/// after it.
namespace spiflash::passthrough {

/// How a transaction starts, chosen by the FPGA's IDCODE.
enum class Framing { EarlyBit, Other };

/// @return EarlyBit for the IDCODE (exact, case-sensitive) of a catalogue part that takes the
///         Shift-DR entry clock as an SPI clock, else Other.
Framing framingOf(const std::string &deviceID);

// MPSSE pieces of the frames.
/// Run-Test/Idle to Exit2-DR through one Shift-DR clock (TDI 0).
inline const std::string kE6 = mpsse::text(mpsse::tmsMove("100101")).c_str();
/// Run-Test/Idle to Exit2-DR without a shift clock.
inline const std::string kE5 = mpsse::text(mpsse::tmsMove("10101")).c_str();
/// The Shift-DR entry clock with TDI 0 or 1.
inline const std::string kS0 = mpsse::text(mpsse::tmsMove("0", false)).c_str();
inline const std::string kS1 = mpsse::text(mpsse::tmsMove("0", true)).c_str();
/// Shift-DR to Run-Test/Idle; the first clock still shifts TDI 0 or 1.
inline const std::string kX0 = mpsse::text(mpsse::tmsMove("110", false)).c_str();
inline const std::string kX1 = mpsse::text(mpsse::tmsMove("110", true)).c_str();
/// One clock with TDI 0 (a suffix device's delay, the read delay clock).
inline const std::string kZeroClock = mpsse::text(mpsse::bitShift(mpsse::kBitsOutMsb, 1, 0x00)).c_str();
/// 256 bytes in from TDO.
inline const std::string kReadPage = mpsse::text(mpsse::byteShift(mpsse::kBytesInMsb, 256)).c_str();

/// One MPSSE command clocked inside Shift-DR.
struct Piece {
    enum class Kind {
        Bits, ///< 13 n b: the top @c count bits of data[0], most significant first
        Bytes, ///< 11 lo hi: the bytes of @c data
        Read, ///< 20 lo hi: @c count bytes in, nothing driven
    };
    Kind kind = Kind::Bits;
    std::vector<std::uint8_t> data;
    std::size_t count = 0;
};

/// One transaction from Run-Test/Idle. Bits and bytes driven come first, then what is read;
/// the exit, when there is one, ends it back in Run-Test/Idle.
struct Frame {
    /// E6 (one shift clock before Exit2-DR) rather than E5.
    bool shiftClockBeforeEntry = true;
    /// TDI on the entry clock: S1 rather than S0.
    bool entryBit = false;
    /// The entry clock is the first SPI clock (early-bit framing).
    bool entryIsSpiClock = false;
    std::vector<Piece> body;
    /// X1 or X0 after the body; no value: the frame stays in Shift-DR.
    std::optional<bool> exitBit;
};

/// A one-byte command: WREN 06, WRDI 04, CE C7, B7, E9 (E6, S, 7 or 6 bits, X).
Frame command(Framing framing, std::uint8_t op);
/// RDSR up to its read of @p answerBytes bytes; the caller sends the exit X0 after reading.
Frame readStatus(Framing framing, std::size_t answerBytes = 2);
/// The same for status register 2 (35).
Frame readStatus2(Framing framing, std::size_t answerBytes = 2);
/// RDID: 9F, one zero clock per suffix device, four bytes in; stays in Shift-DR.
Frame readId(Framing framing, std::size_t suffixDevices);
/// SE 20 with the address bytes @p address (three or four, most significant first; the last
/// one goes as seven bits and the exit clock).
Frame sectorErase(Framing framing, const std::vector<std::uint8_t> &address);
/// PP 02 with the address bytes and the 256 bytes at @p data; the last data bit rides the exit.
Frame pageProgram(Framing framing, const std::vector<std::uint8_t> &address, const std::uint8_t *data);
/// READ 03 with the address bytes and the delay clock; stays in Shift-DR for the data.
Frame readData(Framing framing, const std::vector<std::uint8_t> &address);

/// The frame as hex pieces for a chain with @p prefixDevices devices between TDI and the FPGA,
/// each holding its one-bit bypass register.
///
/// Those devices pass TDI on one clock late each, so the flash would get the command shifted
/// by a bit per device. The encoding puts one leading clock per device before Exit2-DR, which
/// preloads their bypass registers with the first bits of the transaction, and sends the rest
/// that many clocks earlier: the flash sees every bit on the clock it would see it without
/// them, and the read-back stays where it was.
/// @throws vx::ValueError when prefix devices stand before an early-bit device and the frame's
///         first bit is 0: nothing drives the FPGA's TDI on the entry clock, so the flash
///         always gets a 1 there
std::vector<std::string> encode(const Frame &frame, std::size_t prefixDevices = 0);

/// @p count bytes (1 to 65536) in from TDO: 20 lo hi.
std::string readIn(std::size_t count);

/// The exit piece that shifts @p bit.
inline const std::string &exitPiece(bool bit)
{
    return bit ? kX1 : kX0;
}

/// The address bytes of byte address @p address, @p width of them, most significant first.
std::vector<std::uint8_t> addressBytes(std::uint64_t address, int width);

} // namespace spiflash::passthrough
