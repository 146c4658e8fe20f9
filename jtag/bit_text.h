#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// Fast conversions between bit texts, hex texts and bytes for the shift engine's hot path.
namespace jtag::bits {

/// @return whether every character of @p text is '0' or '1' (true for the empty text).
bool isBinary(const std::string &text);

/// @return the value (0..255) of 1 to 8 bit characters, the first most significant.
std::uint8_t byteOf(const char *bits, std::size_t count);

/// Appends the two upper-case hex digits of @p value to @p out.
void appendHexByte(std::string &out, std::uint8_t value);

/// @return the two upper-case hex digits of @p value.
std::string hexByte(std::uint8_t value);

/// @return the hex text of the first @p byteCount * 8 characters of @p bits, 8 per byte,
///         first character most significant.
std::string bitsToHex(const std::string &bits, std::size_t byteCount);

/// @return the bit text of a hex text, four characters per digit, most significant first.
/// Plain digits take a fast path; any other form goes through base_transform::hex2bin.
/// @throws vx::ValueError when the text is not hexadecimal
std::string hexToBits(const std::string &hex);

/// @return each byte as 8 characters, bit 7 first, bytes in the given order.
std::string bytesToBits(const std::vector<std::uint8_t> &bytes);

/// @return the value of a hex digit, or -1.
int hexDigit(char c);

} // namespace jtag::bits
