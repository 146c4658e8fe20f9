#pragma once

#include "jtag/mpsse.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// The flash-loader frame: one DR scan that carries one SPI transaction while instruction
/// 0x42 is loaded. Pure text and byte work; the class that sends frames owns the cable.
///
/// On the wire: 4B 02 01 (to Shift-DR) in one write; then the header 11 02 00 09 BB op, the
/// body pieces (11 = out only, 31 = out and captured, most significant bit first), the exit
/// clock 4B 00 01 and the return 4B 01 01 4B 05 00 in a second write.
///
/// The loader shows the flash's output on TDO three clocks late, so answer bits are decoded
/// in capture order (first captured bit first) with that offset.
namespace spiflash::frame {

/// Loader op codes: the third header byte, announcing the transaction that follows.
constexpr const char *kOpByte = "BD"; ///< one command byte, no answer
constexpr const char *kOpJedecId = "C4"; ///< 9F and three answer bytes
constexpr const char *kOpStatus = "DD"; ///< a status command and one answer byte
constexpr const char *kOpPage3 = "CC"; ///< command, three address bytes, 256 data bytes
constexpr const char *kOpPage4 = "CD"; ///< command, four address bytes, 256 data bytes

/// Three header bytes out.
constexpr mpsse::Text kHeaderHead = mpsse::text(mpsse::byteShift(mpsse::kBytesOutMsb, 3));
constexpr const char *kHeaderMagic = "09BB";
/// Shift-DR to Exit1-DR, TDI 0.
constexpr mpsse::Text kExitClock = mpsse::text(mpsse::tmsMove("1"));
/// One extra captured byte behind a transaction, for the late bits of its last byte.
constexpr mpsse::Text kLateByte = mpsse::text(mpsse::byteShift(mpsse::kBytesInOutMsb, 1), { 0x00 });

/// Answer bits of the delayed stream that are skipped before the flash's first bit.
constexpr int kAnswerDelay = 3;
/// Captured bytes of each answered frame.
constexpr std::size_t kJedecAnswerBytes = 5;
constexpr std::size_t kStatusAnswerBytes = 3;
constexpr std::size_t kPageAnswerBytes = 257;
constexpr std::size_t kTransferAnswerBytes = 261;

constexpr int kPageBytes = 256;
constexpr int kPageHexDigits = 2 * kPageBytes;
/// Highest page index of three-byte (first 16 MiB) and four-byte addressing.
constexpr long long kMaxPage3 = 0xFFFF;
constexpr long long kMaxPage4 = 0xFFFFFF;

/// @return whether @p text is non-empty and holds only hex digits (either case).
bool isHex(const std::string &text);

/// @return the command byte, the page index in @p indexDigits lower-case hex digits
///         (zero-filled) and "00": "02" at page 0x1A3 with 4 digits gives "0201a300".
std::string pageAddress(const char *command, long long page, int indexDigits);

/// @return 256 zero bytes as hex text (the clocks that read a page).
const std::string &zeroPage();

/// @return the 24 JEDEC ID bits (capture positions 11 to 34) of a 5-byte answer.
std::string jedecBits(const std::vector<std::uint8_t> &answer);
/// @return the status register (capture positions 11 to 18) of a 3-byte answer.
std::uint8_t statusByte(const std::vector<std::uint8_t> &answer);
/// @return the 256 data bytes (capture positions 3 to 2050) of a 257-byte answer as 512
///         upper-case hex digits.
std::string pageHex(const std::vector<std::uint8_t> &answer);

} // namespace spiflash::frame
