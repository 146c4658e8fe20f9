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
    void sendPage(const Bytes &page, int corruptPacket = -1)
    {
        m_device.write({ CMD_PAGE_BEGIN }, true);
        for (int i = 0; i < PAGE_SIZE; i += PKG_LENGTH) {
            Bytes packet = encodePageData(page.data() + i);
            if (i / PKG_LENGTH == corruptPacket)
                packet[3] ^= 0x80;
            m_device.write(packet, false);
        }
    }
    SimDevice m_device;
    std::vector<Bytes> m_notes;
};

Bytes imagePage()
{
    Bytes p(std::begin(OTA_IMAGE_HEADER), std::end(OTA_IMAGE_HEADER));
    p.resize(PAGE_SIZE, 0x5A);
    return p;
}

TEST_F(SimDeviceTest, DamagedPacketLeavesPageUnwrittenAndUnanswered)
{
    m_device.write(encodeFlashErase(), true);
    m_device.advance(1200);
    ASSERT_EQ(m_notes.size(), 1u);
    EXPECT_EQ(m_notes[0], (Bytes { 0x00, 0xF1 }));

    sendPage(imagePage(), 7);
    m_device.write(encodeFlashPageWrite(0), false);
    EXPECT_EQ(m_notes.size(), 1u);
    EXPECT_EQ(m_device.crcErrors(), 1);
    EXPECT_TRUE(m_device.flashImage().empty());

    sendPage(imagePage());
    m_device.write(encodeFlashPageWrite(0), false);
    ASSERT_EQ(m_notes.size(), 2u);
    EXPECT_EQ(m_notes[1], (Bytes { 0, 0, 0, 0 }));
    EXPECT_EQ(m_device.flashImage(), imagePage());
}

TEST_F(SimDeviceTest, EraseNeedsTheGuardAndTakesTime)
{
    m_device.write({ CMD_FLASH_ERASE, 0x00 }, true);
    ASSERT_EQ(m_notes.size(), 1u);
    EXPECT_EQ(m_notes[0], (Bytes { 0x00, 0xF0 }));
    EXPECT_EQ(m_device.eraseCount(), 0);

    m_device.write(encodeFlashErase(), true);
    m_device.advance(1199);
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
        EXPECT_EQ(m_device.sramConfigured(), c.configured);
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
    m_device.advanceTo(29);
    EXPECT_TRUE(m_notes.empty());
    m_device.advanceTo(30);
    EXPECT_EQ(m_notes.size(), 1u);

    faults = SimFaults();
    faults.silent = true;
    m_device.setFaults(faults);
    m_device.write({ CMD_READ_ID_CODE }, false);
    m_device.advance(10000);
    EXPECT_EQ(m_notes.size(), 1u);
}

} // namespace

namespace {

using ble::emu::FakeTransport;

TEST(FakeTransport, ConnectsOnlyToTheDeviceAndChecksTheLink)
{
    SimDevice device;
    device.setAddress(QStringLiteral("AA:BB:CC:DD:EE:FF"));
    FakeTransport transport(device);
    EXPECT_THROW(transport.write({ CMD_READ_ID_CODE }, WriteMode::WithoutResponse), TransportError);
    EXPECT_THROW(transport.subscribe([](const Bytes &) {}), TransportError);
    EXPECT_THROW(transport.connect(QStringLiteral("11:22:33:44:55:66"), {}), TransportError);
    EXPECT_FALSE(transport.isConnected());

    transport.connect(QStringLiteral("aa:bb:cc:dd:ee:ff"), ConnectionParams());
    EXPECT_TRUE(transport.isConnected());
    EXPECT_EQ(transport.lastParams().supervisionTimeout, 150);

    std::vector<Bytes> notes;
    transport.subscribe([&](const Bytes &v) { notes.push_back(v); });
    transport.write({ CMD_READ_ID_CODE }, WriteMode::WithoutResponse);
    ASSERT_EQ(notes.size(), 1u);

    transport.disconnect();
    EXPECT_FALSE(transport.isConnected());
    EXPECT_THROW(transport.write({ CMD_READ_ID_CODE }, WriteMode::WithoutResponse), TransportError);
}

TEST(FakeTransport, DefaultModeFollowsTheSetting)
{
    SimDevice device;
    SimFaults faults;
    faults.refuseWrites = true;
    device.setFaults(faults);
    FakeTransport transport(device);
    transport.connect(device.address(), {});
    EXPECT_THROW(transport.write(encodeFlashErase(), WriteMode::Default), TransportError);
    transport.setDefaultIsWithResponse(false);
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
    EXPECT_EQ(pacer.nowMs(), 3000);
}

} // namespace
