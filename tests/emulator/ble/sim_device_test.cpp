/*
 * Drives the simulated BLE device, first directly and then through the fake transport, and checks
 * the bytes and timing of its answers. Time is virtual: a write only queues an answer, and
 * advancing the device's clock delivers it to the notifier, so a test advances before it looks for
 * notifications. The fixture's tests share one device setup whose notifications land in a vector.
 * The transport tests build their own device and add connecting, subscribing, write modes and
 * scanning on top.
 */
#include "ble/errors.h"
#include "ble/ota_image.h"
#include "ble/ota_protocol.h"
#include "emulator/ble/fake_transport.h"
#include "emulator/ble/sim_device.h"

#include <gtest/gtest.h>

namespace {

using namespace ble;
using namespace ble::ota;
using emu::SimDevice;
using emu::SimFaults;

class SimDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_device.setNotifier([this](const Bytes &v) { m_notes.push_back(v); });
    }
    // Loads one page into the device without asking for it to be written to flash or ended as an
    // SRAM page; the caller sends that command next. The default of -1 matches no packet index, so
    // the page goes out whole.
    void sendPage(const Bytes &page, int corruptPacket = -1)
    {
        m_device.write({ CMD_PAGE_BEGIN }, true);
        for (int i = 0; i < PAGE_SIZE; i += PKG_LENGTH) {
            Bytes packet = encodePageData(page.data() + i);
            // The bit is flipped after encoding, so the packet's CRC no longer fits. Index 3 lies
            // in the data, which follows two leading bytes.
            if (i / PKG_LENGTH == corruptPacket)
                packet[3] ^= 0x80;
            m_device.write(packet, false);
        }
    }
    /// Lets one connection interval pass, so that what the device answers goes out.
    void nextInterval() { m_device.advance(m_device.linkIntervalMs()); }

    SimDevice m_device;
    std::vector<Bytes> m_notes;
};

Bytes imagePage()
{
    // The page opens with the OTA image header and is filled up to PAGE_SIZE, so a flash read-back
    // can be compared with it whole.
    Bytes p(std::begin(OTA_IMAGE_HEADER), std::end(OTA_IMAGE_HEADER));
    p.resize(PAGE_SIZE, 0x5A);
    return p;
}

TEST(LinkInterval, UnitsOfTheLinkParametersRoundUpToWholeMilliseconds)
{
    // A unit is 1.25 ms: 6 units are 7.5 ms and round up to 8, 10 units are 12.5 ms and round up
    // to 13.
    EXPECT_EQ(emu::linkIntervalMs(6), 8); // 7.5 ms
    EXPECT_EQ(emu::linkIntervalMs(8), 10);
    EXPECT_EQ(emu::linkIntervalMs(10), emu::DEFAULT_LINK_INTERVAL_MS); // 12.5 ms
    EXPECT_EQ(emu::linkIntervalMs(3200), 4000);
}

TEST_F(SimDeviceTest, AnswersGoOutAnIntervalAfterTheWriteNeverDuringIt)
{
    for (const int interval : { emu::DEFAULT_LINK_INTERVAL_MS, 50 }) {
        SCOPED_TRACE(interval);
        // The device and its clock carry over between passes, so the notes of the first interval
        // must go before the second is counted.
        m_notes.clear();
        m_device.setLinkIntervalMs(interval);
        m_device.write({ CMD_READ_ID_CODE }, false);
        // One write without response and one with: both answers come due at the same moment and
        // arrive in the order of the writes.
        m_device.write({ CMD_READ_USER_CODE }, true);
        EXPECT_TRUE(m_notes.empty());
        m_device.advance(interval - 1);
        EXPECT_TRUE(m_notes.empty());
        m_device.advance(1);
        ASSERT_EQ(m_notes.size(), 2u);
        EXPECT_EQ(m_notes[0], (Bytes { 0x01, 0x00, 0x48, 0x1B }));
        EXPECT_EQ(m_notes[1], (Bytes { 0, 0, 0, 0 }));
    }
}

TEST_F(SimDeviceTest, FirmwareChecksPacketsByHandWrittenBytes)
{
    // 14 10, sixteen FF, and the CRC-16/ARC of those 18 bytes, 41 08, high byte first.
    Bytes good { 0x14, 0x10 };
    good.insert(good.end(), 16, 0xFF);
    good.push_back(0x41);
    good.push_back(0x08);
    Bytes swapped = good;
    // The CRC sits at indexes 18 and 19, after 2 leading bytes and 16 data bytes.
    std::swap(swapped[18], swapped[19]);
    const struct {
        const char *name;
        Bytes packet;
        bool written;
        int crcErrors;
    } cases[] = { { "good", good, true, 0 }, { "CRC low byte first", swapped, false, 1 } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device for each case keeps the error and page write counts from adding up across
        // cases.
        SimDevice device;
        device.write({ 0x12 }, true);
        for (int i = 0; i < 16; ++i)
            device.write(c.packet, false);
        device.write({ 0x31, 0x00, 0x00, 0x00, 0x00, 0x07 }, false);
        // Every damaged packet counts, not just the first of a page: the swapped case gives 1 x 16
        // errors, the good one 0.
        EXPECT_EQ(device.crcErrors(), c.crcErrors * 16);
        const auto counts = device.flashPageWriteCounts();
        EXPECT_EQ(counts.count(7) == 1, c.written);
        if (c.written) {
            // Only page 7 was written, yet the image runs from page 0 through page 7, hence 8
            // pages of 256 bytes.
            EXPECT_EQ(device.flashImage().size(), 8u * 256u);
        }
    }
}

TEST_F(SimDeviceTest, DamagedPacketLeavesPageUnwrittenAndUnanswered)
{
    m_device.write(encodeFlashErase(), true);
    // The erase itself takes 1200 ms; its answer then needs one more connection interval.
    m_device.advance(1200);
    nextInterval();
    ASSERT_EQ(m_notes.size(), 1u);
    EXPECT_EQ(m_notes[0], (Bytes { 0x00, 0xF1 }));

    sendPage(imagePage(), 7);
    m_device.write(encodeFlashPageWrite(0), false);
    nextInterval();
    // The single note is still the erase answer: the page write after a damaged packet gets no
    // reply at all.
    EXPECT_EQ(m_notes.size(), 1u);
    EXPECT_EQ(m_device.crcErrors(), 1);
    EXPECT_TRUE(m_device.flashImage().empty());

    // Sending the page again starts with a new CMD_PAGE_BEGIN, and the earlier damage no longer
    // blocks the write.
    sendPage(imagePage());
    m_device.write(encodeFlashPageWrite(0), false);
    nextInterval();
    ASSERT_EQ(m_notes.size(), 2u);
    EXPECT_EQ(m_notes[1], (Bytes { 0, 0, 0, 0 }));
    EXPECT_EQ(m_device.flashImage(), imagePage());
}

TEST_F(SimDeviceTest, EraseNeedsTheGuardAndTakesTime)
{
    m_device.write({ CMD_FLASH_ERASE, 0x00 }, true);
    // The refusal comes after one interval, without the erase time, because nothing is erased.
    nextInterval();
    ASSERT_EQ(m_notes.size(), 1u);
    EXPECT_EQ(m_notes[0], (Bytes { 0x00, 0xF0 }));
    EXPECT_EQ(m_device.eraseCount(), 0);

    m_device.write(encodeFlashErase(), true);
    // With a 13 ms interval this stops at 1212 ms after the write, one short of the 1213 ms at
    // which the answer is due.
    m_device.advance(1200 + m_device.linkIntervalMs() - 1);
    EXPECT_EQ(m_notes.size(), 1u);
    m_device.advance(1);
    EXPECT_EQ(m_notes.size(), 2u);
    EXPECT_EQ(m_device.eraseCount(), 1);
}

TEST_F(SimDeviceTest, SramSessionConfiguresOnlyWhenWhole)
{
    const struct {
        const char *name;
        int corrupt;
        // The damaged case runs second on the same device, so it also shows that the configured
        // state of the good session does not linger.
        bool configured;
    } cases[] = { { "good", -1, true }, { "damaged", 0, false } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_notes.clear();
        m_device.write({ CMD_SRAM_BEGIN }, false);
        sendPage(imagePage(), c.corrupt);
        m_device.write({ CMD_SRAM_PAGE_END }, true);
        m_device.write({ CMD_SRAM_END }, true);
        m_device.write({ CMD_READ_STATUS_REGISTER }, true);
        // The state is settled by the writes themselves, before time moves; only the status answer
        // waits for the interval.
        EXPECT_EQ(m_device.sramConfigured(), c.configured);
        nextInterval();
        // One note in total: the status read is answered in both cases, while the session's other
        // commands notify nothing.
        ASSERT_EQ(m_notes.size(), 1u);
        EXPECT_EQ(isSramDone(m_notes[0]), c.configured);
    }
}

TEST_F(SimDeviceTest, SilentAndDelayedAnswers)
{
    SimFaults faults;
    faults.answerDelayMs = 30;
    m_device.setFaults(faults);
    m_device.write({ CMD_READ_ID_CODE }, false);
    EXPECT_EQ(m_device.pendingAnswers(), 1u);
    // The configured delay adds to the interval. advanceTo takes an absolute time, which equals
    // the delay here because the clock still stands at 0.
    const int due = 30 + m_device.linkIntervalMs();
    m_device.advanceTo(due - 1);
    EXPECT_TRUE(m_notes.empty());
    m_device.advanceTo(due);
    EXPECT_EQ(m_notes.size(), 1u);

    // Starting from default faults drops the 30 ms delay, so silence is the only fault in force.
    faults = SimFaults();
    faults.silent = true;
    m_device.setFaults(faults);
    m_device.write({ CMD_READ_ID_CODE }, false);
    m_device.advance(10000);
    EXPECT_EQ(m_notes.size(), 1u);
}

TEST_F(SimDeviceTest, EachLinkGetsTheAnswersToItsOwnWrites)
{
    std::vector<Bytes> older, newer;
    // Only the addresses of these variables matter; they serve as keys that tell the two links
    // apart.
    int oldLink = 0, newLink = 0;
    m_device.setNotifier([&older](const Bytes &v) { older.push_back(v); }, &oldLink);
    m_device.setNotifier([&newer](const Bytes &v) { newer.push_back(v); }, &newLink);
    m_device.setUserCode(0x11223344);
    m_device.write({ CMD_READ_ID_CODE }, false, -1, &oldLink);
    m_device.write({ CMD_READ_USER_CODE }, false, -1, &newLink);
    nextInterval();
    EXPECT_EQ(older, (std::vector<Bytes> { { 0x01, 0x00, 0x48, 0x1B } }));
    EXPECT_EQ(newer, (std::vector<Bytes> { { 0x11, 0x22, 0x33, 0x44 } }));

    // The old link closes with an answer still due: it goes to nobody.
    m_device.write({ CMD_READ_ID_CODE }, false, -1, &oldLink);
    m_device.clearNotifier(&oldLink);
    nextInterval();
    EXPECT_EQ(older.size(), 1u);
    // The closed link's answer is not handed to the other link either, and it does not stay
    // queued.
    EXPECT_EQ(newer.size(), 1u);
    EXPECT_EQ(m_device.pendingAnswers(), 0u);
}

TEST_F(SimDeviceTest, ANewerLinksNotifierOutlivesTheOldLinksEnd)
{
    std::vector<Bytes> newer;
    int oldLink = 0, newLink = 0;
    m_device.setNotifier([this](const Bytes &v) { m_notes.push_back(v); }, &oldLink);
    m_device.setNotifier([&newer](const Bytes &v) { newer.push_back(v); }, &newLink);
    m_device.clearNotifier(&oldLink);
    // This write names no link, and its answer reaches the notifier that is still registered.
    m_device.write({ CMD_READ_ID_CODE }, false);
    nextInterval();
    EXPECT_TRUE(m_notes.empty());
    EXPECT_EQ(newer.size(), 1u);
    m_device.clearNotifier(&newLink);
    m_device.write({ CMD_READ_ID_CODE }, false);
    nextInterval();
    EXPECT_EQ(newer.size(), 1u);
}

} // namespace

namespace {

using ble::emu::FakeTransport;

TEST(FakeTransport, ConnectsOnlyToTheDeviceAndChecksTheLink)
{
    SimDevice device;
    device.setAddress(QStringLiteral("AA:BB:CC:DD:EE:FF"));
    FakeTransport transport(device);
    // Writing and subscribing both need a connection, so they throw before connect.
    EXPECT_THROW(transport.write({ CMD_READ_ID_CODE }, WriteMode::WithoutResponse), TransportError);
    EXPECT_THROW(transport.subscribe([](const Bytes &) {}), TransportError);
    EXPECT_THROW(transport.connect(QStringLiteral("11:22:33:44:55:66"), {}), TransportError);
    EXPECT_FALSE(transport.isConnected());

    ConnectionParams params;
    params.intervalMin = 6;
    // The upper bound sets the pace: 8 units give 10 ms, where the lower bound of 6 would give 8.
    params.intervalMax = 8;
    // The address is given in lower case while the device holds it in upper case, so matching must
    // ignore case.
    transport.connect(QStringLiteral("aa:bb:cc:dd:ee:ff"), params);
    EXPECT_TRUE(transport.isConnected());
    EXPECT_EQ(transport.lastParams().supervisionTimeout, 150);
    // The link's own interval paces the device: 8 x 1.25 ms.
    EXPECT_EQ(device.linkIntervalMs(), 10);

    std::vector<Bytes> notes;
    transport.subscribe([&](const Bytes &v) { notes.push_back(v); });
    for (const WriteMode mode : { WriteMode::WithoutResponse, WriteMode::WithResponse }) {
        notes.clear();
        transport.write({ CMD_READ_ID_CODE }, mode);
        // The write has returned. It goes in the link's next event, 10 ms on (the link came up
        // at 0), and its answer a connection interval after that.
        EXPECT_TRUE(notes.empty());
        // The first write, at 0, goes out at 10 and is answered at 20, so 19 is one short. The
        // second pass starts at 20, goes out at 30 and is answered at 40, the same 20 ms for
        // either mode.
        device.advance(19);
        EXPECT_TRUE(notes.empty());
        device.advance(1);
        ASSERT_EQ(notes.size(), 1u);
    }

    transport.disconnect();
    EXPECT_FALSE(transport.isConnected());
    EXPECT_THROW(transport.write({ CMD_READ_ID_CODE }, WriteMode::WithoutResponse), TransportError);
}

TEST(FakeTransport, RefusedNotificationsAreReportedAsSuch)
{
    SimDevice device;
    SimFaults faults;
    faults.refuseNotifications = true;
    device.setFaults(faults);
    FakeTransport transport(device);
    transport.connect(device.address(), {});
    try {
        transport.subscribe([](const Bytes &) {});
        // Reached only if subscribe fails to throw; the try block is used because the message is
        // checked as well.
        ADD_FAILURE() << "notifications were taken";
    } catch (const TransportError &e) {
        EXPECT_NE(std::string(e.what()).find("Notifications refused"), std::string::npos) << e.what();
    }
    // A refused attempt does not count as a subscription.
    EXPECT_EQ(transport.subscribeCount(), 0);
}

TEST(FakeTransport, DefaultModeFollowsTheSetting)
{
    SimDevice device;
    SimFaults faults;
    faults.refuseWrites = true;
    device.setFaults(faults);
    FakeTransport transport(device);
    transport.connect(device.address(), {});
    // The default starts as a write with response, so the device's refusal comes back as an error.
    EXPECT_THROW(transport.write(encodeFlashErase(), WriteMode::Default), TransportError);
    transport.setDefaultIsWithResponse(false);
    // Without a response the refusal has no way back to the sender, so the same write does not
    // throw.
    EXPECT_NO_THROW(transport.write(encodeFlashErase(), WriteMode::Default));
}

TEST(FakeTransport, ScanReportsTheDevice)
{
    SimDevice device;
    ble::VirtualPacer pacer;
    FakeTransport transport(device, &pacer);
    std::vector<ScanReport> reports;
    transport.scan(3000, [&](const ScanReport &r) { reports.push_back(r); });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].address, device.address());
    EXPECT_EQ(reports[0].name, device.name());
    // The scan runs its full 3000 ms on the virtual pacer, even though the device is reported only
    // once.
    EXPECT_EQ(pacer.nowMs(), 3000);
}

} // namespace
