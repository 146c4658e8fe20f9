#pragma once

#include "emulator/bled112/dongle_wire.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>

class QObject;
class QSocketNotifier;

namespace ble::emu::dongle {

/**
 * The dongle's end of a pseudo-terminal, whose slave path the host opens as the dongle's serial
 * port. Bytes for the host wait here while the host is not reading; the host's bytes are
 * gathered into commands and handed on one by one. Every call is made under the dongle's lock,
 * which the port's own notifiers take as well.
 */
class PtyPort {
public:
    using CommandHandler = std::function<void(const wire::Message &)>;

    /**
     * @param lock the dongle's lock.
     * @param onCommand called with each command from the host, under @p lock.
     */
    PtyPort(std::recursive_mutex &lock, CommandHandler onCommand);
    /// Closes the pseudo-terminal if it is still open.
    ~PtyPort();

    PtyPort(const PtyPort &) = delete;
    PtyPort &operator=(const PtyPort &) = delete;

    /**
     * Makes a new pseudo-terminal, raw, under a new path.
     * @throws std::runtime_error when none can be made.
     */
    void open();
    /// Starts reading and writing on the thread of @p context (which owns the notifiers).
    void watch(QObject *context);
    /// The port goes away: the host sees it die, and whatever was not yet written is lost.
    void close();
    bool isOpen() const { return m_master >= 0; }

    /// @return the path the host opens, e.g. "/dev/pts/7".
    QString path() const { return m_path; }
    /// Sends @p bytes to the host as they are; with the port closed they are lost.
    void write(const QByteArray &bytes);
    /// Bytes handed to the host so far, over every port this one has been.
    std::uint64_t bytesQueued() const { return m_queued; }

private:
    void flush();
    void onReadable();

    std::recursive_mutex &m_lock;
    CommandHandler m_onCommand;
    QString m_path;
    int m_master = -1;
    int m_slave = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    wire::CommandReader m_reader;
    QByteArray m_out;
    std::uint64_t m_queued = 0;
};

} // namespace ble::emu::dongle
