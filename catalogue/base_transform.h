#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

/// Number-base text conversions between binary, decimal and hexadecimal.
///
/// Every conversion works on the value the text denotes, with no size limit.
/// Parsing, the same for every text argument: surrounding white space is ignored,
/// one optional sign ("+" or "-") may lead, base 2 accepts a 0b/0B prefix and base 16
/// a 0x/0X prefix after the sign, and at least one digit of the base must follow with
/// nothing else (no inner blanks, no separators). Hex digits are accepted in either case;
/// hex output is always upper case without prefix.
///
/// Every function throws vx::ValueError (catalogue/errors.h) for a text that breaks the
/// parsing rules (the message names the base and the text), and the four functions that
/// write binary or hexadecimal digits throw it for a negative value.
namespace base_transform {

/// The digit table: "0".."9" then "A".."F"; entry d is the digit of value d.
extern const char base[16];

/// @return the decimal text of a binary text's value ("0" for zero, "-" before a negative value).
/// @throws vx::ValueError on a malformed text.
std::string bin2dec(const std::string &string_num);

/// @return the decimal text of a hexadecimal text's value (either letter case).
/// @throws vx::ValueError on a malformed text.
std::string hex2dec(const std::string &string_num);

/// @return the binary text of a decimal text's value, no leading zeros; the empty text for zero.
/// @throws vx::ValueError on a malformed text or a negative value.
std::string dec2bin(const std::string &string_num);
/// @return the binary text of @p value, no leading zeros; the empty text for zero.
std::string dec2bin(std::uint64_t value);

/// @return the upper-case hexadecimal text of a decimal text's value, no leading zeros; "0" for zero.
/// @throws vx::ValueError on a malformed text or a negative value.
std::string dec2hex(const std::string &string_num);
/// @return the upper-case hexadecimal text of @p value, no leading zeros; "0" for zero.
std::string dec2hex(std::uint64_t value);

/// @return the binary text of a hexadecimal text's value, zero-filled on the left to
///         4 digits per character of the argument as passed (prefix, sign and blanks count);
///         a longer text is not cut.
/// @throws vx::ValueError on a malformed text or a negative value.
std::string hex2bin(const std::string &string_num);

/// @return the upper-case hexadecimal text of a binary text's value, zero-filled on the left
///         to (characters of the argument as passed) / 4 digits, rounded down; not cut.
/// @throws vx::ValueError on a malformed text or a negative value.
std::string bin2hex(const std::string &string_num);

namespace detail {
[[noreturn]] void throwNegative(const char *function, long long value);
template <typename T> constexpr bool isWholeNumber = std::is_integral_v<T> && !std::is_same_v<T, bool>;
} // namespace detail

/// Any other integral type: a negative value throws vx::ValueError.
template <typename T, std::enable_if_t<detail::isWholeNumber<T>, int> = 0> std::string dec2bin(T value)
{
    if constexpr (std::is_signed_v<T>) {
        if (value < 0)
            detail::throwNegative("dec2bin", static_cast<long long>(value));
    }
    return dec2bin(static_cast<std::uint64_t>(value));
}

/// Any other integral type: a negative value throws vx::ValueError.
template <typename T, std::enable_if_t<detail::isWholeNumber<T>, int> = 0> std::string dec2hex(T value)
{
    if constexpr (std::is_signed_v<T>) {
        if (value < 0)
            detail::throwNegative("dec2hex", static_cast<long long>(value));
    }
    return dec2hex(static_cast<std::uint64_t>(value));
}

// The four text readers take texts only: a whole number is refused at compile time.
template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0> std::string bin2dec(T) = delete;
template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0> std::string hex2dec(T) = delete;
template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0> std::string hex2bin(T) = delete;
template <typename T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0> std::string bin2hex(T) = delete;

} // namespace base_transform
