/*
 * Checks the number base converters in base_transform, which turn texts between binary, decimal
 * and hexadecimal. Short inputs sit in tables of function pointer, argument and expected result,
 * and a loop calls each row under a trace label, so a failure names the conversion at fault.
 * Refused input must raise vx::ValueError, and the message is searched for the facts a caller
 * needs. Long inputs are compared through round trips and through a second route to the same
 * value, with a few fixed results as anchors. The tests share no mutable state, so their order
 * does not matter.
 */
#include "base/errors.h"
#include "catalogue/base_transform.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

namespace bt = base_transform;

namespace {

using Fn = std::string (*)(const std::string &);

// One table row. The function field is only a label for failure output; fn is what gets called, so
// the two must be kept in step by hand.
struct Case {
    const char *function;
    Fn fn;
    std::string argument;
    std::string expected;
};

// Builds the trace label, for example bin2dec('0010') -> '2'. The quotes make blanks and empty
// texts visible.
std::string name(const Case &c)
{
    return std::string(c.function) + "('" + c.argument + "') -> '" + c.expected + "'";
}

Fn bin2decFn = static_cast<Fn>(&bt::bin2dec);
Fn hex2decFn = static_cast<Fn>(&bt::hex2dec);
// dec2bin and dec2hex are also called with integers below, so the cast is what selects the
// overload that takes a text.
Fn dec2binFn = static_cast<Fn>(&bt::dec2bin);
Fn dec2hexFn = static_cast<Fn>(&bt::dec2hex);
Fn hex2binFn = static_cast<Fn>(&bt::hex2bin);
Fn bin2hexFn = static_cast<Fn>(&bt::bin2hex);

} // namespace

TEST(BaseTransform, DigitTable)
{
    const std::string expected = "0123456789ABCDEF";
    for (int d = 0; d < 16; ++d)
        EXPECT_EQ(bt::base[d], expected[static_cast<std::size_t>(d)]) << d;
}

TEST(BaseTransform, WorkedValuesAndEdgeCases)
{
    // Two fill rules explain the widths. hex2bin writes four bits per input character, prefix and
    // blanks included, so "0x1F" gives 16 bits. bin2hex pads to the input length divided by four,
    // rounded down, but never cuts digits: nine zeros give "00", while "11111" has a minimum width
    // of 1 and still gives "1F". Zero is the empty text from dec2bin but "0" from dec2hex.
    const Case cases[] = {
        // worked values
        { "bin2dec", bin2decFn, "0010", "2" },
        { "hex2dec", hex2decFn, "ff", "255" },
        { "dec2bin", dec2binFn, "0", "" },
        { "dec2bin", dec2binFn, "6", "110" },
        { "dec2hex", dec2hexFn, "0", "0" },
        { "hex2bin", hex2binFn, "0", "0000" },
        { "hex2bin", hex2binFn, "0A", "00001010" },
        { "hex2bin", hex2binFn, "0x1F", "0000000000011111" },
        { "bin2hex", bin2hexFn, "00001111", "0F" },
        { "bin2hex", bin2hexFn, "101", "5" },
        { "bin2hex", bin2hexFn, "000000000", "00" },
        { "bin2hex", bin2hexFn, "11111", "1F" },
        // zero in the two writers and through the fill
        { "bin2hex", bin2hexFn, "0000", "0" },
        { "bin2dec", bin2decFn, "0", "0" },
        { "hex2dec", hex2decFn, "0", "0" },
        // leading zeros are restored by the fill
        { "hex2bin", hex2binFn, "000F", "0000000000001111" },
        { "bin2hex", bin2hexFn, "0000000000000001", "0001" },
        { "bin2hex", bin2hexFn, "0000001", "1" },
        { "bin2hex", bin2hexFn, "1111111", "7F" },
        // case
        { "hex2dec", hex2decFn, "FF", "255" },
        { "hex2dec", hex2decFn, "aBcD", "43981" },
        { "hex2bin", hex2binFn, "ab", "10101011" },
        { "dec2hex", dec2hexFn, "43981", "ABCD" },
        // blanks around the number are accepted and count towards the fill
        { "hex2bin", hex2binFn, " F", "00001111" },
        { "bin2dec", bin2decFn, "  101\t\n", "5" },
        { "dec2bin", dec2binFn, " 7 ", "111" },
        { "bin2hex", bin2hexFn, "    1", "1" },
        // signs and prefixes
        { "bin2dec", bin2decFn, "+0b101", "5" },
        { "bin2dec", bin2decFn, "-0B101", "-5" },
        { "bin2dec", bin2decFn, "-101", "-5" },
        { "hex2dec", hex2decFn, "-ff", "-255" },
        { "hex2dec", hex2decFn, "0XfF", "255" },
        { "hex2dec", hex2decFn, "+0x10", "16" },
        { "bin2dec", bin2decFn, "-0", "0" },
        { "dec2bin", dec2binFn, "+6", "110" },
        { "dec2bin", dec2binFn, "-0", "" },
        { "dec2hex", dec2hexFn, "007", "7" },
        { "hex2bin", hex2binFn, "0b1", "000010110001" }, // in base 16, "0b1" is the digits 0, B, 1
        { "bin2hex", bin2hexFn, "0b1111", "F" },
        // wider values
        { "hex2dec", hex2decFn, "FFFFFFFFFFFFFFFF", "18446744073709551615" },
        { "hex2dec", hex2decFn, "10000000000000000", "18446744073709551616" },
        { "dec2hex", dec2hexFn, "18446744073709551616", "10000000000000000" },
        { "dec2bin", dec2binFn, "4294967296", "100000000000000000000000000000000" },
        { "bin2dec", bin2decFn, "100000000000000000000000000000000", "4294967296" },
        { "dec2hex", dec2hexFn, "1000000000", "3B9ACA00" },
        { "dec2hex", dec2hexFn, "999999999999999999999999", "D3C21BCECCEDA0FFFFFF" },
        { "hex2dec", hex2decFn, "D3C21BCECCEDA0FFFFFF", "999999999999999999999999" },
        { "hex2bin", hex2binFn, "0000281B", "00000000000000000010100000011011" },
        { "bin2hex", bin2hexFn, "00000000000000000010100000011011", "0000281B" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(name(c));
        EXPECT_EQ(c.fn(c.argument), c.expected);
    }
}

TEST(BaseTransform, WholeNumberArguments)
{
    EXPECT_EQ(bt::dec2hex(255), "FF");
    EXPECT_EQ(bt::dec2hex(0), "0");
    EXPECT_EQ(bt::dec2bin(0), "");
    EXPECT_EQ(bt::dec2bin(6), "110");
    // The largest 64-bit value is 64 one bits, which would fail if the argument passed through a
    // signed or narrower type.
    EXPECT_EQ(bt::dec2bin(std::uint64_t { 18446744073709551615u }), std::string(64, '1'));
    EXPECT_EQ(bt::dec2hex(std::uint64_t { 18446744073709551615u }), "FFFFFFFFFFFFFFFF");
    // A character type must be taken as the number 200 (12 * 16 + 8), not as a character.
    EXPECT_EQ(bt::dec2hex(static_cast<unsigned char>(200)), "C8");
    EXPECT_EQ(bt::dec2hex(1499L), "5DB");
    EXPECT_EQ(bt::dec2bin(5u), "101");
}

TEST(BaseTransform, NegativeValuesAreRefusedByTheDigitWriters)
{
    EXPECT_THROW(bt::dec2bin(-1), vx::ValueError);
    EXPECT_THROW(bt::dec2hex(-255), vx::ValueError);
    // The minimum has no positive counterpart in long long, so code that negates before testing
    // the sign would overflow here.
    EXPECT_THROW(bt::dec2bin(std::numeric_limits<long long>::min()), vx::ValueError);
    // The expected field stays empty because the loop below never reads it; these rows have to
    // throw.
    const Case cases[] = {
        { "dec2bin", dec2binFn, "-6", "" },
        { "dec2hex", dec2hexFn, "-1", "" },
        { "hex2bin", hex2binFn, "-F", "" },
        { "hex2bin", hex2binFn, "-0x1", "" },
        { "bin2hex", bin2hexFn, "-1", "" },
        { "bin2hex", bin2hexFn, "-0b1111", "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function + std::string("('") + c.argument + "')");
        try {
            c.fn(c.argument);
            // Reached only if the call returned. ADD_FAILURE does not leave the test, so the
            // remaining rows still run.
            ADD_FAILURE() << "no error";
        } catch (const vx::ValueError &e) {
            // The word separates a refused sign from a malformed number, since both raise the same
            // exception type.
            EXPECT_NE(std::string(e.what()).find("negative"), std::string::npos) << e.what();
        }
    }
    // A negative value is fine where a decimal text is written.
    EXPECT_EQ(bt::bin2dec("-1"), "-1");
}

TEST(BaseTransform, MalformedTextsNameBaseAndText)
{
    struct Bad {
        const char *function;
        Fn fn;
        std::string argument;
        // The base the argument is read in, not the one written: 10 for dec2bin, 16 for hex2bin.
        int base;
    };
    // Covers empty and blank texts, prefixes without digits or of another base, repeated or
    // misplaced signs, and separators or blanks between digits.
    const Bad cases[] = {
        { "bin2dec", bin2decFn, "", 2 },
        { "bin2dec", bin2decFn, "   ", 2 },
        { "bin2dec", bin2decFn, "102", 2 },
        { "bin2dec", bin2decFn, "1 0", 2 },
        { "bin2dec", bin2decFn, "0b", 2 },
        { "bin2dec", bin2decFn, "0x1", 2 },
        { "bin2dec", bin2decFn, "1_0", 2 },
        { "bin2dec", bin2decFn, "+-1", 2 },
        { "bin2dec", bin2decFn, "--1", 2 },
        { "bin2dec", bin2decFn, "-", 2 },
        { "hex2dec", hex2decFn, "0x", 16 },
        { "hex2dec", hex2decFn, "0X", 16 },
        { "hex2dec", hex2decFn, "FG", 16 },
        { "hex2dec", hex2decFn, "F F", 16 },
        { "hex2dec", hex2decFn, "0x-1", 16 },
        { "hex2dec", hex2decFn, "1,0", 16 },
        { "dec2bin", dec2binFn, "0x10", 10 },
        { "dec2bin", dec2binFn, "1e3", 10 },
        { "dec2bin", dec2binFn, "1.5", 10 },
        { "dec2hex", dec2hexFn, "", 10 },
        { "dec2hex", dec2hexFn, "12a", 10 },
        { "hex2bin", hex2binFn, "", 16 },
        { "hex2bin", hex2binFn, "XYZ", 16 },
        { "hex2bin", hex2binFn, "\xC3\xA9", 16 },
        { "bin2hex", bin2hexFn, "", 2 },
        { "bin2hex", bin2hexFn, "12", 2 },
        { "bin2hex", bin2hexFn, "0101 0101", 2 },
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.function + std::string("('") + c.argument + "')");
        try {
            c.fn(c.argument);
            ADD_FAILURE() << "no error";
        } catch (const vx::ValueError &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("base " + std::to_string(c.base)), std::string::npos) << what;
            // The argument must be quoted unchanged, so three blanks appear untrimmed and an empty
            // text appears as two adjacent quotes.
            EXPECT_NE(what.find("'" + c.argument + "'"), std::string::npos) << what;
        }
    }
}

TEST(BaseTransform, ErrorOfAVeryLongTextStaysShort)
{
    std::string text(5000, '1');
    // The bad digit sits in the middle, so 2500 valid digits come before it.
    text[2500] = '2';
    try {
        bt::bin2hex(text);
        FAIL() << "no error";
    } catch (const vx::ValueError &e) {
        // The limit rules out quoting all 5000 characters; the message has to give the length
        // instead.
        EXPECT_LT(std::string(e.what()).size(), 300u);
        EXPECT_NE(std::string(e.what()).find("5000 characters"), std::string::npos);
    }
}

namespace {

// Draws n digits from the first radix characters of alphabet, which must hold at least that many.
std::string randomDigits(std::mt19937_64 &rng, std::size_t n, const char *alphabet, int radix)
{
    // Both bounds are inclusive, hence radix - 1.
    std::uniform_int_distribution<int> pick(0, radix - 1);
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(alphabet[pick(rng)]);
    return s;
}

// Reduces a text to its value: "0010" becomes "10", and all zeros become the empty text, which
// matches how dec2bin writes zero.
std::string stripZeros(const std::string &s)
{
    const std::size_t p = s.find_first_not_of('0');
    return p == std::string::npos ? std::string() : s.substr(p);
}

} // namespace

TEST(BaseTransform, LongTextsConvertExactlyBothWays)
{
    // The fixed seed repeats the same digits on each run with the same standard library.
    std::mt19937_64 rng(1234);
    // The lengths straddle 32 and 64 bits, where an implementation working in machine words would
    // carry over.
    for (std::size_t n : { 1u, 7u, 31u, 32u, 33u, 63u, 64u, 65u, 257u, 2048u, 4000u }) {
        SCOPED_TRACE(n);
        const std::string bits = randomDigits(rng, n, "01", 2);
        const std::string hex = bt::bin2hex(bits);
        // The hex text holds the same value: back to bits, the fill restores the length
        // whenever the length is a multiple of 4.
        const std::string back = bt::hex2bin(hex);
        // Lengths that are not multiples of 4 can change: seven ones become "7F" and return as
        // "01111111", so only the values are compared.
        EXPECT_EQ(stripZeros(back), stripZeros(bits));
        if (n % 4 == 0) {
            EXPECT_EQ(back, bits);
        }
        // The decimal route gives the same value as the direct route.
        EXPECT_EQ(bt::dec2bin(bt::bin2dec(bits)), stripZeros(bits));
        // A zero value strips to the empty text, but dec2hex writes it as "0".
        EXPECT_EQ(bt::dec2hex(bt::bin2dec(bits)), stripZeros(hex).empty() ? "0" : stripZeros(hex));
        EXPECT_EQ(bt::hex2dec(hex), bt::bin2dec(bits));
    }
}

TEST(BaseTransform, ThousandsOfDecimalDigitsAreExact)
{
    // 10^3000 - 1 is 3000 nines; in hex it is checked through the round trip, and 2^10000
    // has a fixed binary form.
    const std::string nines(3000, '9');
    const std::string hex = bt::dec2hex(nines);
    EXPECT_EQ(bt::hex2dec(hex), nines);
    EXPECT_EQ(bt::bin2dec(bt::dec2bin(nines)), nines);

    const std::string pow2 = "1" + std::string(10000, '0');
    const std::string dec = bt::bin2dec(pow2);
    EXPECT_EQ(dec.size(), 3011u); // 2^10000 has 3011 decimal digits
    // The leading and trailing digits are fixed constants, so an error that cancels out in a round
    // trip would still show.
    EXPECT_EQ(dec.substr(0, 10), "1995063116");
    EXPECT_EQ(dec.substr(dec.size() - 10), "2596709376");
    EXPECT_EQ(bt::dec2bin(dec), pow2);
    // 2^10000 equals 16^2500, hence a one followed by 2500 zeros.
    EXPECT_EQ(bt::dec2hex(dec), "1" + std::string(2500, '0'));
}

TEST(BaseTransform, BinHexOfLongTextsRoundTrips)
{
    // A million bits in both directions, exactly (their speed is measured by bench_bitstream).
    std::mt19937_64 rng(99);
    // 2^20 is a multiple of 4, so leading zeros survive both directions and the texts can be
    // compared whole.
    const std::string bits = randomDigits(rng, 1u << 20, "01", 2);
    const std::string hex = bt::bin2hex(bits);
    const std::string back = bt::hex2bin(hex);
    EXPECT_EQ(hex.size(), bits.size() / 4);
    EXPECT_EQ(back, bits);
}
