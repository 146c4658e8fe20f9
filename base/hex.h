#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// Hex digits and hex text of bytes: the one home of the digit table and its inverse, for the
/// conversions, the bitstream readers, the shift engine and the fixture writers.
namespace vx::hex {

/// Upper-case digits; entry d is the digit of value d.
constexpr char DIGITS[] = "0123456789ABCDEF";

namespace detail {
/// Value of every character as a hex digit, -1 for any other: looked up for every character
/// the send buffer and the readers convert, so one load instead of three range tests.
struct DigitValues {
    std::int8_t value[256];
    constexpr DigitValues()
        : value()
    {
        for (int c = 0; c < 256; ++c) {
            value[c] = static_cast<std::int8_t>(c >= '0' && c <= '9' ? c - '0'
                    : c >= 'A' && c <= 'F'                           ? c - 'A' + 10
                    : c >= 'a' && c <= 'f'                           ? c - 'a' + 10
                                                                     : -1);
        }
    }
};
inline constexpr DigitValues DIGIT_VALUES {};
} // namespace detail

/// @return the value (0..15) of a hex digit in either case, or -1 for any other character.
constexpr int digitValue(char c)
{
    return detail::DIGIT_VALUES.value[static_cast<unsigned char>(c)];
}

/// @return the value of two hex digits (@p hi first), or -1 when either is not a hex digit.
constexpr int byteValue(char hi, char lo)
{
    const int h = digitValue(hi);
    const int l = digitValue(lo);
    return h < 0 || l < 0 ? -1 : (h << 4 | l);
}

/// @return the upper-case digit of the high nibble of @p value.
constexpr char highDigit(std::uint8_t value)
{
    return DIGITS[value >> 4];
}

/// @return the upper-case digit of the low nibble of @p value.
constexpr char lowDigit(std::uint8_t value)
{
    return DIGITS[value & 0x0F];
}

/// Writes the two upper-case digits of @p value at @p out[0] and @p out[1].
inline void writeByte(char *out, std::uint8_t value)
{
    out[0] = highDigit(value);
    out[1] = lowDigit(value);
}

/// Appends the two upper-case digits of @p value to @p out.
inline void appendByte(std::string &out, std::uint8_t value)
{
    out.push_back(highDigit(value));
    out.push_back(lowDigit(value));
}

/// @return @p value as two upper-case hex digits.
inline std::string byteText(std::uint8_t value)
{
    return std::string { highDigit(value), lowDigit(value) };
}

/// @return @p count bytes from @p data as one upper-case hex text, two digits per byte.
inline std::string fromBytes(const std::uint8_t *data, std::size_t count)
{
    std::string text(2 * count, '0');
    for (std::size_t i = 0; i < count; ++i)
        writeByte(&text[2 * i], data[i]);
    return text;
}

} // namespace vx::hex
