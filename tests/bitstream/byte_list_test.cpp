#include <gtest/gtest.h>

#include "base/errors.h"
#include "bitstream/byte_list.h"

using bitstream::ByteList;

TEST(ByteList, EntriesAreTwoUpperCaseDigits)
{
    const ByteList list(std::vector<std::uint8_t> { 0x00, 0x0a, 0xab, 0xff });
    EXPECT_EQ(list.toTexts(), (std::vector<std::string> { "00", "0A", "AB", "FF" }));
    EXPECT_EQ(list.at(2), "AB");
    EXPECT_EQ(list.hexText(), "000AABFF");
    EXPECT_EQ(list.hexText(1, 2), "0AAB");
    // Index 4 is one past the last of four entries.
    EXPECT_THROW(list.at(4), vx::ValueError);
    EXPECT_THROW(list.at(-1), vx::ValueError);
}

TEST(ByteList, ParsesTextsInEitherCase)
{
    EXPECT_EQ(
        ByteList::fromTexts({ "ff", "0A", "c3" }).bytes(), (std::vector<std::uint8_t> { 0xFF, 0x0A, 0xC3 }));
    EXPECT_EQ(ByteList::fromHex("a5C3").bytes(), (std::vector<std::uint8_t> { 0xA5, 0xC3 }));
    // Each text must be exactly two hex digits; " F" has the right length but is still refused.
    for (const char *bad : { "F", "FFF", "G0", " F", "" }) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ByteList::fromTexts({ bad }), vx::ValueError);
    }
    EXPECT_THROW(ByteList::fromHex("ABC"), vx::ValueError);
}

TEST(ByteList, PadsToWholePagesWithFF)
{
    struct Case {
        int size;
        int padded;
    } cases[] = { { 0, 0 }, { 1, 256 }, { 255, 256 }, { 256, 256 }, { 257, 512 } };
    // An empty list stays empty and a full page gains nothing, while 257 entries grow to 512. The
    // inner loop looks only at the added entries.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        ByteList list(c.size, 0x00);
        list.padTo(bitstream::PAGE_SIZE);
        ASSERT_EQ(list.size(), c.padded);
        for (int i = c.size; i < c.padded; ++i)
            ASSERT_EQ(list.byteAt(i), 0xFF);
    }
}

TEST(ByteList, MidAndByteArrayClampToTheList)
{
    const ByteList list(std::vector<std::uint8_t> { 1, 2, 3, 4 });
    EXPECT_EQ(list.mid(2).bytes(), (std::vector<std::uint8_t> { 3, 4 }));
    // Ten entries are asked for from index 3, but only one is left.
    EXPECT_EQ(list.mid(3, 10).bytes(), (std::vector<std::uint8_t> { 4 }));
    EXPECT_TRUE(list.mid(9).isEmpty());
    EXPECT_EQ(list.toByteArray(1, 2), QByteArray("\x02\x03", 2));
}
