#include "ble/bled112/transport_bled112.h"

#include "ble/errors.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QSemaphore>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>

#include <chrono>
#include <memory>
#include <set>

namespace ble::bled112 {

using namespace bgapi;

namespace {

// The event flag has to be tested too, because a command response can carry the same class and id
// numbers as an event.
bool isEventOf(const Packet &p, std::uint8_t cls, std::uint8_t id)
{
    return p.event && p.cls == cls && p.id == id;
}

/// The connection byte that leads most connection and attclient events.
std::optional<std::uint8_t> leadingConnection(const Packet &p)
{
    // An empty payload gives nullopt, which compares unequal to every handle, so callers can write
    // leadingConnection(p) == handle without a length check.
    if (p.payload.isEmpty())
        return std::nullopt;
    return static_cast<std::uint8_t>(p.payload.at(0));
}

// Upper limit for m_events. When it is reached, dispatch() drops the oldest event to make room for
// the newest.
constexpr std::size_t MAX_QUEUED_EVENTS = 1000;
constexpr int MAX_CONNECTION_SLOTS = 8;
// Both scan values count units of 0.625 ms: 0x4B is 75, so 75 * 0.625 = 46.875 ms, and 0x32 is 50,
// so 31.25 ms. The window must not exceed the interval; here the radio listens for two thirds of
// the time.
constexpr std::uint16_t SCAN_INTERVAL = 0x4B; // 46.875 ms
constexpr std::uint16_t SCAN_WINDOW = 0x32; // 31.25 ms
// The 16-bit value 0x0001 with its low byte first, as attribute values travel on the air. Written
// to the client configuration descriptor, it turns notifications on.
const QByteArray CCCD_NOTIFY = QByteArray::fromHex("0100");

/// The transports whose port is open, for releaseAllPorts().
std::mutex &openPortsMutex()
{
    static std::mutex m;
    return m;
}

std::set<Bled112Transport *> &openPorts()
{
    static std::set<Bled112Transport *> ports;
    return ports;
}

} // namespace

// Both USB ids must be present and match. The result holds full device paths in the order Qt lists
// the ports, and openPort() tries them in that order.
QStringList findDonglePorts()
{
    QStringList out;
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : ports) {
        if (info.hasVendorIdentifier() && info.vendorIdentifier() == USB_VENDOR_ID
            && info.hasProductIdentifier() && info.productIdentifier() == USB_PRODUCT_ID)
            out << info.systemLocation();
    }
    return out;
}

/// Lives on the reader thread and owns the serial port there.
class Bled112Transport::Io : public QObject {
public:
    // Constructed on the caller's thread and then moved to the reader thread, so nothing tied to a
    // thread is created here; the port itself is made in open().
    Io(Bled112Transport *owner, int partialFrameMs)
        : m_owner(owner)
        , m_partialFrameMs(partialFrameMs)
    {
    }

    // Must run on the reader thread, since the port belongs to the thread that creates it. On
    // failure the new port is deleted, m_port is left as it was and *error holds the reason.
    bool open(const QString &path, QString *error)
    {
        auto *port = new QSerialPort(this);
        port->setPortName(path);
        port->setBaudRate(BAUD_RATE);
        port->setDataBits(QSerialPort::Data8);
        port->setParity(QSerialPort::NoParity);
        port->setStopBits(QSerialPort::OneStop);
        port->setFlowControl(QSerialPort::NoFlowControl);
        // DTR and RTS are left alone: the dongle ignores them and pseudo-terminals refuse them.
        if (!port->open(QIODevice::ReadWrite)) {
            *error = port->errorString();
            delete port;
            return false;
        }
        // Input that was already buffered belongs to an earlier session and would be parsed as the
        // start of a frame, so it is dropped before the signals are connected.
        port->clear(QSerialPort::Input);
        m_port = port;
        m_reader.reset();
        QObject::connect(port, &QSerialPort::readyRead, this, [this] { onReadyRead(); });
        QObject::connect(
            port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) { onError(e); });
        return true;
    }

    // Does nothing when the port is gone or closed; markDead() has then usually recorded the
    // reason already. A short write counts as a dead dongle, because half a command on the wire
    // would spoil the framing of whatever follows.
    void write(const QByteArray &bytes)
    {
        if (!m_port || !m_port->isOpen())
            return;
        if (m_port->write(bytes) != bytes.size())
            m_owner->markDead(QStringLiteral("BLED112 dongle write failed: %1").arg(m_port->errorString()));
    }

    void close()
    {
        if (m_port) {
            closeQuietly();
            delete m_port;
            m_port = nullptr;
        }
    }

    // Drops a half-received frame. It touches m_reader without a lock, so other threads must queue
    // it onto the reader thread.
    void resetReader() { m_reader.reset(); }

private:
    // Turns one chunk of bytes into zero or more packets and dispatches them in order on this
    // thread. A frame split over two chunks stays in m_reader until the rest arrives.
    void onReadyRead()
    {
        if (!m_port)
            return;
        const QByteArray data = m_port->readAll();
        if (data.isEmpty())
            return;
        // No framing sync on the wire: a half frame after a pause is noise, not a prefix.
        if (m_reader.hasPartial() && m_lastBytes.isValid() && m_lastBytes.elapsed() > m_partialFrameMs)
            m_reader.reset();
        // Restarted on each chunk, so the limit applies to the silence between chunks and not to
        // the total time a frame takes. With a limit of 100 ms, three pieces arriving 60 ms apart
        // still form one frame.
        m_lastBytes.start();
        const QList<Packet> packets = m_reader.feed(data);
        for (const Packet &p : packets)
            m_owner->dispatch(p);
        m_owner->addReceived(static_cast<std::uint64_t>(data.size()));
    }

    // Errors that say nothing about the health of the port are ignored. The rest mark the
    // transport dead, which wakes a caller waiting in command() or waitEvent() at once instead of
    // leaving it to time out.
    void onError(QSerialPort::SerialPortError e)
    {
        switch (e) {
        case QSerialPort::NoError:
        case QSerialPort::UnsupportedOperationError: // modem lines on a pseudo-terminal
        case QSerialPort::TimeoutError:
            return;
        default:
            break;
        }
        const QString text = m_port ? m_port->errorString() : QString();
        m_owner->markDead(QStringLiteral("BLED112 dongle lost (%1)").arg(text));
        // Closed but not deleted, because the port is the sender of the signal being handled.
        // close() deletes it later.
        closeQuietly();
    }

    /// Closing a dead port reports errors of its own; nobody is listening for those any more.
    void closeQuietly()
    {
        if (!m_port)
            return;
        // Must come before close(), otherwise an error raised while closing would re-enter
        // onError().
        QObject::disconnect(m_port, nullptr, this, nullptr);
        m_port->close();
    }

    // Not owned. The owner outlives this object, since closePort() stops the thread and deletes
    // it.
    Bled112Transport *m_owner;
    int m_partialFrameMs;
    QSerialPort *m_port = nullptr;
    PacketReader m_reader;
    QElapsedTimer m_lastBytes;
};

Bled112Transport::Bled112Transport()
    : Bled112Transport(QString())
{
}

Bled112Transport::Bled112Transport(QString portPath, Timeouts timeouts, Pacer *pacer)
    : m_portPath(std::move(portPath))
    , m_timeouts(timeouts)
    , m_pacer(pacer)
{
}

// An exception leaving a destructor would end the program, so an error from stop() is only logged.
Bled112Transport::~Bled112Transport()
{
    try {
        stop();
    } catch (const std::exception &e) {
        qWarning("BLED112 transport: %s", e.what());
    }
}

// Throws TransportError, the type that softReset(), connect() and connectOnce() catch in order to
// recover.
void Bled112Transport::fail(const QString &message) const
{
    throw TransportError(message.toStdString());
}

// The blocking calls wait for packets that the reader thread delivers. Made on that thread, for
// instance from a scan or notification callback, they would wait for themselves, so such a call
// fails at once. Before the thread exists the check passes.
void Bled112Transport::checkCaller() const
{
    if (m_thread && QThread::currentThread() == m_thread)
        fail(QStringLiteral("BLED112 transport called from its own reader thread"));
}

void Bled112Transport::throwIfDead() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dead)
        fail(*m_dead);
}

bool Bled112Transport::isStarted() const
{
    return m_started;
}

QString Bled112Transport::portPath() const
{
    return m_openedPath;
}

// Calling it again while started changes nothing. m_started is set last, so a failed reset leaves
// the transport not started; the commands sent by softReset() need only the running reader thread.
void Bled112Transport::start()
{
    checkCaller();
    if (m_started)
        return;
    openPort();
    softReset();
    m_started = true;
}

void Bled112Transport::openPort()
{
    QStringList candidates;
    if (!m_portPath.isEmpty()) {
        candidates << m_portPath;
    } else {
        candidates = findDonglePorts();
        if (candidates.isEmpty())
            fail(QStringLiteral("No BLED112 dongle found (USB %1:%2)")
                     .arg(USB_VENDOR_ID, 4, 16, QLatin1Char('0'))
                     .arg(USB_PRODUCT_ID, 4, 16, QLatin1Char('0')));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dead.reset();
        m_events.clear();
        m_connection.reset();
        m_linkLost.reset();
    }
    if (!m_thread) {
        m_thread = new QThread;
        m_thread->setObjectName(QStringLiteral("bled112-reader"));
        m_io = new Io(this, m_timeouts.partialFrameMs);
        m_io->moveToThread(m_thread);
        m_thread->start();
    }
    QStringList errors;
    // QSerialPort locks the device, so a dongle held by another program refuses: try the next.
    for (const QString &path : candidates) {
        bool ok = false;
        QString error;
        QMetaObject::invokeMethod(
            m_io, [&] { ok = m_io->open(path, &error); }, Qt::BlockingQueuedConnection);
        if (ok) {
            m_openedPath = path;
            std::lock_guard<std::mutex> lock(openPortsMutex());
            openPorts().insert(this);
            return;
        }
        errors << QStringLiteral("%1: %2").arg(path, error);
    }
    fail(QStringLiteral("BLED112 dongle cannot be opened (%1)").arg(errors.join(QStringLiteral("; "))));
}

void Bled112Transport::closePort()
{
    if (!m_thread)
        return;
    {
        // While a release holds this lock, the reader thread it waits for is still there.
        std::lock_guard<std::mutex> lock(openPortsMutex());
        openPorts().erase(this);
    }
    QMetaObject::invokeMethod(
        m_io, [this] { m_io->close(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_io;
    m_io = nullptr;
    delete m_thread;
    m_thread = nullptr;
}

void Bled112Transport::releaseAllPorts(int boundMs)
{
    std::lock_guard<std::mutex> lock(openPortsMutex());
    for (Bled112Transport *t : openPorts()) {
        // On the reader thread, which owns the port; the worker thread may be stuck elsewhere.
        auto done = std::make_shared<QSemaphore>();
        Io *io = t->m_io;
        QMetaObject::invokeMethod(
            io,
            [io, done] {
                io->close();
                done->release();
            },
            Qt::QueuedConnection);
        done->tryAcquire(1, boundMs);
    }
    openPorts().clear();
}

// Brings the dongle to a known idle state: ends running procedures, realigns the byte stream,
// checks that it answers, closes old connections and sets the mode and scan parameters. Only the
// first command may go unanswered.
void Bled112Transport::softReset()
{
    // Whatever an earlier run left going (a scan, a connect attempt) ends here; 0x0181 only
    // means nothing was running, and a missing answer is the resync this step is for.
    try {
        commandResult(endProcedureCommand(), "end_procedure");
    } catch (const TransportError &) {
        throwIfDead();
    }
    (m_pacer ? *m_pacer : defaultPacer()).sleepMs(m_timeouts.resyncPauseMs);
    // Queued ahead of the hello command on the same event loop, so the reader is empty before the
    // hello bytes are written and its answer starts a fresh frame.
    QMetaObject::invokeMethod(
        m_io, [this] { m_io->resetReader(); }, Qt::QueuedConnection);
    try {
        command(helloCommand(), "hello");
    } catch (const TransportError &e) {
        fail(QStringLiteral("BLED112 dongle at %1 does not answer: %2")
                 .arg(m_openedPath, QString::fromStdString(e.what())));
    }

    clearEvents();
    const Packet conns = command(getConnectionsCommand(), "get_connections");
    // The first payload byte is the number of connection slots and an empty payload counts as
    // none. A reply of 3 tries handles 0 to 2; a reply of 200 is capped at 8, so handles 0 to 7.
    int slots = conns.payload.isEmpty() ? 0 : static_cast<std::uint8_t>(conns.payload.at(0));
    slots = std::min(slots, MAX_CONNECTION_SLOTS);
    // A connection left from an earlier run keeps the device from advertising: close them all.
    for (int h = 0; h < slots; ++h) {
        const auto handle = static_cast<std::uint8_t>(h);
        clearEvents();
        const std::uint16_t r = commandResult(disconnectCommand(handle), "connection_disconnect");
        // Any other result is taken to mean that there was nothing to close on this handle, and
        // then no disconnected event is waited for.
        if (r == RESULT_OK) {
            waitEvent(
                [handle](const Packet &p) {
                    return isEventOf(p, CLASS_CONNECTION, CONNECTION_EVT_DISCONNECTED)
                        && leadingConnection(p) == handle;
                },
                m_timeouts.disconnectMs, "disconnected", std::nullopt);
        }
    }
    commandResult(setModeCommand(0, 0), "set_mode");
    const std::uint16_t r
        = commandResult(setScanParametersCommand(SCAN_INTERVAL, SCAN_WINDOW, true), "set_scan_parameters");
    if (r != RESULT_OK)
        fail(QStringLiteral("BLED112 dongle refused the scan parameters: %1").arg(resultText(r)));
}

// Tests m_thread and not m_started, so that a start which failed halfway is cleaned up too. An
// error from ending the procedure or disconnecting is kept until the port is closed and the state
// cleared, and is thrown only then.
void Bled112Transport::stop()
{
    if (!m_thread)
        return;
    checkCaller();
    std::optional<QString> error;
    bool dead;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dead = m_dead.has_value();
    }
    // A dead dongle answers nothing, so the polite shutdown is skipped.
    if (m_started && !dead) {
        try {
            commandResult(endProcedureCommand(), "end_procedure");
            disconnect();
        } catch (const Error &e) {
            error = QString::fromStdString(e.what());
        }
    }
    closePort();
    m_started = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connection.reset();
        m_scanning = false;
    }
    if (error)
        fail(*error);
}

// Encodes on the calling thread and queues the write for the reader thread, returning before
// anything is sent. The bytes are captured by value because the packet may be gone by then.
void Bled112Transport::send(const Packet &packet)
{
    const QByteArray bytes = encode(packet);
    Io *io = m_io;
    QMetaObject::invokeMethod(
        io, [io, bytes] { io->write(bytes); }, Qt::QueuedConnection);
}

// Sends one command and waits up to responseMs for the response with the same class and id. There
// is a single pending slot, so commands must be issued one at a time; a second would overwrite the
// first one's entry. Throws on a protocol error, a dead dongle or no answer.
Packet Bled112Transport::command(const Packet &packet, const char *what)
{
    checkCaller();
    if (!m_thread)
        fail(QStringLiteral("BLED112 dongle not started"));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_dead)
            fail(*m_dead);
        // Set before sending, because the response can arrive before this thread starts to wait.
        // Clearing the old response and error keeps leftovers from satisfying this command.
        m_pending = std::make_pair(packet.cls, packet.id);
        m_response.reset();
        m_pendingError.reset();
    }
    send(packet);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait_for(lock, std::chrono::milliseconds(m_timeouts.responseMs),
        [this] { return m_response || m_pendingError || m_dead; });
    // From here on a late response finds no pending entry and dispatch() drops it.
    m_pending.reset();
    // A response wins over an error or a death recorded at the same time, since the dongle did
    // answer.
    if (m_response) {
        Packet p = *m_response;
        m_response.reset();
        return p;
    }
    if (m_pendingError)
        fail(QStringLiteral("BLED112 dongle rejected %1: %2").arg(QLatin1String(what), *m_pendingError));
    if (m_dead)
        fail(*m_dead);
    lock.unlock();
    // After a lost answer the stream may sit in the middle of a frame.
    QMetaObject::invokeMethod(
        m_io, [this] { m_io->resetReader(); }, Qt::QueuedConnection);
    fail(QStringLiteral("BLED112 dongle did not answer %1 within %2 ms")
             .arg(QLatin1String(what))
             .arg(m_timeouts.responseMs));
}

// Returns the result code without judging it, so each caller decides which codes count as failure.
// It throws only if command() does or if the response is too short to hold a code.
std::uint16_t Bled112Transport::commandResult(const Packet &packet, const char *what)
{
    const Packet p = command(packet, what);
    const auto r = responseResult(p);
    if (!r)
        fail(QStringLiteral("BLED112 dongle sent a short response to %1").arg(QLatin1String(what)));
    return *r;
}

// Used before a command whose outcome arrives as an event, so that the following waitEvent()
// cannot pick up an older one. It leaves m_linkLost alone, so a recorded link loss survives.
void Bled112Transport::clearEvents()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

// Removes and returns the oldest queued event that match accepts; others stay queued. With
// linkHandle set, a disconnect of that link ends the wait with an error. match runs with m_mutex
// held, so it must not take that lock.
Packet Bled112Transport::waitEvent(const std::function<bool(const Packet &)> &match, int timeoutMs,
    const char *what, std::optional<std::uint8_t> linkHandle)
{
    // A fixed deadline, so unrelated events that wake the loop do not extend it: with 500 ms
    // allowed, an event at 400 ms leaves 100 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        for (auto it = m_events.begin(); it != m_events.end(); ++it) {
            // Tested before the disconnect check, so a result that arrived ahead of a disconnect
            // is still delivered, and a caller waiting for the disconnect itself receives it.
            if (match(*it)) {
                Packet p = *it;
                m_events.erase(it);
                return p;
            }
            if (linkHandle && isEventOf(*it, CLASS_CONNECTION, CONNECTION_EVT_DISCONNECTED)
                && leadingConnection(*it) == *linkHandle) {
                const auto d = parseDisconnected(it->payload);
                m_events.erase(it);
                fail(QStringLiteral("Connection lost while waiting for %1: %2")
                         .arg(QLatin1String(what), resultText(d ? d->reason : 0)));
            }
        }
        if (m_dead)
            fail(*m_dead);
        if (m_cond.wait_until(lock, deadline) == std::cv_status::timeout) {
            // An event may have been queued just as the time ran out. One last look finds it, and
            // the next pass of the loop takes it out.
            bool found = false;
            for (const Packet &p : m_events)
                found = found || match(p);
            if (!found && !m_dead)
                fail(QStringLiteral("BLED112 dongle reported no %1 within %2 ms")
                         .arg(QLatin1String(what))
                         .arg(timeoutMs));
        }
    }
}

// Runs on the reader thread for every parsed packet. Scan reports and attribute values are handled
// here and not queued, so heavy traffic of these kinds cannot push connection events out of
// m_events.
void Bled112Transport::dispatch(const Packet &packet)
{
    if (!packet.event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pending && m_pending->first == packet.cls && m_pending->second == packet.id && !m_response) {
            m_response = packet;
            m_cond.notify_all();
        }
        return; // a late answer to a command that timed out
    }

    if (isEventOf(packet, CLASS_SYSTEM, SYSTEM_EVT_PROTOCOL_ERROR)) {
        PayloadReader r(packet.payload);
        const std::uint16_t reason = r.u16();
        std::lock_guard<std::mutex> lock(m_mutex);
        // The protocol error does not name the command it refers to, so it is charged to the one
        // that is pending.
        if (m_pending && !m_response) {
            m_pendingError = QStringLiteral("protocol error %1").arg(resultText(reason));
            m_cond.notify_all();
        }
        return;
    }

    if (isEventOf(packet, CLASS_GAP, GAP_EVT_SCAN_RESPONSE)) {
        const auto s = parseScanResponse(packet.payload);
        if (!s)
            return;
        const QString address = addressText(s->sender);
        DeviceTable snapshot;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Reports that arrive outside a scan are dropped, so they do not alter the table.
            if (!m_scanning)
                return;
            DiscoveredDevice &d = m_table[address];
            d.address = address;
            d.rssi = s->rssi;
            d.addressType = s->addressType;
            // A device may send its name in only some of its packets. One without a name updates
            // the signal strength and keeps the name learned earlier.
            if (const auto name = advertisedName(s->data))
                d.name = *name;
            // Copied so that the callback can run without m_mutex, which would otherwise block the
            // callers' thread for as long as the callback takes.
            snapshot = m_table;
        }
        // Held during the call, so once the scan has cleared m_onAdvertisement under this lock, no
        // callback is still running. Exceptions stop here because they must not travel through
        // Qt's event loop.
        std::lock_guard<std::mutex> cb(m_callbackMutex);
        if (m_onAdvertisement) {
            try {
                m_onAdvertisement(snapshot, address, s->packetType);
            } catch (const std::exception &e) {
                qWarning("BLED112 scan callback: %s", e.what());
            }
        }
        return;
    }

    if (isEventOf(packet, CLASS_ATTCLIENT, ATTCLIENT_EVT_ATTRIBUTE_VALUE)) {
        const auto v = parseAttributeValue(packet.payload);
        if (!v)
            return;
        bool ours = false;
        {
            // Only values pushed by the device on the response characteristic of the current
            // connection count. Answers to reads are excluded by their type.
            std::lock_guard<std::mutex> lock(m_mutex);
            ours = m_connection && m_connection->handle == v->connection
                && m_connection->notifyHandle == v->handle && v->type != ATTRIBUTE_VALUE_READ;
        }
        if (ours) {
            const Bytes value(v->value.begin(), v->value.end());
            std::lock_guard<std::mutex> cb(m_callbackMutex);
            if (m_onNotification) {
                try {
                    m_onNotification(value);
                } catch (const std::exception &e) {
                    qWarning("BLED112 notification callback: %s", e.what());
                }
            }
        }
        return;
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    // Link state is recorded here as well as queued, because the event may be cleared or go unread
    // while m_linkLost stays for requireConnection() to report.
    if (m_connection && leadingConnection(packet) == m_connection->handle) {
        if (isEventOf(packet, CLASS_CONNECTION, CONNECTION_EVT_DISCONNECTED)) {
            const auto d = parseDisconnected(packet.payload);
            // An unreadable payload gives reason 0. The optional still holds a value, so the link
            // counts as lost.
            m_linkLost = d ? d->reason : std::uint16_t(0);
        } else if (isEventOf(packet, CLASS_ATTCLIENT, ATTCLIENT_EVT_PROCEDURE_COMPLETED)) {
            m_connection->procedureOutstanding = false;
            // Nobody waits for the write that turns notifications on; its outcome is kept for
            // the next procedure to look at.
            const auto c = parseProcedureCompleted(packet.payload);
            if (c && c->handle == m_connection->cccdHandle && c->result != RESULT_OK
                && m_connection->subscribed) {
                // Cleared so that a later subscribe() writes the descriptor again instead of
                // returning early.
                m_connection->subscribed = false;
                m_connection->notificationsRefused = c->result;
            }
        }
    }
    if (m_events.size() >= MAX_QUEUED_EVENTS)
        m_events.pop_front();
    m_events.push_back(packet);
    m_cond.notify_all();
}

// Only the first reason is kept, as later errors tend to be consequences of it. openPort() clears
// it.
void Bled112Transport::markDead(const QString &reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_dead)
        m_dead = reason;
    m_cond.notify_all();
}

DeviceTable Bled112Transport::scanDevices(
    int durationMs, const AdvertisementCallback &onAdvertisement, const std::function<bool()> &stop)
{
    checkCaller();
    if (!m_started)
        fail(QStringLiteral("BLED112 dongle not started"));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_table.clear();
        m_scanning = true;
    }
    {
        std::lock_guard<std::mutex> cb(m_callbackMutex);
        m_onAdvertisement = onAdvertisement;
    }
    struct EndScan {
        Bled112Transport *t;
        ~EndScan()
        {
            {
                std::lock_guard<std::mutex> lock(t->m_mutex);
                t->m_scanning = false;
            }
            std::lock_guard<std::mutex> cb(t->m_callbackMutex);
            t->m_onAdvertisement = nullptr;
        }
    } endScan { this };

    const std::uint16_t r = commandResult(discoverCommand(DISCOVER_OBSERVATION), "gap_discover");
    if (r != RESULT_OK)
        fail(QStringLiteral("BLED112 dongle refused to scan: %1").arg(resultText(r)));
    {
        const auto end
            = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, durationMs));
        std::unique_lock<std::mutex> lock(m_mutex);
        // In short slices, so a stop is seen soon; nothing signals it.
        while (!m_dead && std::chrono::steady_clock::now() < end) {
            m_cond.wait_until(lock,
                std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
                [this] { return m_dead.has_value(); });
            if (stop && !m_dead) {
                lock.unlock();
                const bool stopped = stop();
                lock.lock();
                if (stopped)
                    break;
            }
        }
        if (m_dead)
            fail(*m_dead);
    }
    commandResult(endProcedureCommand(), "end_procedure");
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_table;
}

// A duration of 0 or less selects DEFAULT_SCAN_MS, whereas scanDevices() would treat it as no
// waiting. Capturing onReport by reference works because scanDevices() removes the callback before
// it returns.
void Bled112Transport::scan(int durationMs, const ScanCallback &onReport)
{
    scanDevices(durationMs > 0 ? durationMs : DEFAULT_SCAN_MS,
        [&onReport](const DeviceTable &devices, const QString &address, int) {
            const auto it = devices.find(address);
            if (it != devices.end() && onReport)
                onReport(ScanReport { it->second.name, it->second.address, it->second.rssi });
        });
}

// Connects and finds the needed handles as one step: on failure no half-prepared connection is
// kept. An existing connection is closed first.
void Bled112Transport::connect(const QString &address, const ConnectionParams &params)
{
    checkCaller();
    if (!m_started)
        fail(QStringLiteral("BLED112 dongle not started"));
    const auto addr = parseAddress(address);
    if (!addr)
        fail(QStringLiteral("Invalid device address \"%1\"").arg(address));
    if (m_connection)
        disconnect();

    // Counts tries, not retries: with connectAttempts at 3, two early failures are repeated and
    // the third is thrown.
    for (int attempt = 1;; ++attempt) {
        try {
            connectOnce(*addr, address, params);
            discoverHandles();
            return;
        } catch (const TransportError &) {
            bool early, linkUp;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // An empty m_linkLost compares unequal to the code, so time-outs and refusals are
                // not repeated. The reason may come from connectOnce() or from a drop during
                // discovery.
                early = !m_dead && m_linkLost == HCI_CONNECTION_FAILED_TO_BE_ESTABLISHED;
                linkUp = m_connection && !m_linkLost && !m_dead;
                if (!linkUp) {
                    m_connection.reset();
                    m_linkLost.reset();
                }
            }
            // The peripheral missed the connect request: the usual cure is another try.
            if (early && attempt < m_timeouts.connectAttempts)
                continue;
            // The link works but discovery failed, for example because characteristics are
            // missing, so it is closed. An error from closing is only logged, so that the original
            // one reaches the caller.
            if (linkUp) {
                try {
                    disconnect();
                } catch (const Error &e) {
                    qWarning("BLED112 disconnect after failed discovery: %s", e.what());
                }
            }
            throw;
        }
    }
}

// Starts one attempt and waits for its end: connected, disconnected or timed out. m_connection is
// set only on success; a failed attempt leaves its reason in m_linkLost for connect() to judge.
void Bled112Transport::connectOnce(const BdAddr &addr, const QString &address, const ConnectionParams &params)
{
    clearEvents();
    const std::uint8_t type = params.addressType == AddressType::Random ? ADDRESS_RANDOM : ADDRESS_PUBLIC;
    const Packet p = command(connectDirectCommand(addr, type, static_cast<std::uint16_t>(params.intervalMin),
                                 static_cast<std::uint16_t>(params.intervalMax),
                                 static_cast<std::uint16_t>(params.supervisionTimeout),
                                 static_cast<std::uint16_t>(params.latency)),
        "gap_connect_direct");
    PayloadReader r(p.payload);
    const std::uint16_t result = r.u16();
    const std::uint8_t handle = r.u8();
    if (!r.ok())
        fail(QStringLiteral("BLED112 dongle sent a short response to gap_connect_direct"));
    if (result != RESULT_OK)
        fail(QStringLiteral("Connect to %1 refused: %2").arg(address, resultText(result)));

    Packet ev;
    try {
        ev = waitEvent(
            [handle](const Packet &e) {
                if (leadingConnection(e) != handle)
                    return false;
                if (isEventOf(e, CLASS_CONNECTION, CONNECTION_EVT_DISCONNECTED))
                    return true;
                if (!isEventOf(e, CLASS_CONNECTION, CONNECTION_EVT_STATUS))
                    return false;
                const auto s = parseConnectionStatus(e.payload);
                // A status event without the connected flag does not end the wait.
                return s && (s->flags & CONNECTION_FLAG_CONNECTED);
            },
            m_timeouts.connectMs, "connection", std::nullopt);
    } catch (const TransportError &) {
        throwIfDead();
        // connect_direct has no time-out of its own; without this the attempt runs for ever.
        try {
            commandResult(endProcedureCommand(), "end_procedure");
        } catch (const TransportError &e) {
            qWarning("BLED112 end_procedure after connect time-out: %s", e.what());
        }
        fail(QStringLiteral("No connection to %1 within %2 ms").arg(address).arg(m_timeouts.connectMs));
    }
    if (isEventOf(ev, CLASS_CONNECTION, CONNECTION_EVT_DISCONNECTED)) {
        const auto d = parseDisconnected(ev.payload);
        const std::uint16_t reason = d ? d->reason : 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_linkLost = reason;
        }
        fail(QStringLiteral("Connection to %1 failed: %2").arg(address, resultText(reason)));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    Connection c;
    c.handle = handle;
    c.address = address;
    m_connection = c;
    m_linkLost.reset();
    // The link may have dropped again right after it came up (an early disconnect).
    for (const Packet &e : m_events) {
        if (isEventOf(e, CLASS_CONNECTION, CONNECTION_EVT_DISCONNECTED) && leadingConnection(e) == handle) {
            const auto d = parseDisconnected(e.payload);
            m_linkLost = d ? d->reason : std::uint16_t(0);
        }
    }
}

// Lists every attribute of the device and picks three handles: the command value, the response
// value and the descriptor that switches notifications for the latter. Needs the m_connection set
// by connectOnce().
void Bled112Transport::discoverHandles()
{
    std::uint8_t handle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handle = m_connection->handle;
    }
    requireConnection("service discovery");
    clearEvents();
    const std::uint16_t r = commandResult(findInformationCommand(handle, 0x0001, 0xFFFF), "find_information");
    if (r != RESULT_OK)
        fail(QStringLiteral("Service discovery refused: %1").arg(resultText(r)));

    const QByteArray commandUuid = uuidWire(QLatin1String(COMMAND_CHARACTERISTIC));
    const QByteArray notifyUuid = uuidWire(QLatin1String(RESPONSE_CHARACTERISTIC));
    const QByteArray primary = uuid16Wire(UUID_PRIMARY_SERVICE);
    const QByteArray declaration = uuid16Wire(UUID_CHARACTERISTIC);
    const QByteArray cccd = uuid16Wire(UUID_CLIENT_CHARACTERISTIC_CONFIG);
    std::uint16_t commandHandle = 0, notifyHandle = 0, cccdHandle = 0;
    // True while the listing is inside the response characteristic. If a declaration is at 10, the
    // response value at 11 and a descriptor at 12, then 12 is taken; the next declaration at 13
    // clears the flag, so a descriptor at 15 is ignored.
    bool inNotify = false;
    // Each wait gets a fresh procedureMs, so the limit is on the pause between results, not on the
    // whole listing.
    for (;;) {
        const Packet e = waitEvent(
            [handle](const Packet &p) {
                return leadingConnection(p) == handle
                    && (isEventOf(p, CLASS_ATTCLIENT, ATTCLIENT_EVT_FIND_INFORMATION_FOUND)
                        || isEventOf(p, CLASS_ATTCLIENT, ATTCLIENT_EVT_PROCEDURE_COMPLETED));
            },
            m_timeouts.procedureMs, "find_information results", handle);
        if (e.id == ATTCLIENT_EVT_PROCEDURE_COMPLETED) {
            const auto c = parseProcedureCompleted(e.payload);
            // Attribute not found is the normal end of a listing: there is nothing beyond the last
            // handle.
            if (c && c->result != RESULT_OK && c->result != ATT_ATTRIBUTE_NOT_FOUND)
                fail(QStringLiteral("Service discovery failed: %1").arg(resultText(c->result)));
            break;
        }
        const auto f = parseInformationFound(e.payload);
        if (!f)
            continue;
        if (f->uuid == primary || f->uuid == declaration) {
            inNotify = false;
        } else if (f->uuid == commandUuid) {
            commandHandle = f->handle;
        } else if (f->uuid == notifyUuid) {
            notifyHandle = f->handle;
            inNotify = true;
        } else if (f->uuid == cccd && inNotify && !cccdHandle) {
            cccdHandle = f->handle;
        }
    }
    // Handle 0 is not valid in the attribute protocol, so it can stand for not found.
    if (!commandHandle || !notifyHandle || !cccdHandle)
        fail(QStringLiteral("Device has no OTA command and response characteristics"));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connection->commandHandle = commandHandle;
    m_connection->notifyHandle = notifyHandle;
    m_connection->cccdHandle = cccdHandle;
}

// Reports the most basic cause first: dead dongle, then no connection, then a lost link with its
// reason. The answer holds only for the moment of the call, as the link can drop right after.
void Bled112Transport::requireConnection(const char *what) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_dead)
        fail(*m_dead);
    if (!m_connection)
        fail(QStringLiteral("Not connected (%1)").arg(QLatin1String(what)));
    if (m_linkLost)
        fail(QStringLiteral("Connection to %1 lost: %2").arg(m_connection->address, resultText(*m_linkLost)));
}

// The device handles one acknowledged procedure at a time, so subscribe() and write() wait here
// for the previous one. A lost link ends the wait without an error of its own.
void Bled112Transport::awaitOutstandingProcedure()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool done = m_cond.wait_for(lock, std::chrono::milliseconds(m_timeouts.procedureMs),
        [this] { return !m_connection || !m_connection->procedureOutstanding || m_dead || m_linkLost; });
    if (m_dead)
        fail(*m_dead);
    if (!done)
        fail(QStringLiteral("BLED112 dongle did not complete the previous write within %1 ms")
                 .arg(m_timeouts.procedureMs));
    // This is where a refused subscription surfaces. The code is cleared once reported, so the
    // following procedure is not failed for it again.
    if (m_connection && m_connection->notificationsRefused) {
        const std::uint16_t result = *m_connection->notificationsRefused;
        m_connection->notificationsRefused.reset();
        fail(QStringLiteral("Notifications refused by the device: %1").arg(resultText(result)));
    }
}

// Stores the callback and writes the descriptor that turns notifications on. If already
// subscribed, only the callback is replaced. It returns once the dongle accepts the write, before
// the device has confirmed it.
void Bled112Transport::subscribe(const NotificationCallback &onNotification)
{
    checkCaller();
    requireConnection("subscribe");
    {
        // Installed before the write, so the first notification finds it.
        std::lock_guard<std::mutex> cb(m_callbackMutex);
        m_onNotification = onNotification;
    }
    std::uint8_t handle;
    std::uint16_t cccd;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connection->subscribed)
            return;
        handle = m_connection->handle;
        cccd = m_connection->cccdHandle;
    }
    awaitOutstandingProcedure();
    // Set before the command is sent. If it were set afterwards, a quick completion could clear it
    // first, and the next procedure would wait for a completion that had already come.
    setProcedureOutstanding(true);
    {
        // Marked first: the completion may arrive before the response has been handed over.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connection) {
            m_connection->subscribed = true;
            m_connection->notificationsRefused.reset();
        }
    }
    const std::uint16_t r
        = commandResult(attributeWriteCommand(handle, cccd, CCCD_NOTIFY), "attribute_write");
    if (r != RESULT_OK) {
        setProcedureOutstanding(false);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connection)
            m_connection->subscribed = false;
        fail(QStringLiteral("Subscribe refused: %1").arg(resultText(r)));
    }
    // Not waiting for the write's completion: the next procedure waits for it, and a device
    // that refused it fails that procedure.
}

void Bled112Transport::setProcedureOutstanding(bool outstanding)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connection)
        m_connection->procedureOutstanding = outstanding;
}

// Sends data to the command characteristic. The acknowledged mode waits for the device's
// confirmation; the other returns as soon as the dongle has accepted the bytes, retrying while its
// buffers are full.
void Bled112Transport::write(const Bytes &data, WriteMode mode)
{
    checkCaller();
    requireConnection("write");
    if (data.size() > static_cast<std::size_t>(MAX_ATTRIBUTE_DATA))
        fail(QStringLiteral("Write of %1 bytes is longer than %2").arg(data.size()).arg(MAX_ATTRIBUTE_DATA));
    std::uint8_t handle;
    std::uint16_t att;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handle = m_connection->handle;
        att = m_connection->commandHandle;
    }
    const QByteArray bytes(reinterpret_cast<const char *>(data.data()), static_cast<int>(data.size()));
    awaitOutstandingProcedure();

    // The dongle's own default is the acknowledged write: it tells us the device took it.
    if (mode == WriteMode::WithResponse || mode == WriteMode::Default) {
        // Comes after awaitOutstandingProcedure(), because the completion of an earlier descriptor
        // write may still be queued and would be taken for this write's own.
        clearEvents();
        setProcedureOutstanding(true);
        const std::uint16_t r = commandResult(attributeWriteCommand(handle, att, bytes), "attribute_write");
        if (r != RESULT_OK) {
            setProcedureOutstanding(false);
            fail(QStringLiteral("Write refused by the dongle: %1").arg(resultText(r)));
        }
        // If this times out, the outstanding flag stays set, so the next procedure first waits for
        // the late completion.
        const Packet e = waitEvent(
            [handle](const Packet &p) {
                return isEventOf(p, CLASS_ATTCLIENT, ATTCLIENT_EVT_PROCEDURE_COMPLETED)
                    && leadingConnection(p) == handle;
            },
            m_timeouts.procedureMs, "write completion", handle);
        const auto c = parseProcedureCompleted(e.payload);
        if (!c || c->result != RESULT_OK)
            fail(QStringLiteral("Write refused by the device: %1").arg(resultText(c ? c->result : 0xFFFF)));
        return;
    }

    for (int attempt = 0;; ++attempt) {
        const std::uint16_t r = commandResult(writeCommandCommand(handle, att, bytes), "write_command");
        if (r == RESULT_OK)
            return;
        // Only a full transmit buffer is worth a retry, since it drains by itself as packets go
        // out.
        if (r != ERR_OUT_OF_MEMORY)
            fail(QStringLiteral("Write refused by the dongle: %1").arg(resultText(r)));
        // With writeRetries at 2 there are three tries and two pauses before this fails.
        if (attempt >= m_timeouts.writeRetries)
            fail(QStringLiteral("BLED112 dongle transmit buffers stayed full after %1 retries").arg(attempt));
        // Stops the retries when the link is gone, as the buffers would no longer drain.
        requireConnection("write");
        (m_pacer ? *m_pacer : defaultPacer()).sleepMs(m_timeouts.writeRetryPauseMs);
    }
}

// Returns at once when there is no connection. Otherwise the connection is forgotten whatever
// happens, so even after an error a new connect() starts clean.
void Bled112Transport::disconnect()
{
    checkCaller();
    std::uint8_t handle;
    bool lost;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connection)
            return;
        handle = m_connection->handle;
        lost = m_linkLost.has_value();
    }
    struct Forget {
        Bled112Transport *t;
        ~Forget()
        {
            std::lock_guard<std::mutex> lock(t->m_mutex);
            t->m_connection.reset();
            t->m_linkLost.reset();
        }
    } forget { this };
    clearEvents();
    const std::uint16_t r = commandResult(disconnectCommand(handle), "connection_disconnect");
    // For a link that is already down no further disconnected event is due, so waiting would only
    // run into the time-out.
    if (r == ERR_NOT_CONNECTED || lost)
        return;
    if (r != RESULT_OK)
        fail(QStringLiteral("Disconnect refused: %1").arg(resultText(r)));
    waitEvent(
        [handle](const Packet &p) {
            return isEventOf(p, CLASS_CONNECTION, CONNECTION_EVT_DISCONNECTED)
                && leadingConnection(p) == handle;
        },
        m_timeouts.disconnectMs, "disconnected", std::nullopt);
}

// False as soon as a drop or a dead dongle is recorded, even though m_connection remains set until
// disconnect(), stop() or a new start clears it.
bool Bled112Transport::isConnected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection && !m_linkLost && !m_dead;
}

} // namespace ble::bled112
