// Golden bytes of the pass-through frames, written out by hand from the frame table, for
// both framings, and the leading clocks that prefix devices add.

#include "base/errors.h"
#include "spiflash/passthrough_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pt = spiflash::passthrough;

namespace {

/// The pieces joined as "4B 05 29 ..." text.
std::string spaced(const std::vector<std::string> &pieces)
{
    // Borders between pieces vanish here, so a test checks the byte stream and not how encode cuts
    // it up. An empty piece adds nothing, because i + 1 < p.size() fails at once.
    std::string out;
    for (const std::string &p : pieces) {
        for (std::size_t i = 0; i + 1 < p.size(); i += 2) {
            if (!out.empty())
                out += ' ';
            out += p.substr(i, 2);
        }
    }
    return out;
}

// Each value brings its own leading space, so the result can be glued behind other text: hexRun(0,
// 3) gives " 00 01 02". The mask wraps values past 255 and so keeps them at two digits, which fill
// buf together with the space and the terminating zero.
std::string hexRun(int from, int count)
{
    std::string out;
    char buf[4];
    for (int i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, " %02X", (from + i) & 0xFF);
        out += buf;
    }
    return out;
}

const pt::Framing kOther = pt::Framing::Other;
const pt::Framing kEarly = pt::Framing::EarlyBit;

// Lower case, a leading blank or an empty text falls back to Other instead of failing, so a caller
// gets EarlyBit only with the upper-case, unpadded IDCODE.
TEST(PassThroughFraming, ChosenByExactIdcodeText)
{
    EXPECT_EQ(pt::framingOf("0000281B"), kEarly);
    EXPECT_EQ(pt::framingOf("0000081B"), kEarly);
    EXPECT_EQ(pt::framingOf("0000281b"), kOther);
    EXPECT_EQ(pt::framingOf("0000081b"), kOther);
    EXPECT_EQ(pt::framingOf("1100381B"), kOther);
    EXPECT_EQ(pt::framingOf(""), kOther);
    EXPECT_EQ(pt::framingOf(" 0000281B"), kOther);
}

struct GoldenCase {
    const char *name;
    pt::Frame frame;
    const char *bytes;
};

TEST(PassThroughFrames, GoldenBytesOfBothFramings)
{
    const GoldenCase cases[] = {
        { "WREN other", pt::command(kOther, 0x06), "4B 05 29 4B 00 00 13 06 06 4B 02 03" },
        { "WREN early", pt::command(kEarly, 0x06), "4B 05 29 4B 00 00 13 05 0C 4B 02 03" },
        { "WRDI other", pt::command(kOther, 0x04), "4B 05 29 4B 00 00 13 06 04 4B 02 03" },
        { "WRDI early", pt::command(kEarly, 0x04), "4B 05 29 4B 00 00 13 05 08 4B 02 03" },
        { "CE other", pt::command(kOther, 0xC7), "4B 05 29 4B 00 00 13 06 C7 4B 02 83" },
        { "CE early", pt::command(kEarly, 0xC7), "4B 05 29 4B 00 80 13 05 8E 4B 02 83" },
        { "B7 other", pt::command(kOther, 0xB7), "4B 05 29 4B 00 00 13 06 B7 4B 02 83" },
        { "B7 early", pt::command(kEarly, 0xB7), "4B 05 29 4B 00 80 13 05 6E 4B 02 83" },
        { "E9 other", pt::command(kOther, 0xE9), "4B 05 29 4B 00 00 13 06 E9 4B 02 83" },
        { "E9 early", pt::command(kEarly, 0xE9), "4B 05 29 4B 00 80 13 05 D2 4B 02 83" },
        { "RDSR other", pt::readStatus(kOther), "4B 05 29 4B 00 00 13 07 05 20 01 00" },
        { "RDSR early", pt::readStatus(kEarly), "4B 05 29 4B 00 00 13 06 0A 20 01 00" },
        // 35 = 0011010|1: all eight bits, or the entry's 0 and the seven bits 0110101.
        { "RDSR2 other", pt::readStatus2(kOther), "4B 05 29 4B 00 00 13 07 35 20 01 00" },
        { "RDSR2 early", pt::readStatus2(kEarly), "4B 05 29 4B 00 00 13 06 6A 20 01 00" },
        { "RDID other", pt::readId(kOther, 0), "4B 04 15 4B 00 00 13 07 9F 20 03 00" },
        { "RDID early", pt::readId(kEarly, 0), "4B 04 15 4B 00 80 13 06 3E 20 03 00" },
        { "RDID other, 2 suffix", pt::readId(kOther, 2),
            "4B 04 15 4B 00 00 13 07 9F 13 00 00 13 00 00 20 03 00" },
        { "RDID early, 2 suffix", pt::readId(kEarly, 2),
            "4B 04 15 4B 00 80 13 06 3E 13 00 00 13 00 00 20 03 00" },
        { "SE 0 other", pt::sectorErase(kOther, { 0x00, 0x00, 0x00 }),
            "4B 05 29 4B 00 00 13 06 20 13 00 00 11 01 00 00 00 13 06 00 4B 02 03" },
        { "SE 1 early", pt::sectorErase(kEarly, { 0x00, 0x10, 0x00 }),
            "4B 05 29 4B 00 00 13 05 40 13 00 00 11 01 00 00 10 13 06 00 4B 02 03" },
        { "SE 0x10 other", pt::sectorErase(kOther, { 0x01, 0x00, 0x00 }),
            "4B 05 29 4B 00 00 13 06 20 13 00 00 11 01 00 01 00 13 06 00 4B 02 03" },
        { "SE 4095 early", pt::sectorErase(kEarly, { 0xFF, 0xF0, 0x00 }),
            "4B 05 29 4B 00 00 13 05 40 13 00 00 11 01 00 FF F0 13 06 00 4B 02 03" },
        { "SE 4-byte other", pt::sectorErase(kOther, { 0x01, 0x00, 0x10, 0x00 }),
            "4B 05 29 4B 00 00 13 06 20 13 00 00 11 02 00 01 00 10 13 06 00 4B 02 03" },
        { "READ 0 other", pt::readData(kOther, { 0x00, 0x00, 0x00 }),
            "4B 04 15 4B 00 00 11 03 00 03 00 00 00 13 00 00" },
        { "READ 0x12 early", pt::readData(kEarly, { 0x00, 0x12, 0x00 }),
            "4B 05 29 4B 00 00 13 06 06 11 02 00 00 12 00 13 00 00" },
        { "READ 0xFFFF other", pt::readData(kOther, { 0xFF, 0xFF, 0x00 }),
            "4B 04 15 4B 00 00 11 03 00 03 FF FF 00 13 00 00" },
        { "READ 0x1F000 4-byte other", pt::readData(kOther, { 0x00, 0x01, 0xF0, 0x00 }),
            "4B 04 15 4B 00 00 11 04 00 03 00 01 F0 00 13 00 00" },
        { "READ 0x1F000 4-byte early", pt::readData(kEarly, { 0x00, 0x01, 0xF0, 0x00 }),
            "4B 05 29 4B 00 00 13 06 06 11 03 00 00 01 F0 00 13 00 00" },
    };
    for (const GoldenCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spaced(pt::encode(c.frame)), c.bytes);
    }
}

// The last byte is cut so that its lowest bit leaves on the exit clock: 01 is sent as seven zeros
// and then 83, FE as seven ones and then 03. Both values are needed to show that the exit byte
// follows the data.
TEST(PassThroughFrames, PageProgramCarriesTheLastDataBitOnTheExit)
{
    // pageProgram gets a bare pointer without a length, and the expected frames hold 256 data
    // bytes, so the buffer must be a full page.
    std::vector<std::uint8_t> data(256);
    for (int i = 0; i < 256; ++i)
        data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // FE 00 is 254, low byte first, for 255 whole bytes. Byte 255 is left out, so the same text
    // serves all three frames while that byte changes.
    const std::string body = " 11 FE 00" + hexRun(0, 255);
    data[255] = 0x01;
    EXPECT_EQ(spaced(pt::encode(pt::pageProgram(kOther, { 0x12, 0x34, 0x00 }, data.data()))),
        "4B 05 29 4B 00 00 13 07 02 11 02 00 12 34 00" + body + " 13 06 01 4B 02 83");
    data[255] = 0xFE;
    EXPECT_EQ(spaced(pt::encode(pt::pageProgram(kEarly, { 0x12, 0x34, 0x00 }, data.data()))),
        "4B 05 29 4B 00 00 13 06 04 11 02 00 12 34 00" + body + " 13 06 FE 4B 02 03");
    EXPECT_EQ(spaced(pt::encode(pt::pageProgram(kOther, { 0x00, 0x00, 0x05, 0x00 }, data.data()))),
        "4B 05 29 4B 00 00 13 07 02 11 03 00 00 00 05 00" + body + " 13 06 FE 4B 02 03");
}

TEST(PassThroughFrames, ReadsOfAnyLengthUpToTheCommandsLimit)
{
    EXPECT_EQ(pt::readIn(256), pt::kReadPage);
    EXPECT_EQ(pt::readIn(1), "200000");
    EXPECT_EQ(pt::readIn(44), "202B00");
    EXPECT_EQ(pt::readIn(3840), "20FF0E");
    EXPECT_THROW(pt::readIn(0), vx::ValueError);
    EXPECT_THROW(pt::readIn(65537), vx::ValueError);
}

TEST(PassThroughFrames, AddressBytesMostSignificantFirst)
{
    // The second argument fixes the width, and leading zeros are kept: 0x1F000 in three bytes is
    // 01 F0 00.
    EXPECT_EQ(pt::addressBytes(0x123400, 3), (std::vector<std::uint8_t> { 0x12, 0x34, 0x00 }));
    EXPECT_EQ(pt::addressBytes(0x01000500, 4), (std::vector<std::uint8_t> { 0x01, 0x00, 0x05, 0x00 }));
    EXPECT_EQ(pt::addressBytes(0x1F000, 3), (std::vector<std::uint8_t> { 0x01, 0xF0, 0x00 }));
}

// The plain opening 4B 05 29 clocks TMS as 1,0,0,1,0,1, low bit first. 4B 02 01 and 4B 02 05 are
// the same path cut in two, which makes room for further lead bits; the final one rides in the top
// bit of the second group, turning 05 into 85.
TEST(PassThroughFrames, PrefixDevicesGetOneLeadingClockEach)
{
    // The first bits go into the bypass registers before Exit2-DR; the transaction keeps its
    // length with zeros at the end.
    const GoldenCase cases[] = {
        // 06 = 0000011|0: lead 0, then 0000110 and the filler 0 on the exit.
        { "WREN other, 1 prefix", pt::command(kOther, 0x06), "4B 02 01 4B 02 05 4B 00 00 13 06 0C 4B 02 03" },
        // 9F: lead 1, then 0011111 and a filler before the read, a whole byte.
        { "RDID other, 1 prefix", pt::readId(kOther, 0), "4B 02 01 4B 02 85 4B 00 00 11 00 00 3E 20 03 00" },
        // Early-bit 9F: the entry bit is the 1 the floating TDI gives; lead 0, then 011111 + 0.
        { "RDID early, 1 prefix", pt::readId(kEarly, 0), "4B 02 01 4B 02 05 4B 00 80 13 06 7C 20 03 00" },
        // CE C7 = 1100011|1 with two prefix devices: lead 1 then 1, then 000111 and 0, 0.
        { "CE other, 2 prefix", pt::command(kOther, 0xC7),
            "4B 02 01 13 00 80 4B 02 85 4B 00 00 13 06 1C 4B 02 03" },
    };
    // Runs parallel to cases by index, and the loop counts by cases, so a new row there needs its
    // device count here.
    const std::size_t prefix[] = { 1, 1, 1, 2 };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(spaced(pt::encode(cases[i].frame, prefix[i])), cases[i].bytes);
    }
}

TEST(PassThroughFrames, EarlyBitBehindPrefixDevicesRefusesAZeroFirstBit)
{
    // 06 and 05 start with a 0 bit, which the entry clock cannot give behind a prefix device,
    // while C7 starts with 1 and passes. Other framing sends its first bit as a lead bit, so a 0
    // is fine there.
    EXPECT_THROW(pt::encode(pt::command(kEarly, 0x06), 1), vx::ValueError);
    EXPECT_THROW(pt::encode(pt::readStatus(kEarly), 1), vx::ValueError);
    EXPECT_NO_THROW(pt::encode(pt::command(kEarly, 0xC7), 1));
    EXPECT_NO_THROW(pt::encode(pt::command(kOther, 0x06), 3));
}

} // namespace
