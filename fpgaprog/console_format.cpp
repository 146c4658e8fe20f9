#include "fpgaprog/console_format.h"

#include "base/errors.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace fpgaprog {

double roundTwoDecimals(double value)
{
    if (!std::isfinite(value))
        return value;
    // printf converts the exact binary value and breaks ties by the rounding mode (to
    // nearest, ties to even); reading the text back gives the nearest double to the result.
    std::array<char, 400> text {};
    std::snprintf(text.data(), text.size(), "%.2f", value);
    return std::strtod(text.data(), nullptr);
}

int progressPercent(long long addr, long long pagesCount)
{
    const double r = static_cast<double>(addr) / static_cast<double>(pagesCount);
    // Truncation, not rounding: 0.29 * 100 is 28.999999999999996 and prints 28.
    return static_cast<int>(roundTwoDecimals(r) * 100.0);
}

std::string elapsedText(double seconds)
{
    const double rounded = roundTwoDecimals(seconds);
    std::array<char, 64> text {};
    const std::to_chars_result res = std::to_chars(text.data(), text.data() + text.size(), rounded);
    std::string out(text.data(), res.ptr);
    if (out.find_first_of(".eEn") == std::string::npos)
        out += ".0";
    return out;
}

std::string hexNumber(std::uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + out;
}

std::string pairText(const std::pair<std::string, std::string> &pair)
{
    return "('" + pair.first + "', '" + pair.second + "')";
}

std::string jedecIdText(const std::string &bits)
{
    if (bits.empty())
        throw vx::ValueError("JEDEC ID bit text is empty");
    std::string hex;
    // Four bits per digit from the right; the text may be of any length.
    const std::size_t n = bits.size();
    for (std::size_t end = n; end > 0;) {
        const std::size_t begin = end >= 4 ? end - 4 : 0;
        int digit = 0;
        for (std::size_t i = begin; i < end; ++i) {
            const char c = bits[i];
            if (c != '0' && c != '1')
                throw vx::ValueError("JEDEC ID '" + bits + "' is not a base-2 number");
            digit = digit * 2 + (c - '0');
        }
        hex.insert(hex.begin(), "0123456789ABCDEF"[digit]);
        end = begin;
    }
    const std::size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : hex.substr(first);
}

} // namespace fpgaprog
