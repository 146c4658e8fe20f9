/*
 * Pins the exact text and rounding of the console helpers with tables of inputs and expected
 * results. Many inputs sit on or next to a rounding boundary, where a different order of rounding,
 * scaling and truncating would change the output. The helpers are called directly, with no state
 * between calls.
 */
#include "base/errors.h"
#include "fpgaprog/console_format.h"

#include <gtest/gtest.h>

#include <string>

using namespace fpgaprog;

namespace {

// addr counts pages here, not bytes: 255 of 256 is the last page of a 256-page image.
struct PercentCase {
    long long addr;
    long long pages;
    int percent;
};

// The quotient is first rounded to two decimals, then multiplied by 100 and truncated. 57/100
// gives 56 because 0.57 * 100 is slightly below 57 in double arithmetic; rounding at the end
// instead would give 57.
TEST(FpgaprogConsoleFormat, ProgressPercentRoundsThenTruncates)
{
    const PercentCase cases[] = {
        { 0, 256, 0 },
        { 255, 256, 100 }, // 0.996 rounds to 1.0
        { 255, 880, 28 }, // 0.29 * 100 lies just below 29
        { 510, 880, 57 }, // 0.58 -> 57
        { 765, 880, 87 },
        { 57, 100, 56 },
        { 58, 100, 57 },
        { 29, 100, 28 },
        { 1, 8, 12 }, // 0.125 is exact: the tie goes to the even digit
        { 3, 8, 38 }, // 0.375 -> 0.38
        { 255, 600, 42 }, // 0.425 is held below the half
        { 510, 600, 85 },
        { 0, 1, 0 },
    };
    for (const PercentCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.addr) + "/" + std::to_string(c.pages));
        EXPECT_EQ(progressPercent(c.addr, c.pages), c.percent);
    }
}

struct ElapsedCase {
    double seconds;
    const char *text;
};

// At least one decimal is kept and at most two, and a trailing zero is dropped: 7 gives 7.0 and
// 59.999 gives 60.0, not 60.00.
TEST(FpgaprogConsoleFormat, ElapsedTextIsShortestWithDecimalPoint)
{
    const ElapsedCase cases[] = {
        { 12.3, "12.3" },
        { 12.34, "12.34" },
        { 12.345, "12.35" }, // the double lies above the half
        { 2.675, "2.67" }, // the double lies below the half
        { 7.0, "7.0" },
        { 0.0, "0.0" },
        { 0.004, "0.0" },
        { 0.005, "0.01" },
        { 1e-9, "0.0" },
        { 59.999, "60.0" },
        { 123456.785, "123456.79" },
        { 0.1, "0.1" },
    };
    for (const ElapsedCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(elapsedText(c.seconds), c.text);
    }
}

// 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit: 0.12 and
// 0.38.
TEST(FpgaprogConsoleFormat, RoundTwoDecimalsTiesToEvenOnExactValues)
{
    EXPECT_EQ(roundTwoDecimals(0.125), 0.12);
    EXPECT_EQ(roundTwoDecimals(0.375), 0.38);
    EXPECT_EQ(roundTwoDecimals(0.29), 0.29);
    EXPECT_EQ(roundTwoDecimals(255.0 / 256.0), 1.0);
}

TEST(FpgaprogConsoleFormat, HexNumberIsLowerCaseWithoutLeadingZeros)
{
    EXPECT_EQ(hexNumber(0), "0x0");
    EXPECT_EQ(hexNumber(31), "0x1f");
    EXPECT_EQ(hexNumber(300), "0x12c");
    EXPECT_EQ(hexNumber(255 * 256), "0xff00");
    EXPECT_EQ(hexNumber(0x7FFF00), "0x7fff00");
}

TEST(FpgaprogConsoleFormat, PairTextQuotesBothTexts)
{
    EXPECT_EQ(pairText({ "0000281B", "00000000000000000010100000011011" }),
        "('0000281B', '00000000000000000010100000011011')");
    EXPECT_EQ(pairText({ "", "" }), "('', '')");
}

// The binary text is treated as a number, so 0B4018 loses its first zero. Code that needs six
// digits cannot use this text.
TEST(FpgaprogConsoleFormat, JedecIdTextDropsLeadingZeros)
{
    EXPECT_EQ(jedecIdText("111011110110000000010111"), "EF6017");
    EXPECT_EQ(jedecIdText("110010000100000000011001"), "C84019");
    EXPECT_EQ(jedecIdText("000010110100000000011000"), "B4018");
    EXPECT_EQ(jedecIdText("000000000000000000000000"), "0");
    EXPECT_EQ(jedecIdText("101"), "5");
    EXPECT_EQ(jedecIdText("111111111111111111111111"), "FFFFFF");
}

// An empty text, a digit above 1 and a blank between digits are each refused instead of being read
// up to the bad character.
TEST(FpgaprogConsoleFormat, JedecIdTextRefusesWhatIsNotBaseTwo)
{
    EXPECT_THROW(jedecIdText(""), vx::ValueError);
    EXPECT_THROW(jedecIdText("10201"), vx::ValueError);
    EXPECT_THROW(jedecIdText("1010 1010"), vx::ValueError);
}

} // namespace
