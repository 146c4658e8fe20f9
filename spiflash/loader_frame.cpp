#include "spiflash/loader_frame.h"

#include "base/errors.h"

namespace spiflash::frame {

namespace {

constexpr char kUpper[] = "0123456789ABCDEF";
constexpr char kLower[] = "0123456789abcdef";

void requireSize(const std::vector<std::uint8_t> &answer, std::size_t size)
{
    if (answer.size() != size)
        throw vx::ValueError("a loader answer of " + std::to_string(size) + " bytes was expected, not "
            + std::to_string(answer.size()));
}

// Bit at capture position @p pos, first captured bit first, each byte most significant first.
int bitAt(const std::vector<std::uint8_t> &answer, int pos)
{
    // Position 11 is in byte 1, shifted right by 4.
    return (answer[static_cast<std::size_t>(pos / 8)] >> (7 - pos % 8)) & 1;
}

} // namespace

bool isHex(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        const bool digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!digit)
            return false;
    }
    return true;
}

std::string pageAddress(const char *command, long long page, int indexDigits)
{
    std::string out(command);
    // Digits go out from the highest down. Page bits above indexDigits digits are dropped, so the
    // caller must keep the page within that range.
    for (int i = indexDigits - 1; i >= 0; --i)
        out.push_back(kLower[(page >> (4 * i)) & 0xF]);
    out += "00";
    return out;
}

const std::string &zeroPage()
{
    static const std::string zeros(kPageHexDigits, '0');
    return zeros;
}

std::string jedecBits(const std::vector<std::uint8_t> &answer)
{
    requireSize(answer, kJedecAnswerBytes);
    std::string bits(24, '0');
    // The eight bits captured during the command byte and the three delay bits are skipped, so the
    // first ID bit is at position 11.
    for (int i = 0; i < 24; ++i)
        bits[static_cast<std::size_t>(i)] = bitAt(answer, 8 + kAnswerDelay + i) ? '1' : '0';
    return bits;
}

std::uint8_t statusByte(const std::vector<std::uint8_t> &answer)
{
    requireSize(answer, kStatusAnswerBytes);
    unsigned v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 1) | static_cast<unsigned>(bitAt(answer, 8 + kAnswerDelay + i));
    return static_cast<std::uint8_t>(v);
}

std::string pageHex(const std::vector<std::uint8_t> &answer)
{
    requireSize(answer, kPageAnswerBytes);
    std::string hex;
    hex.resize(kPageHexDigits);
    // Byte i is captured at positions 3 + 8i .. 10 + 8i: the low five bits of answer byte i
    // and the high three of byte i + 1.
    for (std::size_t i = 0; i < static_cast<std::size_t>(kPageBytes); ++i) {
        // Bytes 1F E0 give FF. For the last i, index i + 1 is 256, the final byte of the checked
        // answer.
        const unsigned b = ((answer[i] & 0x1Fu) << 3) | (answer[i + 1] >> 5);
        hex[2 * i] = kUpper[b >> 4];
        hex[2 * i + 1] = kUpper[b & 0xF];
    }
    return hex;
}

} // namespace spiflash::frame
