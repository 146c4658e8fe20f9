#include "emulator/ble/fake_transport.h"
#include "emulator/ble/link_timing.h"
#include "emulator/ble/sim_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace ble;
using emu::LinkFigures;
using emu::LinkTiming;

/// 10 units of 1.25 ms.
constexpr qint64 kIntervalUs = 12500;

struct SendCase {
    const char *name;
    LinkFigures figures;
    std::vector<qint64> queuedAtUs; ///< each packet is queued at this time, or when room comes
    std::vector<qint64> eventUs; ///< the event that carries it
};

TEST(LinkTiming, PacketsGoInLaterEventsAtMostSoManyEach)
{
    const SendCase cases[] = {
        { "four per event", { 4, 100 }, { 0, 0, 0, 0, 0, 0 },
            { kIntervalUs, kIntervalUs, kIntervalUs, kIntervalUs, 2 * kIntervalUs, 2 * kIntervalUs } },
        // An event under way takes nothing more: queued at an event's time, a packet waits for
        // the next one.
        { "at an event", { 4, 100 }, { kIntervalUs, kIntervalUs + 1 }, { 2 * kIntervalUs, 2 * kIntervalUs } },
        { "idle link", { 6, 100 }, { 0, 30000 }, { kIntervalUs, 3 * kIntervalUs } },
        // With two places, the third packet waits for the first event to empty the buffer.
        { "buffer of two", { 1, 2 }, { 0, 0, 0, 0 },
            { kIntervalUs, 2 * kIntervalUs, 3 * kIntervalUs, 4 * kIntervalUs } },
    };
    for (const SendCase &c : cases) {
        SCOPED_TRACE(c.name);
        LinkTiming link(c.figures);
        link.start(0, 10);
        std::vector<qint64> events;
        for (const qint64 at : c.queuedAtUs) {
            const qint64 room = link.roomAt(at);
            events.push_back(link.send(room));
        }
        EXPECT_EQ(events, c.eventUs);
    }
}

TEST(LinkTiming, AFullBufferHasRoomWhenItsOldestPacketGoes)
{
    LinkTiming link({ 4, 8 });
    link.start(0, 10);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(link.roomAt(0), 0);
        link.send(0);
    }
    EXPECT_EQ(link.roomAt(0), kIntervalUs);
    EXPECT_EQ(link.roomAt(kIntervalUs - 1), kIntervalUs);
    EXPECT_EQ(link.roomAt(kIntervalUs), kIntervalUs);
    // The first event took four; four places are free until the second event.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(link.send(kIntervalUs), 3 * kIntervalUs);
    EXPECT_EQ(link.roomAt(kIntervalUs), 2 * kIntervalUs);
}

TEST(LinkTiming, AnAcknowledgedWriteIsAnsweredAnEventAfterItsOwn)
{
    LinkTiming link({ 4, 8 });
    link.start(0, 10);
    EXPECT_EQ(link.sendAcknowledged(0), 2 * kIntervalUs);
    // Behind five queued packets it goes in the second event, and is answered in the third.
    for (int i = 0; i < 5; ++i)
        link.send(2 * kIntervalUs);
    EXPECT_EQ(link.sendAcknowledged(2 * kIntervalUs), 5 * kIntervalUs);
}

TEST(LinkTiming, ANewIntervalStartsAtTheNextEvent)
{
    LinkTiming link({ 4, 8 });
    link.start(0, 10);
    link.changeInterval(1000, 6);
    EXPECT_EQ(link.intervalUs(), 7500);
    EXPECT_EQ(link.eventAfter(1000), kIntervalUs);
    EXPECT_EQ(link.eventAfter(kIntervalUs), kIntervalUs + 7500);
}

/// The fake system stack on virtual time: writes take the link's air time.
class FakeTransportAirTime : public ::testing::Test {
protected:
    void SetUp() override { m_transport.connect(m_device.address(), ConnectionParams {}); }

    VirtualPacer m_pacer;
    emu::SimDevice m_device;
    emu::FakeTransport m_transport { m_device, &m_pacer };
};

TEST_F(FakeTransportAirTime, WritesWithoutResponseWaitOnlyForAFullBuffer)
{
    const emu::LinkFigures figures = emu::SYSTEM_STACK_LINK;
    const Bytes packet(20, 0x00);
    for (int i = 0; i < figures.bufferPackets; ++i)
        m_transport.write(packet, WriteMode::WithoutResponse);
    EXPECT_EQ(m_pacer.nowMs(), 0);
    // The next waits until the first event (12.5 ms) has taken packets out of the buffer.
    m_transport.write(packet, WriteMode::WithoutResponse);
    EXPECT_EQ(m_pacer.nowMs(), 13);
}

TEST_F(FakeTransportAirTime, AWriteWithResponseReturnsWithTheNextEvent)
{
    m_transport.write({ 0x12 }, WriteMode::WithResponse);
    EXPECT_EQ(m_pacer.nowMs(), 25);
    // Behind a full event of packets it goes one event later.
    const Bytes packet(20, 0x00);
    for (int i = 0; i < emu::SYSTEM_STACK_LINK.packetsPerEvent; ++i)
        m_transport.write(packet, WriteMode::WithoutResponse);
    m_transport.write({ 0x12 }, WriteMode::WithResponse);
    EXPECT_EQ(m_pacer.nowMs(), 63); // events at 37.5 (full) and 50, the response at 62.5
}

TEST_F(FakeTransportAirTime, TheDeviceAnswersAnIntervalAfterTheWritesEvent)
{
    std::vector<qint64> at;
    m_transport.subscribe([&](const Bytes &) { at.push_back(m_pacer.nowMs()); });
    m_transport.write({ 0x11 }, WriteMode::WithoutResponse);
    for (int i = 0; i < 40; ++i)
        m_pacer.sleepMs(1);
    // The write's event at 12.5 ms is 13 on the device's clock; the answer an interval later.
    EXPECT_EQ(at, (std::vector<qint64> { 13 + emu::DEFAULT_LINK_INTERVAL_MS }));
}

} // namespace
