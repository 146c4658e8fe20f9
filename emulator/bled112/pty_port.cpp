#include "emulator/bled112/pty_port.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace ble::emu::dongle {

PtyPort::PtyPort(std::recursive_mutex &lock, CommandHandler onCommand)
    : m_lock(lock)
    , m_onCommand(std::move(onCommand))
{
}

PtyPort::~PtyPort()
{
    // The notifiers belong to their context, which is gone by now; only the descriptors are ours.
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
}

void PtyPort::open()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        const std::string why = std::strerror(errno);
        if (master >= 0)
            ::close(master);
        throw std::runtime_error("pseudo-terminal: " + why);
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        const std::string why = std::strerror(errno);
        ::close(master);
        throw std::runtime_error("ptsname: " + why);
    }
    // The slave stays open for the port's life, so the master never reads EIO while the
    // host has the port closed.
    const int slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        const std::string why = std::strerror(errno);
        ::close(master);
        throw std::runtime_error("pty slave: " + why);
    }
    // Raw before the first byte: the default line discipline echoes and mangles binary frames.
    termios t {};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    m_master = master;
    m_slave = slave;
    m_path = QString::fromLocal8Bit(name);
}

void PtyPort::watch(QObject *context)
{
    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, context);
    QObject::connect(m_readNotifier, &QSocketNotifier::activated, context, [this] { onReadable(); });
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, context);
    m_writeNotifier->setEnabled(false);
    QObject::connect(m_writeNotifier, &QSocketNotifier::activated, context, [this] {
        std::lock_guard<std::recursive_mutex> l(m_lock);
        flush();
    });
}

void PtyPort::close()
{
    // Later, not now: a reset closes the port from inside the read notifier's own signal.
    for (QSocketNotifier *n : { m_readNotifier, m_writeNotifier }) {
        if (n) {
            n->setEnabled(false);
            n->deleteLater();
        }
    }
    m_readNotifier = m_writeNotifier = nullptr;
    if (m_master >= 0)
        ::close(m_master);
    if (m_slave >= 0)
        ::close(m_slave);
    m_master = m_slave = -1;
    m_out.clear();
    m_reader.reset();
}

void PtyPort::write(const QByteArray &bytes)
{
    if (m_master < 0)
        return;
    m_out.append(bytes);
    m_queued += static_cast<std::uint64_t>(bytes.size());
    flush();
}

void PtyPort::flush()
{
    while (!m_out.isEmpty() && m_master >= 0) {
        const ssize_t n = ::write(m_master, m_out.constData(), static_cast<size_t>(m_out.size()));
        if (n > 0) {
            m_out.remove(0, static_cast<int>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // EAGAIN: the write notifier resumes when the host has read
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(!m_out.isEmpty());
}

void PtyPort::onReadable()
{
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    char buf[4096];
    for (;;) {
        if (m_master < 0)
            return;
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n > 0) {
            for (const wire::Message &m : m_reader.feed(QByteArray(buf, static_cast<int>(n)))) {
                m_onCommand(m);
                if (m_master < 0)
                    return; // a reset took the port away; the rest of the stream is lost
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

} // namespace ble::emu::dongle
