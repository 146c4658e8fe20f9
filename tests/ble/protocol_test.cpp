/*
 * Pins the byte layout of the OTA commands and the rules for putting a page together from packets.
 * The encoder tests compare whole messages, so head, byte order and checksum position are fixed at
 * once. The assembler tests feed it packets made by encodePageData, intact or damaged, and then
 * look at complete() and data(). A page starts with begin(); without it even a good packet is
 * turned away.
 */
#include "ble/bytes.h"
#include "ble/ota_protocol.h"
#include "ble/run_jobs.h"

#include <gtest/gtest.h>

namespace {

using namespace ble;
using namespace ble::ota;

TEST(OtaProtocol, PacketOfAllFF)
{
    const Bytes data(16, 0xFF);
    Bytes expected { 0x14, 0x10 };
    expected.insert(expected.end(), 16, 0xFF);
    // The checksum covers the two head bytes as well as the data and is appended high byte first.
    expected.push_back(0x41);
    expected.push_back(0x08);
    EXPECT_EQ(encodePageData(data.data()), expected);
}

TEST(OtaProtocol, FlashPageWriteIsBigEndian)
{
    EXPECT_EQ(encodeFlashPageWrite(0), (Bytes { 0x31, 0x00, 0x00, 0x00, 0x00, 0x00 }));
    EXPECT_EQ(encodeFlashPageWrite(0x0102), (Bytes { 0x31, 0x00, 0x00, 0x00, 0x01, 0x02 }));
    EXPECT_EQ(encodeFlashPageWrite(0xA1B2C3D4), (Bytes { 0x31, 0x00, 0xA1, 0xB2, 0xC3, 0xD4 }));
}

TEST(OtaProtocol, FlashEraseCarriesGuard)
{
    EXPECT_EQ(encodeFlashErase(), (Bytes { 0x30, FLASH_ERASE_GUARD }));
}

TEST(OtaProtocol, SramDoneOnlyForExactStatus)
{
    // The answer is compared as a whole: a fifth byte or a missing one is as wrong as a different
    // last byte.
    const struct {
        Bytes answer;
        bool done;
    } cases[] = {
        { { 0x00, 0x01, 0xF0, 0x20 }, true },
        { { 0x00, 0x01, 0xF0, 0x20, 0x00 }, false },
        { { 0x00, 0x01, 0xF0 }, false },
        { {}, false },
        { { 0x00, 0x01, 0xF0, 0x21 }, false },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(hexText(c.answer).toStdString());
        EXPECT_EQ(isSramDone(c.answer), c.done);
    }
}

TEST(OtaProtocol, HexTextIsLowerCaseTwoDigits)
{
    EXPECT_EQ(hexText({ 0x00, 0x0A, 0xFF }), QStringLiteral("000aff"));
    EXPECT_EQ(hexText({}), QString());
}

TEST(OtaProtocol, ProgressTruncatesInDoublePrecision)
{
    // 29 / 100.0 * 100 comes to 28.999999999999996 in double precision and is cut to 28; 57 of 100
    // gives 56 the same way. Integer arithmetic would give 29 and 57, so changing the formula
    // changes what the user sees.
    const struct {
        int page, pages, percent;
    } cases[]
        = { { 0, 1, 0 }, { 1, 3, 33 }, { 2, 3, 66 }, { 29, 100, 28 }, { 99, 100, 99 }, { 57, 100, 56 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(pageProgress(c.page, c.pages), c.percent);
    }
}

Bytes page(std::uint8_t seed)
{
    Bytes p(PAGE_SIZE);
    // The bytes count up from the seed and wrap after FF, so a packet stored at the wrong offset
    // shows up when the page is compared.
    for (int i = 0; i < PAGE_SIZE; ++i)
        p[std::size_t(i)] = std::uint8_t(seed + i);
    return p;
}

TEST(PageAssembler, SixteenGoodPacketsMakeAPage)
{
    const Bytes data = page(3);
    PageAssembler a;
    a.begin();
    for (int i = 0; i < PAGE_SIZE; i += PKG_LENGTH) {
        EXPECT_FALSE(a.complete());
        EXPECT_EQ(a.feed(encodePageData(data.data() + i)), PageAssembler::Feed::Accepted);
    }
    EXPECT_TRUE(a.complete());
    EXPECT_EQ(a.data(), data);
    // One packet more than the page holds is refused and also takes back the completed state, so a
    // page with surplus data does not count as good.
    EXPECT_EQ(a.feed(encodePageData(data.data())), PageAssembler::Feed::TooMany);
    EXPECT_FALSE(a.complete());
}

TEST(PageAssembler, RejectsDamagedPackets)
{
    const Bytes data = page(9);
    Bytes badCrc = encodePageData(data.data());
    badCrc[5] ^= 0x01;
    Bytes badHead = encodePageData(data.data());
    // The checksum no longer fits this packet either, yet the expected result is BadHead: the head
    // is judged before the checksum.
    badHead[1] = 0x11;
    Bytes shortPacket = encodePageData(data.data());
    shortPacket.pop_back();

    const struct {
        const char *name;
        Bytes packet;
        PageAssembler::Feed feed;
    } cases[]
        = { { "crc", badCrc, PageAssembler::Feed::BadCrc }, { "head", badHead, PageAssembler::Feed::BadHead },
              { "length", shortPacket, PageAssembler::Feed::BadLength } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PageAssembler a;
        a.begin();
        EXPECT_EQ(a.feed(c.packet), c.feed);
        // The other fifteen packets are good, but the page must stay incomplete because the
        // damaged one left a gap.
        for (int i = 16; i < PAGE_SIZE; i += PKG_LENGTH)
            a.feed(encodePageData(data.data() + i));
        EXPECT_FALSE(a.complete());
    }
}

TEST(PageAssembler, PacketWithoutBeginIsRejected)
{
    const Bytes data = page(1);
    PageAssembler a;
    EXPECT_EQ(a.feed(encodePageData(data.data())), PageAssembler::Feed::TooMany);
}

} // namespace
