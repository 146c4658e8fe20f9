// The emulated dongle against a BGAPI client of the test's own on the raw pseudo-terminal, not
// the project's transport: every byte it sends back is compared with frames written by hand
// from the protocol reference.
#include "dongle_fixture.h"
#include "reference_frames.h"

#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace ble::testing {
namespace {

/// Only a guard against a hang; no test measures time.
constexpr int kBoundMs = 20000;

/// A host of its own: raw bytes in and out of the pseudo-terminal.
class RawClient {
public:
    ~RawClient() { close(); }

    bool open(const QString &path)
    {
        close();
        m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0)
            return false;
        termios t {};
        tcgetattr(m_fd, &t);
        cfmakeraw(&t);
        tcsetattr(m_fd, TCSANOW, &t);
        m_hungUp = false;
        return true;
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    bool send(const QByteArray &bytes)
    {
        return m_fd >= 0 && ::write(m_fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    /// Reads until @p n bytes have come or the port hangs up (or, as a guard, the bound passes).
    QByteArray read(int n)
    {
        QByteArray got;
        QElapsedTimer guard;
        guard.start();
        while (got.size() < n && !m_hungUp && guard.elapsed() < kBoundMs)
            got += take(50);
        return got;
    }

    /// @return what has arrived by now, without waiting.
    QByteArray pending() { return take(0); }

    bool hungUp() const { return m_hungUp; }

private:
    QByteArray take(int waitMs)
    {
        if (m_fd < 0)
            return {};
        pollfd p { m_fd, POLLIN, 0 };
        if (::poll(&p, 1, waitMs) <= 0)
            return {};
        char buf[512];
        const ssize_t r = ::read(m_fd, buf, sizeof buf);
        if (r > 0)
            return QByteArray(buf, int(r));
        if ((p.revents & (POLLHUP | POLLERR)) || r == 0 || (r < 0 && errno == EIO))
            m_hungUp = true;
        return {};
    }

    int m_fd = -1;
    bool m_hungUp = false;
};

emu::DongleOptions realTimeDongle()
{
    emu::DongleOptions o;
    o.realTimeDevices = true;
    o.reenumerateMs = 100;
    return o;
}

QByteArray joined(const std::vector<const char *> &frames)
{
    QByteArray out;
    for (const char *f : frames)
        out += reference::bytes(f);
    return out;
}

TEST(EmulatedDongle, AnswersEveryReferenceExchangeByteForByte)
{
    ensureApplication();
    emu::EmulatedBled112 dongle(realTimeDongle());
    RawClient client;
    ASSERT_TRUE(client.open(dongle.portPath()));
    for (const reference::Exchange &x : reference::session()) {
        SCOPED_TRACE(x.name);
        ASSERT_TRUE(client.send(reference::bytes(x.command)));
        // The response first, then the procedure's events and, for the write without response,
        // the device's notification a connection interval later.
        const QByteArray expected = joined(x.replies);
        EXPECT_EQ(client.read(expected.size()).toHex(' '), expected.toHex(' '));
    }
    EXPECT_TRUE(client.pending().isEmpty());
    EXPECT_FALSE(dongle.isConnected());
}

TEST(EmulatedDongle, ResetDropsThePortAndTheDongleComesBackUnderANewOne)
{
    ensureApplication();
    emu::EmulatedBled112 dongle(realTimeDongle());
    RawClient client;
    ASSERT_TRUE(client.open(dongle.portPath()));
    const auto &connect = reference::session().at(8);
    ASSERT_STREQ(connect.name, "gap_connect_direct");
    ASSERT_TRUE(client.send(reference::bytes(connect.command)));
    ASSERT_EQ(client.read(joined(connect.replies).size()), joined(connect.replies));
    ASSERT_TRUE(dongle.isConnected());

    const QString before = dongle.portPath();
    ASSERT_TRUE(client.send(reference::bytes(reference::RESET)));
    // No response: the port goes away.
    EXPECT_TRUE(client.read(1).isEmpty());
    EXPECT_TRUE(client.hungUp());
    EXPECT_FALSE(dongle.isConnected());

    QElapsedTimer guard;
    guard.start();
    while (dongle.enumerations() == 0 && guard.elapsed() < kBoundMs)
        QThread::msleep(5);
    ASSERT_EQ(dongle.enumerations(), 1);
    EXPECT_NE(dongle.portPath(), before);
    ASSERT_TRUE(client.open(dongle.portPath()));
    const QByteArray boot = reference::bytes(reference::BOOT);
    EXPECT_EQ(client.read(boot.size()).toHex(' '), boot.toHex(' '));
    ASSERT_TRUE(client.send(reference::bytes("00 00 00 01")));
    EXPECT_EQ(client.read(4), reference::bytes("00 00 00 01"));
    // Fresh from its boot: nothing to end, and the device advertises again to be connected.
    ASSERT_TRUE(client.send(reference::bytes(connect.command)));
    EXPECT_EQ(client.read(joined(connect.replies).size()), joined(connect.replies));
}

TEST(EmulatedDongle, TheProjectsTransportFindsTheDongleAgainAfterAReset)
{
    ensureApplication();
    emu::EmulatedBled112 dongle(realTimeDongle());
    bled112::Bled112Transport first(dongle.portPath(), shortTimeouts());
    first.start();
    RawClient client;
    first.stop();
    ASSERT_TRUE(client.open(dongle.portPath()));
    ASSERT_TRUE(client.send(reference::bytes(reference::RESET)));
    EXPECT_TRUE(client.read(1).isEmpty());
    QElapsedTimer guard;
    guard.start();
    while (dongle.enumerations() == 0 && guard.elapsed() < kBoundMs)
        QThread::msleep(5);
    client.close();
    // A host that opens the new port clears what the dongle said at boot and starts as usual.
    bled112::Bled112Transport again(dongle.portPath(), shortTimeouts());
    again.start();
    again.connect(QStringLiteral("C0:FF:EE:00:00:01"), ConnectionParams {});
    EXPECT_TRUE(again.isConnected());
    again.stop();
}

} // namespace
} // namespace ble::testing
