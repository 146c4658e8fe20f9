#include "base/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace hex = vx::hex;

// The helpers are usable in constant expressions.
static_assert(hex::digitValue('7') == 7);
static_assert(hex::digitValue('f') == 15 && hex::digitValue('F') == 15);
static_assert(hex::byteValue('A', '5') == 0xA5);
static_assert(hex::highDigit(0x3C) == '3' && hex::lowDigit(0x3C) == 'C');

TEST(HexDigits, EveryCharacterHasTheValueOfItsDigitOrMinusOne)
{
    const std::string upper = "0123456789ABCDEF";
    const std::string lower = "0123456789abcdef";
    for (int c = -128; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        const auto u = upper.find(ch);
        const auto l = lower.find(ch);
        const int expected = u != std::string::npos ? static_cast<int>(u)
            : l != std::string::npos                ? static_cast<int>(l)
                                                    : -1;
        EXPECT_EQ(hex::digitValue(ch), expected) << c;
    }
}

TEST(HexDigits, ByteValueRefusesEitherBadDigit)
{
    struct Row {
        char hi;
        char lo;
        int expected;
    };
    const Row rows[] = {
        { '0', '0', 0x00 },
        { 'f', 'F', 0xFF },
        { '8', '1', 0x81 },
        { 'G', '0', -1 },
        { '0', 'g', -1 },
        { ' ', '1', -1 },
        { 'x', 'x', -1 },
    };
    for (const Row &r : rows)
        EXPECT_EQ(hex::byteValue(r.hi, r.lo), r.expected) << r.hi << r.lo;
}

TEST(HexDigits, BytesRoundTripThroughUpperCaseText)
{
    for (int v = 0; v < 256; ++v) {
        const auto b = static_cast<std::uint8_t>(v);
        const std::string text = hex::byteText(b);
        ASSERT_EQ(text.size(), 2u);
        EXPECT_EQ(hex::byteValue(text[0], text[1]), v);
        std::string appended = "x";
        hex::appendByte(appended, b);
        EXPECT_EQ(appended, "x" + text);
    }
    const std::uint8_t bytes[] = { 0x00, 0x1B, 0xA5, 0xFF };
    EXPECT_EQ(hex::fromBytes(bytes, 4), "001BA5FF");
    EXPECT_EQ(hex::fromBytes(bytes, 0), "");
}
