// The read contract of the cable port (ft::CablePort::read), case by case against the
// emulated cable and against the receive logic of the libftdi backend, on virtual time.
#include "base/clock.h"
#include "base/errors.h"
#include "emulator/jtag/emulated_cable.h"
#include "jtag/cable_connection.h"
#include "jtag/libftdi/receive_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Duration = vx::Clock::Duration;

constexpr std::size_t kPacketSize = 512;
constexpr Duration kReadSlice = 5ms; // the backend's own slice

/// One backend under the contract. Bytes are made to reach the host's receive queue at set
/// times; the port is the backend's own.
class Subject {
public:
    virtual ~Subject() = default;
    virtual vx::VirtualClock &clock() = 0;
    virtual ft::CablePort &port() = 0;
    /// @p bytes reach the receive queue @p after from now.
    virtual void arrive(const Bytes &bytes, Duration after) = 0;
    /// The cable vanishes now.
    virtual void lose() = 0;
};

/// The emulated cable: the bytes are the answer of a loopback shift, shipped with a
/// send-immediate and held back by the reply delay. Writes cost no time here.
class EmulatorSubject : public Subject {
public:
    EmulatorSubject()
    {
        m_board->timing().writeTurnaround = 0ns;
        m_board->timing().emptyPoll = 0ns;
        m_board->timing().wireTime = false;
        m_access = m_board->access();
        m_port = m_access->open(0);
        m_port->setBitMode(0, 0);
        m_port->setBitMode(0, 2);
        // 60 MHz base, JTAG pins, 15 MHz, loopback on: what goes out on TDI comes back.
        send({ 0x8A, 0x97, 0x8D, 0x80, 0x08, 0x0B, 0x86, 0x01, 0x00, 0x84 });
    }
    vx::VirtualClock &clock() override { return m_clock; }
    ft::CablePort &port() override { return *m_port; }
    void arrive(const Bytes &bytes, Duration after) override
    {
        const std::size_t n = bytes.size() - 1;
        Bytes cmd { 0x31, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8) };
        cmd.insert(cmd.end(), bytes.begin(), bytes.end());
        cmd.push_back(0x87);
        m_board->setReplyDelay(after);
        send(cmd);
        m_board->setReplyDelay(0ns);
    }
    void lose() override { m_board->loseDevice(); }

private:
    void send(const Bytes &b) { ASSERT_EQ(m_port->write(b.data(), b.size()), b.size()); }

    vx::VirtualClock m_clock;
    std::shared_ptr<emu::Board> m_board = std::make_shared<emu::Board>(m_clock);
    std::unique_ptr<ft::CableAccess> m_access;
    std::unique_ptr<ft::CablePort> m_port;
};

/// The libftdi backend's receive side without libusb: its receive queue and read, fed by a
/// transfer source on virtual time. The source behaves as libusb's event handling does: a
/// pump returns as soon as a transfer has completed, or when its time is up.
class ReceiveLogicPort : public ft::CablePort {
public:
    explicit ReceiveLogicPort(vx::VirtualClock &clock)
        : m_clock(clock)
    {
    }
    void schedule(Duration at, const Bytes &payload)
    {
        Bytes transfer;
        for (std::size_t i = 0; i < payload.size(); i += kPacketSize - ft::modemStatusSize) {
            transfer.insert(transfer.end(), { 0x32, 0x60 });
            const std::size_t n = std::min(payload.size() - i, kPacketSize - ft::modemStatusSize);
            transfer.insert(transfer.end(), payload.begin() + static_cast<std::ptrdiff_t>(i),
                payload.begin() + static_cast<std::ptrdiff_t>(i + n));
        }
        m_due.emplace(at, std::move(transfer));
    }
    void lose() { m_lost = true; }

    // As the backend's port: handle what has completed, report a lost cable, serve the queue.
    std::size_t getQueueStatus() override
    {
        pump(Duration::zero());
        throwIfLost();
        return m_queue.size();
    }
    std::vector<std::uint8_t> read(std::size_t count) override
    {
        Bytes bytes = ft::readArrived(m_queue, count, m_clock, m_readTimeout, kReadSlice,
            [this](Duration limit) { return pump(limit); });
        throwIfLost();
        return bytes;
    }
    void setTimeouts(std::uint32_t readMs, std::uint32_t) override
    {
        m_readTimeout = std::chrono::milliseconds(readMs);
    }

    // Calls that do not touch the receive side.
    void resetDevice() override { }
    void setUSBParameters(std::uint32_t, std::uint32_t) override { }
    void setChars(std::uint8_t, bool, std::uint8_t, bool) override { }
    void setLatencyTimer(std::uint8_t) override { }
    void setBitMode(std::uint8_t, std::uint8_t) override { }
    std::size_t write(const std::uint8_t *, std::size_t size) override { return size; }
    void close() override { }

private:
    bool deliverDue()
    {
        bool any = false;
        while (!m_due.empty() && m_due.begin()->first <= m_clock.now()) {
            const Bytes &t = m_due.begin()->second;
            m_queue.addTransfer(t.data(), t.size(), kPacketSize);
            m_due.erase(m_due.begin());
            any = true;
        }
        return any;
    }
    bool pump(Duration limit)
    {
        if (!deliverDue() && limit > Duration::zero()) {
            Duration until = m_clock.now() + limit;
            if (!m_due.empty())
                until = std::min(until, m_due.begin()->first);
            m_clock.advance(until - m_clock.now());
            deliverDue();
        }
        return !m_lost;
    }
    void throwIfLost()
    {
        if (m_lost)
            throw vx::CableError("read failed: cable lost");
    }

    vx::VirtualClock &m_clock;
    ft::ReceiveQueue m_queue;
    std::multimap<Duration, Bytes> m_due;
    Duration m_readTimeout { 0 };
    bool m_lost = false;
};

class LibFtdiSubject : public Subject {
public:
    vx::VirtualClock &clock() override { return m_clock; }
    ft::CablePort &port() override { return m_port; }
    void arrive(const Bytes &bytes, Duration after) override
    {
        m_port.schedule(m_clock.now() + after, bytes);
    }
    void lose() override { m_port.lose(); }

private:
    vx::VirtualClock m_clock;
    ReceiveLogicPort m_port { m_clock };
};

/// Hands a subject's port to code that wants to own one.
class ForwardingPort : public ft::CablePort {
public:
    explicit ForwardingPort(ft::CablePort &inner)
        : m_inner(inner)
    {
    }
    void resetDevice() override { m_inner.resetDevice(); }
    void setUSBParameters(std::uint32_t in, std::uint32_t out) override { m_inner.setUSBParameters(in, out); }
    void setChars(std::uint8_t e, bool ee, std::uint8_t r, bool re) override
    {
        m_inner.setChars(e, ee, r, re);
    }
    void setTimeouts(std::uint32_t r, std::uint32_t w) override { m_inner.setTimeouts(r, w); }
    void setLatencyTimer(std::uint8_t ms) override { m_inner.setLatencyTimer(ms); }
    void setBitMode(std::uint8_t mask, std::uint8_t mode) override { m_inner.setBitMode(mask, mode); }
    std::size_t write(const std::uint8_t *d, std::size_t n) override { return m_inner.write(d, n); }
    std::size_t getQueueStatus() override { return m_inner.getQueueStatus(); }
    std::vector<std::uint8_t> read(std::size_t count) override { return m_inner.read(count); }
    void close() override { m_inner.close(); }

private:
    ft::CablePort &m_inner;
};

enum class Backend { Emulator, LibFtdi };

std::unique_ptr<Subject> makeSubject(Backend backend)
{
    if (backend == Backend::Emulator)
        return std::make_unique<EmulatorSubject>();
    return std::make_unique<LibFtdiSubject>();
}

struct Arrival {
    std::size_t bytes;
    Duration after;
};

struct ReadCase {
    const char *name;
    std::vector<Arrival> arrivals; ///< in order of arrival
    std::uint32_t readTimeoutMs;
    std::size_t ask;
    std::size_t got; ///< bytes read returns, the oldest that arrived
    Duration waited; ///< virtual time the read took
    std::size_t leftNow; ///< queue status right after the read
    std::size_t leftLater; ///< queue status once every arrival is due
};

const ReadCase kCases[] = {
    { "all arrived", { { 5, 0ms } }, 0, 5, 5, 0ms, 0, 0 },
    { "more arrived than asked", { { 8, 0ms } }, 0, 3, 3, 0ms, 5, 5 },
    { "fewer arrived, the rest on its way", { { 2, 0ms }, { 3, 10ms } }, 0, 5, 2, 0ms, 0, 3 },
    { "nothing arrived yet", { { 4, 3ms } }, 0, 4, 0, 0ms, 0, 4 },
    { "nothing coming", {}, 0, 4, 0, 0ms, 0, 0 },
    { "read of none", { { 3, 0ms } }, 0, 0, 0, 0ms, 3, 3 },
    { "time-out, all arrived", { { 5, 0ms } }, 20, 5, 5, 0ms, 0, 0 },
    { "time-out, the rest arrives in time", { { 2, 0ms }, { 3, 7ms } }, 20, 5, 5, 7ms, 0, 0 },
    { "time-out, more arrive than asked", { { 2, 0ms }, { 6, 7ms } }, 20, 5, 5, 7ms, 3, 3 },
    { "time-out, the rest never comes", { { 2, 0ms } }, 20, 5, 2, 20ms, 0, 0 },
    { "time-out, the rest comes too late", { { 2, 0ms }, { 3, 30ms } }, 20, 5, 2, 20ms, 0, 3 },
};

class ReadContract : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override { s = makeSubject(GetParam()); }

    /// Makes @p arrivals happen, their bytes counting up from 1; returns all the bytes in order.
    Bytes arrange(const std::vector<Arrival> &arrivals)
    {
        Bytes all;
        for (const Arrival &a : arrivals) {
            Bytes bytes;
            for (std::size_t i = 0; i < a.bytes; ++i)
                bytes.push_back(static_cast<std::uint8_t>(all.size() + bytes.size() + 1));
            s->arrive(bytes, a.after);
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        return all;
    }

    std::unique_ptr<Subject> s;
};

TEST_P(ReadContract, ReadTakesWhatHasArrivedAndWaitsOnlyForItsTimeOut)
{
    for (const ReadCase &c : kCases) {
        SCOPED_TRACE(c.name);
        s = makeSubject(GetParam());
        s->port().setTimeouts(c.readTimeoutMs, 5000);
        const Bytes all = arrange(c.arrivals);
        const Duration start = s->clock().now();
        const Bytes got = s->port().read(c.ask);
        EXPECT_EQ((s->clock().now() - start).count(), Duration(c.waited).count()) << "ns the read took";
        EXPECT_EQ(got, Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.got)));
        EXPECT_EQ(s->port().getQueueStatus(), c.leftNow);
        s->clock().advance(1s);
        EXPECT_EQ(s->port().getQueueStatus(), c.leftLater) << "bytes a read did not take stay queued";
    }
}

TEST_P(ReadContract, ALostCableFailsTheReadEvenWithBytesWaiting)
{
    arrange({ { 3, 0ms } });
    ASSERT_EQ(s->port().getQueueStatus(), 3u);
    s->lose();
    EXPECT_THROW(s->port().read(3), vx::CableError);
    EXPECT_THROW(s->port().getQueueStatus(), vx::CableError);
}

// The callers' side: poll the queue status under a deadline of one's own, then read.
TEST_P(ReadContract, ReadExactlyCollectsLateBytesAndDropArrivedLeavesThem)
{
    const Bytes all = arrange({ { 2, 0ms }, { 3, 10ms }, { 4, 20ms } });
    jtag::CableConnection connection(std::make_unique<ForwardingPort>(s->port()));
    const Bytes first = connection.readExactly(5, s->clock(), 1s, 1ms);
    EXPECT_EQ(first, Bytes(all.begin(), all.begin() + 5));
    EXPECT_GE(s->clock().now(), 10ms);
    EXPECT_LT(s->clock().now(), 20ms);
    connection.dropArrived();
    EXPECT_EQ(s->port().getQueueStatus(), 0u);
    s->clock().advance(20ms);
    EXPECT_EQ(connection.readExactly(4, s->clock(), 1s, 1ms), Bytes(all.begin() + 5, all.end()));
}

TEST_P(ReadContract, ReadExactlyGivesUpAtItsDeadline)
{
    arrange({ { 2, 0ms }, { 3, 2s } });
    jtag::CableConnection connection(std::make_unique<ForwardingPort>(s->port()));
    const Duration start = s->clock().now();
    EXPECT_THROW(connection.readExactly(5, s->clock(), 1s, 1ms), vx::CableError);
    EXPECT_GE(s->clock().now() - start, 1s);
    EXPECT_LT(s->clock().now() - start, 2s);
}

INSTANTIATE_TEST_SUITE_P(Cable, ReadContract, ::testing::Values(Backend::Emulator, Backend::LibFtdi),
    [](const ::testing::TestParamInfo<Backend> &i) {
        return std::string(i.param == Backend::Emulator ? "Emulator" : "LibFtdi");
    });

} // namespace
