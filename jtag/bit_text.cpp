#include "jtag/bit_text.h"

#include "base/hex.h"
#include "catalogue/base_transform.h"

namespace jtag::bits {

bool isBinary(const std::string &text)
{
    for (char c : text) {
        if (c != '0' && c != '1')
            return false;
    }
    return true;
}

std::uint8_t byteOf(const char *bits, std::size_t count)
{
    // Anything other than '1' counts as a zero bit; "101" gives 5.
    unsigned v = 0;
    for (std::size_t i = 0; i < count; ++i)
        v = (v << 1) | (bits[i] == '1' ? 1u : 0u);
    return static_cast<std::uint8_t>(v);
}

void appendHexByte(std::string &out, std::uint8_t value)
{
    vx::hex::appendByte(out, value);
}

std::string hexByte(std::uint8_t value)
{
    return vx::hex::byteText(value);
}

// The caller must supply at least byteCount * 8 characters. Later ones are ignored: "0001010111"
// with byteCount 1 gives "15".
std::string bitsToHex(const std::string &bits, std::size_t byteCount)
{
    std::string out(byteCount * 2, '0');
    for (std::size_t i = 0; i < byteCount; ++i)
        vx::hex::writeByte(&out[2 * i], byteOf(bits.data() + 8 * i, 8));
    return out;
}

int hexDigit(char c)
{
    return vx::hex::digitValue(c);
}

std::string hexToBits(const std::string &hex)
{
    // Empty text counts as not plain, so hex2bin decides its result too.
    bool plain = !hex.empty();
    for (char c : hex) {
        if (hexDigit(c) < 0) {
            plain = false;
            break;
        }
    }
    if (!plain)
        return base_transform::hex2bin(hex);
    std::string out(hex.size() * 4, '0');
    char *p = &out[0];
    for (char c : hex) {
        const int d = hexDigit(c);
        for (int b = 3; b >= 0; --b)
            *p++ = static_cast<char>('0' + ((d >> b) & 1));
    }
    return out;
}

std::string bytesToBits(const std::vector<std::uint8_t> &bytes)
{
    std::string out(bytes.size() * 8, '0');
    char *p = &out[0];
    for (std::uint8_t v : bytes) {
        for (int b = 7; b >= 0; --b)
            *p++ = static_cast<char>('0' + ((v >> b) & 1));
    }
    return out;
}

} // namespace jtag::bits
