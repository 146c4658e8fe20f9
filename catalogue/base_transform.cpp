#include "catalogue/base_transform.h"

#include "base/errors.h"
#include "base/hex.h"

#include <algorithm>
#include <vector>

namespace base_transform {

const char base[16] = { '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F' };

namespace {

/// A parsed number text: its sign and its digit values, most significant first, leading
/// zeros removed (an empty list is zero).
struct Parsed {
    bool negative = false;
    std::vector<unsigned char> digits;
};

// A text of 81 characters shows its first 80, then the dots and "(81 characters)".
std::string quoted(const std::string &text)
{
    // Long texts (whole scan chains) are cut so that the message stays readable.
    constexpr std::size_t maxShown = 80;
    if (text.size() <= maxShown)
        return "'" + text + "'";
    return "'" + text.substr(0, maxShown) + "...' (" + std::to_string(text.size()) + " characters)";
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

[[noreturn]] void throwParse(const char *function, int radix, const std::string &text)
{
    throw vx::ValueError(
        std::string(function) + ": invalid literal for base " + std::to_string(radix) + ": " + quoted(text));
}

// Works inwards in a fixed order: outer blanks, one sign, an optional prefix, then digits to the
// end. For example " -0x0F " in base 16 gives negative = true and digits {15}.
Parsed parse(const std::string &text, int radix, const char *function)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;

    Parsed result;
    std::size_t pos = begin;
    if (pos < end && (text[pos] == '+' || text[pos] == '-')) {
        result.negative = text[pos] == '-';
        ++pos;
    }
    // The prefix letter must suit the radix: "0b1" in base 16 is no prefix and reads as the digits
    // 0, 11, 1, which is 177.
    if (radix != 10 && end - pos >= 2 && text[pos] == '0') {
        const char p = text[pos + 1];
        if ((radix == 2 && (p == 'b' || p == 'B')) || (radix == 16 && (p == 'x' || p == 'X')))
            pos += 2;
    }
    // Catches the empty or blank text, a lone sign and a bare prefix such as "0x".
    if (pos >= end)
        throwParse(function, radix, text);

    result.digits.reserve(end - pos);
    bool leading = true;
    for (std::size_t i = pos; i < end; ++i) {
        const int d = vx::hex::digitValue(text[i]);
        if (d < 0 || d >= radix)
            throwParse(function, radix, text);
        // Only zeros before the first other digit are dropped: "0070" leaves {7, 0}. The
        // conversions rely on this to treat an empty list as zero.
        if (leading && d == 0)
            continue;
        leading = false;
        result.digits.push_back(static_cast<unsigned char>(d));
    }
    if (result.digits.empty())
        result.negative = false; // -0 is zero
    return result;
}

[[noreturn]] void throwNegativeText(const char *function, const std::string &text)
{
    throw vx::ValueError(std::string(function) + ": negative value " + quoted(text)
        + " is outside the domain (values of zero and above)");
}

// ---- unbounded whole numbers as little-endian 32-bit limbs ----

using Limbs = std::vector<std::uint32_t>;

// Restores the rule that zero is the empty list. toDecimal depends on it both to recognise zero
// and to end its division loop.
void trim(Limbs &v)
{
    while (!v.empty() && v.back() == 0)
        v.pop_back();
}

/// Digits of a power-of-two base (bits per digit 1 or 4) into limbs, in linear time.
Limbs fromPowerOfTwoDigits(const std::vector<unsigned char> &digits, int bitsPerDigit)
{
    // The bit count is rounded up to whole limbs: 9 hex digits are 36 bits, and (36 + 31) / 32
    // gives 2.
    Limbs v((digits.size() * bitsPerDigit + 31) / 32, 0);
    std::size_t bit = 0;
    // Walks from the least significant digit. As 1 and 4 both divide 32, a digit never straddles
    // two limbs.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, bit += bitsPerDigit)
        v[bit / 32] |= static_cast<std::uint32_t>(*it) << (bit % 32);
    trim(v);
    return v;
}

/// Decimal digits into limbs: nine digits at a time, multiply and add.
Limbs fromDecimalDigits(const std::vector<unsigned char> &digits)
{
    Limbs v;
    std::size_t i = 0;
    const std::size_t n = digits.size();
    while (i < n) {
        // A chunk stays below 10^9 and scale reaches at most 10^9, so both fit 32 bits. The last
        // chunk may be shorter: "1234567890123" is taken as 123456789, then 0123 with scale 10000.
        const std::size_t take = std::min<std::size_t>(9, n - i);
        std::uint32_t chunk = 0;
        std::uint32_t scale = 1;
        for (std::size_t k = 0; k < take; ++k) {
            chunk = chunk * 10 + digits[i + k];
            scale *= 10;
        }
        i += take;
        // Starting the carry at the chunk does the multiplication and the addition in one pass. On
        // the first round the list is empty, so the chunk itself becomes the first limb.
        std::uint64_t carry = chunk;
        for (auto &limb : v) {
            const std::uint64_t t = static_cast<std::uint64_t>(limb) * scale + carry;
            limb = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        if (carry)
            v.push_back(static_cast<std::uint32_t>(carry));
    }
    trim(v);
    return v;
}

// The low half goes first; trimming leaves one limb for values below 2^32 and none for zero.
Limbs fromUint64(std::uint64_t value)
{
    Limbs v { static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32) };
    trim(v);
    return v;
}

/// Decimal text of limbs: repeated division by 10^9.
std::string toDecimal(Limbs v, bool negative)
{
    if (v.empty())
        return "0";
    std::vector<std::uint32_t> chunks; // least significant first
    while (!v.empty()) {
        // Long division from the top limb down. The remainder stays below 10^9, so the shifted
        // value fits 64 bits and each quotient fits back into its limb. What is left after the
        // pass is the next nine decimal digits.
        std::uint64_t rem = 0;
        for (auto it = v.rbegin(); it != v.rend(); ++it) {
            const std::uint64_t cur = (rem << 32) | *it;
            *it = static_cast<std::uint32_t>(cur / 1000000000u);
            rem = cur % 1000000000u;
        }
        trim(v);
        chunks.push_back(static_cast<std::uint32_t>(rem));
    }
    std::string out = negative ? "-" : "";
    out += std::to_string(chunks.back());
    // Every chunk but the top one needs its inner zeros back: 1000000005 gives the chunks 5 and 1,
    // written as "1" and "000000005".
    for (auto it = chunks.rbegin() + 1; it != chunks.rend(); ++it) {
        const std::string part = std::to_string(*it);
        out.append(9 - part.size(), '0');
        out += part;
    }
    return out;
}

/// Digits of a power-of-two base of limbs, most significant first, no leading zeros
/// (empty for zero).
std::string toPowerOfTwoDigits(const Limbs &v, int bitsPerDigit)
{
    if (v.empty())
        return std::string();
    const std::uint32_t mask = (1u << bitsPerDigit) - 1;
    const std::size_t count = (v.size() * 32) / bitsPerDigit;
    std::string out;
    out.reserve(count);
    bool leading = true;
    // The test comes before the decrement takes effect in the body, so the unsigned index runs
    // from count - 1 to 0 without wrapping.
    for (std::size_t d = count; d-- > 0;) {
        const std::size_t bit = d * bitsPerDigit;
        const unsigned value = (v[bit / 32] >> (bit % 32)) & mask;
        if (leading && value == 0)
            continue;
        leading = false;
        out.push_back(base[value]);
    }
    return out;
}

// Only ever widens; a text already at or beyond the width comes back unchanged.
std::string leftFill(std::string text, std::size_t width)
{
    if (text.size() < width)
        text.insert(0, width - text.size(), '0');
    return text;
}

} // namespace

namespace detail {
// Kept outside the unnamed namespace because the integer templates in the header call it.
void throwNegative(const char *function, long long value)
{
    throw vx::ValueError(std::string(function) + ": negative value " + std::to_string(value)
        + " is outside the domain (values of zero and above)");
}
} // namespace detail

// The sign survives to the output: "-101" gives "-5".
std::string bin2dec(const std::string &string_num)
{
    const Parsed p = parse(string_num, 2, "bin2dec");
    return toDecimal(fromPowerOfTwoDigits(p.digits, 1), p.negative);
}

std::string hex2dec(const std::string &string_num)
{
    const Parsed p = parse(string_num, 16, "hex2dec");
    return toDecimal(fromPowerOfTwoDigits(p.digits, 4), p.negative);
}

std::string dec2bin(const std::string &string_num)
{
    const Parsed p = parse(string_num, 10, "dec2bin");
    // "-0" passes, because parse clears the sign of a zero.
    if (p.negative)
        throwNegativeText("dec2bin", string_num);
    return toPowerOfTwoDigits(fromDecimalDigits(p.digits), 1);
}

std::string dec2bin(std::uint64_t value)
{
    return toPowerOfTwoDigits(fromUint64(value), 1);
}

std::string dec2hex(const std::string &string_num)
{
    const Parsed p = parse(string_num, 10, "dec2hex");
    if (p.negative)
        throwNegativeText("dec2hex", string_num);
    const std::string out = toPowerOfTwoDigits(fromDecimalDigits(p.digits), 4);
    // Zero yields no digits, which becomes "0" here, whereas dec2bin returns the empty text.
    return out.empty() ? "0" : out;
}

std::string dec2hex(std::uint64_t value)
{
    const std::string out = toPowerOfTwoDigits(fromUint64(value), 4);
    return out.empty() ? "0" : out;
}

// hex2bin and bin2hex give what the decimal round trip (hex2dec then dec2bin, bin2dec then
// dec2hex) gives, but regroup the digits directly so that whole scan chains convert in
// linear time.

std::string hex2bin(const std::string &string_num)
{
    const Parsed p = parse(string_num, 16, "hex2bin");
    if (p.negative)
        throwNegativeText("hex2bin", string_num);
    std::string bits;
    bits.reserve(p.digits.size() * 4);
    for (unsigned char d : p.digits) {
        for (int b = 3; b >= 0; --b)
            bits.push_back((d >> b) & 1 ? '1' : '0');
    }
    // The top digit is not zero, so at most three characters go. For zero, find returns npos and
    // min turns it into the size, making this a harmless erase of nothing.
    bits.erase(0, std::min(bits.find('1'), bits.size())); // no leading zeros (empty for zero)
    // The width counts the argument as passed: "1F" gives "00011111", while "0x1F" is filled to 16
    // digits.
    return leftFill(std::move(bits), 4 * string_num.size());
}

std::string bin2hex(const std::string &string_num)
{
    const Parsed p = parse(string_num, 2, "bin2hex");
    if (p.negative)
        throwNegativeText("bin2hex", string_num);
    std::string hex;
    if (p.digits.empty()) {
        hex = "0";
    } else {
        const std::size_t n = p.digits.size();
        hex.resize((n + 3) / 4);
        std::size_t out = hex.size();
        // Groups of four are cut from the right, so only the leftmost can be short: "10110" splits
        // into 1 and 0110 and gives "16".
        for (std::size_t end = n; end > 0;) {
            const std::size_t start = end >= 4 ? end - 4 : 0;
            unsigned value = 0;
            for (std::size_t i = start; i < end; ++i)
                value = (value << 1) | p.digits[i];
            hex[--out] = base[value];
            end = start;
        }
    }
    // Brings back leading zeros that parse dropped: "00000001" has width 8 / 4 = 2 and gives "01".
    return leftFill(std::move(hex), string_num.size() / 4);
}

} // namespace base_transform
