/*
 * Checks that the receive queue strips the status bytes from each USB packet and hands out the
 * payload in order, and that waiting for bytes ends at the right moment. The queue tests feed it
 * hand-built transfers and compare with the payload recorded while building them. The wait tests
 * share one queue and one virtual clock between the fixture and a fake source. Time moves there
 * only when the source is pumped, so the expected end times are exact or bounded by one slice.
 */
#include "jtag/libftdi/receive_queue.h"

#include "base/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t statusB0 = 0x32; // what an idle FT2232H reports
constexpr std::uint8_t statusB1 = 0x60;

/// Builds one transfer as the chip sends it: each packet is two status bytes followed by the
/// given number of payload bytes, which count up from @p next.
Bytes makeTransfer(const std::vector<std::size_t> &payloadPerPacket, std::uint8_t &next, Bytes *expected)
{
    Bytes out;
    for (std::size_t payload : payloadPerPacket) {
        out.push_back(statusB0);
        out.push_back(statusB1);
        for (std::size_t i = 0; i < payload; ++i) {
            out.push_back(next);
            if (expected)
                expected->push_back(next);
            // Wraps from 255 to 0, so values repeat within a 510-byte payload. The counter belongs
            // to the caller, so the next transfer carries on the sequence.
            ++next;
        }
    }
    return out;
}

struct StripCase {
    const char *name;
    std::size_t packetSize;
    std::vector<std::size_t> payloadPerPacket; // all but the last must be packetSize - 2
};

// A full packet holds 512 - 2 = 510 payload bytes, or 64 - 2 = 62 with the small packet size. A
// shorter packet may only come last, because packet starts are found by stepping packetSize bytes.
const StripCase stripCases[] = {
    { "empty transfer", 512, {} },
    { "status-only packet", 512, { 0 } },
    { "one byte", 512, { 1 } },
    { "one full packet", 512, { 510 } },
    { "full packet then status-only packet", 512, { 510, 0 } },
    { "full packet then partial packet", 512, { 510, 488 } },
    { "many full packets", 512, { 510, 510, 510, 510, 510, 510, 510, 510 } },
    { "full-speed packets", 64, { 62, 62, 5 } },
    { "full-speed status-only tail", 64, { 62, 0 } },
};

TEST(ReceiveQueue, StripsStatusBytesOfEveryPacket)
{
    for (const StripCase &c : stripCases) {
        SCOPED_TRACE(c.name);
        std::uint8_t next = 0;
        Bytes expected;
        const Bytes transfer = makeTransfer(c.payloadPerPacket, next, &expected);
        ft::ReceiveQueue queue;
        queue.addTransfer(transfer.data(), transfer.size(), c.packetSize);
        EXPECT_EQ(queue.size(), expected.size());
        // The transfer size includes the status bytes, so this asks for more than is queued
        // whenever there is a packet; take returns just what it has.
        EXPECT_EQ(queue.take(transfer.size()), expected);
        EXPECT_EQ(queue.size(), 0u);
    }
}

TEST(ReceiveQueue, LengthBelowTheBufferCountsOnlyReceivedBytes)
{
    std::uint8_t next = 0;
    Bytes expected;
    Bytes buffer = makeTransfer({ 510, 3 }, next, &expected);
    buffer.resize(4096, 0xEE); // the rest of the transfer buffer was never written
    ft::ReceiveQueue queue;
    // One full packet of 512 bytes, then a short one of 2 status and 3 payload bytes. Reading past
    // these 517 bytes would bring 0xEE filler into the result.
    queue.addTransfer(buffer.data(), 512 + 2 + 3, 512);
    EXPECT_EQ(queue.take(4096), expected);
}

TEST(ReceiveQueue, KeepsOrderAcrossTransfersAndPartialTakes)
{
    std::uint8_t next = 0;
    Bytes expected;
    // Braced initializers are evaluated left to right, so next and expected advance in the order
    // the transfers are added below.
    const std::vector<Bytes> transfers = {
        makeTransfer({ 510, 510, 100 }, next, &expected),
        makeTransfer({ 0 }, next, &expected),
        makeTransfer({ 7 }, next, &expected),
        makeTransfer({ 510, 0 }, next, &expected),
    };
    ft::ReceiveQueue queue;
    Bytes got;
    for (const Bytes &t : transfers) {
        queue.addTransfer(t.data(), t.size(), 512);
        const Bytes part = queue.take(300); // readers take less than arrived
        got.insert(got.end(), part.begin(), part.end());
    }
    // The transfers bring 1120, 0, 7 and 510 payload bytes and the four takes remove 1200, which
    // leaves 437 here.
    const Bytes rest = queue.take(100000);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, expected);
}

TEST(ReceiveQueue, TakeClearAndBadPacketSize)
{
    std::uint8_t next = 10;
    const Bytes t = makeTransfer({ 5 }, next, nullptr);
    ft::ReceiveQueue queue;
    queue.addTransfer(t.data(), t.size(), 512);
    EXPECT_TRUE(queue.take(0).empty());
    EXPECT_EQ(queue.take(2), (Bytes { 10, 11 }));
    queue.clear();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_TRUE(queue.take(5).empty());
    // Two bytes hold only the status, leaving no room for payload, so the size is refused.
    EXPECT_THROW(queue.addTransfer(t.data(), t.size(), 2), vx::ValueError);
}

/// A transfer source on virtual time: each pump advances the clock by the slice it is given
/// and delivers every transfer due by then.
class FakeSource {
public:
    FakeSource(ft::ReceiveQueue &queue, vx::VirtualClock &clock)
        : m_queue(queue)
        , m_clock(clock)
    {
    }

    void schedule(vx::Clock::Duration at, std::size_t payload)
    {
        // The expected bytes are recorded in the order of the calls, so transfers must be
        // scheduled in order of time for them to match what the queue yields.
        m_due.push_back({ at, makeTransfer({ payload }, m_next, &m_expected) });
    }
    void goneAt(vx::Clock::Duration at) { m_goneAt = at; }

    bool pump(vx::Clock::Duration slice)
    {
        ++m_calls;
        m_longestSlice = std::max(m_longestSlice, slice);
        m_clock.advance(slice);
        for (auto &d : m_due) {
            // An emptied buffer marks a transfer as delivered. Even one without payload has two
            // status bytes, so it is not mistaken for a delivered one.
            if (!d.second.empty() && d.first <= m_clock.now()) {
                m_queue.addTransfer(d.second.data(), d.second.size(), 512);
                d.second.clear();
            }
        }
        // Checked after delivery, so bytes due at the very moment the source goes are already
        // queued when this returns false. A negative m_goneAt means it never goes.
        return m_goneAt < 0s || m_clock.now() < m_goneAt;
    }

    ft::EventPump pumpFn()
    {
        return [this](vx::Clock::Duration slice) { return pump(slice); };
    }

    int calls() const { return m_calls; }
    vx::Clock::Duration longestSlice() const { return m_longestSlice; }
    const Bytes &expected() const { return m_expected; }

private:
    ft::ReceiveQueue &m_queue;
    vx::VirtualClock &m_clock;
    std::vector<std::pair<vx::Clock::Duration, Bytes>> m_due;
    vx::Clock::Duration m_goneAt = -1s;
    std::uint8_t m_next = 0;
    Bytes m_expected;
    int m_calls = 0;
    vx::Clock::Duration m_longestSlice { 0 };
};

struct WaitFixture : ::testing::Test {
    ft::ReceiveQueue queue;
    vx::VirtualClock clock;
    // Declared last because it keeps references to the queue and the clock above.
    FakeSource source { queue, clock };
};

TEST_F(WaitFixture, BytesAlreadyThereNeedNoPump)
{
    source.schedule(0s, 10);
    source.pump(0s);
    const int before = source.calls();
    EXPECT_TRUE(ft::waitForBytes(queue, 10, clock, 100ms, 5ms, source.pumpFn()));
    EXPECT_EQ(source.calls(), before);
}

TEST_F(WaitFixture, EndsWhenTheBytesArriveAcrossTransfers)
{
    source.schedule(10ms, 300);
    source.schedule(42ms, 300);
    // With 5 ms slices the second transfer, due at 42 ms, is delivered at 45 ms, which is why the
    // end is checked as a range. The first 300 bytes alone don't satisfy the 500 asked for.
    EXPECT_TRUE(ft::waitForBytes(queue, 500, clock, 1s, 5ms, source.pumpFn()));
    EXPECT_GE(clock.now(), 42ms);
    EXPECT_LT(clock.now(), 47ms);
    EXPECT_EQ(queue.take(1000), source.expected());
}

TEST_F(WaitFixture, GivesUpAtTheLimitWithoutOvershoot)
{
    source.schedule(10ms, 3);
    // The limit is no multiple of the slice: after 20 slices of 5 ms only 3 ms remain, and the
    // last pump must be cut to that to end at exactly 103 ms.
    EXPECT_FALSE(ft::waitForBytes(queue, 4, clock, 103ms, 5ms, source.pumpFn()));
    EXPECT_EQ(clock.now(), 103ms);
    EXPECT_EQ(source.longestSlice(), 5ms);
    EXPECT_EQ(queue.size(), 3u); // what did arrive stays queued
}

TEST_F(WaitFixture, EndsEarlyWhenTheSourceIsGone)
{
    source.schedule(5ms, 2);
    source.goneAt(20ms);
    EXPECT_FALSE(ft::waitForBytes(queue, 4, clock, 1s, 5ms, source.pumpFn()));
    EXPECT_EQ(clock.now(), 20ms);
}

TEST_F(WaitFixture, BytesDeliveredAsTheSourceGoesStillCount)
{
    source.schedule(20ms, 8);
    source.goneAt(20ms);
    // The fourth pump delivers the 8 bytes and also reports the source gone, so the wait has to
    // look at the queue before it gives up.
    EXPECT_TRUE(ft::waitForBytes(queue, 8, clock, 1s, 5ms, source.pumpFn()));
}

} // namespace
