#include "emulator/bled112/emulated_bled112.h"

#include "ble/transport.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace ble::emu {

using namespace bgapi;

namespace {

constexpr std::uint8_t MAX_CONNECTIONS = 3;
constexpr std::uint8_t LINK_HANDLE = 0; // the emulator serves one link, on slot 0
constexpr int DEVICE_TICK_MS = 10;

// GATT table of the simulated device; handles as a real one lays them out.
constexpr std::uint16_t H_GAP_SERVICE = 0x0001;
constexpr std::uint16_t H_NAME_DECL = 0x0002;
constexpr std::uint16_t H_NAME = 0x0003;
constexpr std::uint16_t H_OTA_SERVICE = 0x000A;
constexpr std::uint16_t H_COMMAND_DECL = 0x000B;
constexpr std::uint16_t H_COMMAND = 0x000C;
constexpr std::uint16_t H_NOTIFY_DECL = 0x000D;
constexpr std::uint16_t H_NOTIFY = 0x000E;
constexpr std::uint16_t H_CCCD = 0x000F;
constexpr std::uint16_t UUID_DEVICE_NAME = 0x2A00;
constexpr std::uint16_t ATT_WRITE_NOT_PERMITTED = 0x0403;
constexpr std::uint16_t ATT_APPLICATION_ERROR = 0x0480;

struct Attribute {
    std::uint16_t handle;
    QByteArray uuid;
};

QList<Attribute> gattTable()
{
    return {
        { H_GAP_SERVICE, uuid16Wire(UUID_PRIMARY_SERVICE) },
        { H_NAME_DECL, uuid16Wire(UUID_CHARACTERISTIC) },
        { H_NAME, uuid16Wire(UUID_DEVICE_NAME) },
        { H_OTA_SERVICE, uuid16Wire(UUID_PRIMARY_SERVICE) },
        { H_COMMAND_DECL, uuid16Wire(UUID_CHARACTERISTIC) },
        { H_COMMAND, uuidWire(QLatin1String(COMMAND_CHARACTERISTIC)) },
        { H_NOTIFY_DECL, uuid16Wire(UUID_CHARACTERISTIC) },
        { H_NOTIFY, uuidWire(QLatin1String(RESPONSE_CHARACTERISTIC)) },
        { H_CCCD, uuid16Wire(UUID_CLIENT_CHARACTERISTIC_CONFIG) },
    };
}

QByteArray adStructure(std::uint8_t type, const QByteArray &value)
{
    QByteArray out;
    putU8(out, static_cast<std::uint8_t>(value.size() + 1));
    putU8(out, type);
    out.append(value);
    return out;
}

QByteArray result16(std::uint16_t r)
{
    QByteArray p;
    putU16(p, r);
    return p;
}

QByteArray connResult(std::uint8_t connection, std::uint16_t r)
{
    QByteArray p;
    putU8(p, connection);
    putU16(p, r);
    return p;
}

bool paramsValid(std::uint16_t imin, std::uint16_t imax, std::uint16_t timeout, std::uint16_t latency)
{
    if (imin < 6 || imax > 3200 || imin > imax || timeout < 10 || timeout > 3200 || latency > 500)
        return false;
    // supervision time-out must outlast (1 + latency) connection intervals, twice over
    return timeout * 10.0 > (1 + latency) * imax * 1.25 * 2;
}

} // namespace

class EmulatedBled112::Agent {
public:
    explicit Agent(DongleOptions options)
        : m_options(std::move(options))
    {
        openPty();
        for (int i = 0; i < m_options.peripherals.size(); ++i) {
            auto dev = std::make_shared<SimDevice>();
            dev->setNotifier([this, i](const Bytes &value) { notifyLocked(i, value); });
            m_devices.push_back(dev);
        }
        m_ctx = new QObject;
        m_ctx->moveToThread(&m_thread);
        m_thread.setObjectName(QStringLiteral("bled112-emulator"));
        m_thread.start();
        runInThread([this] { setUpInThread(); });
    }

    ~Agent()
    {
        runInThread([this] { tearDownInThread(); });
        m_thread.quit();
        m_thread.wait();
        delete m_ctx;
        closeFds();
    }

    QString portPath() const { return m_path; }
    std::shared_ptr<SimDevice> device(int index) const
    {
        return m_devices.at(static_cast<std::size_t>(index));
    }

    void setFaults(const DongleFaults &f)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_faults = f;
    }

    void injectBytes(const QByteArray &bytes)
    {
        runInThread([this, bytes] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            writeOut(bytes);
        });
    }

    void disconnectFromRemote(std::uint16_t reason)
    {
        runInThread([this, reason] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (m_state == State::Connected)
                dropLink(reason);
        });
    }

    void unplug()
    {
        runInThread([this] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            tearDownInThread();
            closeFds();
            m_unplugged = true;
        });
    }

    bool isUnplugged() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_unplugged;
    }

    void advanceDevices(qint64 ms)
    {
        runInThread([this, ms] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            for (auto &d : m_devices)
                d->advance(ms);
        });
    }

    std::uint64_t bytesQueued() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_queued;
    }

    QList<CommandRecord> commands() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_log;
    }

    bool isConnected() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_state == State::Connected;
    }

    std::uint16_t cccd() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_cccd;
    }

private:
    enum class State { Idle, Scanning, Connecting, Connected };

    template <typename F> void runInThread(F f)
    {
        if (QThread::currentThread() == &m_thread)
            f();
        else
            QMetaObject::invokeMethod(m_ctx, f, Qt::BlockingQueuedConnection);
    }

    void openPty()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
        char name[128];
        if (ptsname_r(m_master, name, sizeof name) != 0)
            throw std::runtime_error(std::string("ptsname: ") + std::strerror(errno));
        m_path = QString::fromLocal8Bit(name);
        // The slave stays open for the emulator's life, so the master never reads EIO while the
        // host has the port closed.
        m_slave = ::open(name, O_RDWR | O_NOCTTY);
        if (m_slave < 0)
            throw std::runtime_error(std::string("pty slave: ") + std::strerror(errno));
        // Raw before the first byte: the default line discipline echoes and mangles binary frames.
        termios t {};
        tcgetattr(m_slave, &t);
        cfmakeraw(&t);
        tcsetattr(m_slave, TCSANOW, &t);
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    }

    void closeFds()
    {
        if (m_master >= 0)
            ::close(m_master);
        if (m_slave >= 0)
            ::close(m_slave);
        m_master = m_slave = -1;
    }

    void setUpInThread()
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, m_ctx);
        QObject::connect(m_readNotifier, &QSocketNotifier::activated, m_ctx, [this] { onReadable(); });
        m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, m_ctx);
        m_writeNotifier->setEnabled(false);
        QObject::connect(m_writeNotifier, &QSocketNotifier::activated, m_ctx, [this] {
            std::lock_guard<std::recursive_mutex> l(m_mutex);
            flush();
        });
        m_scanTimer = new QTimer(m_ctx);
        m_scanTimer->setInterval(m_options.scanIntervalMs);
        QObject::connect(m_scanTimer, &QTimer::timeout, m_ctx, [this] {
            std::lock_guard<std::recursive_mutex> l(m_mutex);
            advertiseRound();
        });
        if (m_options.realTimeDevices) {
            m_deviceTimer = new QTimer(m_ctx);
            m_deviceTimer->setInterval(DEVICE_TICK_MS);
            m_deviceClock.start();
            QObject::connect(m_deviceTimer, &QTimer::timeout, m_ctx, [this] {
                std::lock_guard<std::recursive_mutex> l(m_mutex);
                const qint64 now = m_deviceClock.elapsed();
                for (auto &d : m_devices)
                    d->advanceTo(now);
            });
            m_deviceTimer->start();
        }
        if (m_options.leftOver == LeftOver::Scanning) {
            m_state = State::Scanning;
            m_scanTimer->start();
        } else if (m_options.leftOver == LeftOver::Connected && !m_devices.empty()) {
            m_state = State::Connected;
            m_peer = 0;
        }
    }

    void tearDownInThread()
    {
        delete m_readNotifier;
        delete m_writeNotifier;
        delete m_scanTimer;
        delete m_deviceTimer;
        m_readNotifier = m_writeNotifier = nullptr;
        m_scanTimer = m_deviceTimer = nullptr;
    }

    // Output

    void writeOut(const QByteArray &bytes)
    {
        if (m_unplugged || m_master < 0)
            return;
        m_out.append(bytes);
        m_queued += static_cast<std::uint64_t>(bytes.size());
        flush();
    }

    void flush()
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

    void send(const Packet &p) { writeOut(encode(p)); }

    void respond(const Packet &cmd, const QByteArray &payload)
    {
        if (!m_faults.noiseBeforeNextResponse.isEmpty()) {
            writeOut(m_faults.noiseBeforeNextResponse);
            m_faults.noiseBeforeNextResponse.clear();
        }
        send(reply(cmd, payload));
    }

    void event(std::uint8_t cls, std::uint8_t id, const QByteArray &payload)
    {
        send(makeEvent(cls, id, payload));
    }

    /// Called by a SimDevice with m_mutex held (every device call is made under it).
    void notifyLocked(int index, const Bytes &value)
    {
        if (m_state != State::Connected || m_peer != index || !(m_cccd & 0x0001))
            return;
        QByteArray p;
        putU8(p, LINK_HANDLE);
        putU16(p, H_NOTIFY);
        putU8(p, ATTRIBUTE_VALUE_NOTIFY);
        putU8(p, static_cast<std::uint8_t>(value.size()));
        p.append(reinterpret_cast<const char *>(value.data()), static_cast<int>(value.size()));
        event(CLASS_ATTCLIENT, ATTCLIENT_EVT_ATTRIBUTE_VALUE, p);
    }

    // Input

    void onReadable()
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        char buf[4096];
        for (;;) {
            if (m_master < 0)
                return;
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n > 0) {
                const QList<Packet> packets = m_reader.feed(QByteArray(buf, static_cast<int>(n)));
                for (const Packet &p : packets)
                    if (!p.event)
                        handle(p);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
    }

    void handle(const Packet &cmd)
    {
        m_log.append(CommandRecord { cmd.cls, cmd.id, cmd.payload });
        if (m_faults.dropResponseAfter > 0 && --m_faults.dropResponseAfter == 0)
            return; // lost on the way: no response, no effect
        switch (cmd.cls) {
        case CLASS_SYSTEM:
            return system(cmd);
        case CLASS_GAP:
            return gap(cmd);
        case CLASS_CONNECTION:
            return connection(cmd);
        case CLASS_ATTCLIENT:
            return attclient(cmd);
        default:
            return protocolError(ERR_INVALID_COMMAND);
        }
    }

    void protocolError(std::uint16_t reason)
    {
        event(CLASS_SYSTEM, SYSTEM_EVT_PROTOCOL_ERROR, result16(reason));
    }

    void system(const Packet &cmd)
    {
        switch (cmd.id) {
        case SYSTEM_HELLO:
            return respond(cmd, {});
        case SYSTEM_GET_INFO: {
            QByteArray p;
            for (std::uint16_t v : { 1, 4, 2, 122, 2 })
                putU16(p, v);
            putU8(p, 1);
            putU8(p, 1);
            return respond(cmd, p);
        }
        case SYSTEM_GET_CONNECTIONS: {
            QByteArray p;
            putU8(p, MAX_CONNECTIONS);
            respond(cmd, p);
            for (std::uint8_t h = 0; h < MAX_CONNECTIONS; ++h) {
                ConnectionStatus s;
                s.connection = h;
                if (h == LINK_HANDLE && m_state == State::Connected) {
                    s.flags = CONNECTION_FLAG_CONNECTED;
                    s.address = peerAddress(m_peer);
                    s.addressType = m_options.peripherals.at(m_peer).addressType;
                }
                event(CLASS_CONNECTION, CONNECTION_EVT_STATUS, connectionStatusPayload(s));
            }
            return;
        }
        default:
            return protocolError(ERR_INVALID_COMMAND);
        }
    }

    void gap(const Packet &cmd)
    {
        PayloadReader r(cmd.payload);
        switch (cmd.id) {
        case GAP_SET_MODE:
            r.u8();
            r.u8();
            return respond(cmd, result16(r.ok() ? RESULT_OK : ERR_INVALID_PARAMETER));
        case GAP_SET_SCAN_PARAMETERS: {
            r.u16();
            r.u16();
            const std::uint8_t active = r.u8();
            if (!r.ok())
                return respond(cmd, result16(ERR_INVALID_PARAMETER));
            if (m_state == State::Scanning)
                return respond(cmd, result16(ERR_WRONG_STATE));
            m_active = active != 0;
            return respond(cmd, result16(RESULT_OK));
        }
        case GAP_DISCOVER:
            if (m_state == State::Scanning || m_state == State::Connecting)
                return respond(cmd, result16(ERR_WRONG_STATE));
            respond(cmd, result16(RESULT_OK));
            m_state = State::Scanning;
            advertiseRound();
            m_scanTimer->start();
            return;
        case GAP_END_PROCEDURE:
            if (m_state != State::Scanning && m_state != State::Connecting)
                return respond(cmd, result16(ERR_WRONG_STATE));
            m_scanTimer->stop();
            m_state = State::Idle;
            ++m_attempt; // a pending connect completes no more
            return respond(cmd, result16(RESULT_OK));
        case GAP_CONNECT_DIRECT:
            return connectDirect(cmd);
        default:
            return protocolError(ERR_INVALID_COMMAND);
        }
    }

    void connectDirect(const Packet &cmd)
    {
        PayloadReader r(cmd.payload);
        BdAddr addr;
        const QByteArray a = r.bytes(6);
        for (int i = 0; i < a.size(); ++i)
            addr.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(a.at(i));
        const std::uint8_t type = r.u8();
        const std::uint16_t imin = r.u16(), imax = r.u16(), timeout = r.u16(), latency = r.u16();
        QByteArray p = result16(RESULT_OK);
        putU8(p, LINK_HANDLE);
        if (!r.ok() || !paramsValid(imin, imax, timeout, latency)) {
            p = result16(ERR_INVALID_PARAMETER);
            putU8(p, 0);
            return respond(cmd, p);
        }
        if (m_state != State::Idle) {
            p = result16(ERR_WRONG_STATE);
            putU8(p, 0);
            return respond(cmd, p);
        }
        respond(cmd, p);
        m_state = State::Connecting;
        int target = -1;
        for (int i = 0; i < m_options.peripherals.size(); ++i)
            if (peerAddress(i) == addr && m_options.peripherals.at(i).addressType == type)
                target = i;
        // A wrong address or address type is never answered by any peripheral: the attempt runs on.
        if (target < 0 || m_faults.connectNeverCompletes)
            return;
        const int attempt = ++m_attempt;
        QTimer::singleShot(m_options.connectDelayMs, m_ctx, [this, attempt, target, imax, timeout, latency] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (m_state != State::Connecting || m_attempt != attempt)
                return;
            m_state = State::Connected;
            m_peer = target;
            m_cccd = 0;
            ConnectionStatus s;
            s.connection = LINK_HANDLE;
            s.flags = CONNECTION_FLAG_CONNECTED | CONNECTION_FLAG_COMPLETED;
            s.address = peerAddress(target);
            s.addressType = m_options.peripherals.at(target).addressType;
            s.interval = imax;
            s.timeout = timeout;
            s.latency = latency;
            event(CLASS_CONNECTION, CONNECTION_EVT_STATUS, connectionStatusPayload(s));
            if (m_faults.earlyDisconnects > 0) {
                --m_faults.earlyDisconnects;
                dropLink(HCI_CONNECTION_FAILED_TO_BE_ESTABLISHED);
            }
        });
    }

    void dropLink(std::uint16_t reason)
    {
        m_state = State::Idle;
        m_cccd = 0;
        QByteArray p;
        putU8(p, LINK_HANDLE);
        putU16(p, reason);
        event(CLASS_CONNECTION, CONNECTION_EVT_DISCONNECTED, p);
    }

    void connection(const Packet &cmd)
    {
        PayloadReader r(cmd.payload);
        const std::uint8_t h = r.u8();
        if (cmd.id != CONNECTION_DISCONNECT || !r.ok())
            return protocolError(ERR_INVALID_COMMAND);
        if (h != LINK_HANDLE || m_state != State::Connected)
            return respond(cmd, connResult(h, ERR_NOT_CONNECTED));
        respond(cmd, connResult(h, RESULT_OK));
        dropLink(HCI_LOCAL_HOST_TERMINATED);
    }

    void attclient(const Packet &cmd)
    {
        PayloadReader r(cmd.payload);
        const std::uint8_t h = r.u8();
        switch (cmd.id) {
        case ATTCLIENT_FIND_INFORMATION: {
            const std::uint16_t start = r.u16(), end = r.u16();
            if (!r.ok())
                return protocolError(ERR_INVALID_PARAMETER);
            if (!linkUp(h))
                return respond(cmd, connResult(h, ERR_NOT_CONNECTED));
            respond(cmd, connResult(h, RESULT_OK));
            std::uint16_t last = start;
            for (const Attribute &a : gattTable()) {
                if (a.handle < start || a.handle > end)
                    continue;
                QByteArray p;
                putU8(p, h);
                putU16(p, a.handle);
                putU8(p, static_cast<std::uint8_t>(a.uuid.size()));
                p.append(a.uuid);
                event(CLASS_ATTCLIENT, ATTCLIENT_EVT_FIND_INFORMATION_FOUND, p);
                last = a.handle;
            }
            return completed(h, RESULT_OK, last);
        }
        case ATTCLIENT_ATTRIBUTE_WRITE:
        case ATTCLIENT_WRITE_COMMAND: {
            const std::uint16_t att = r.u16();
            const QByteArray data = r.array();
            if (!r.ok())
                return protocolError(ERR_INVALID_PARAMETER);
            if (!linkUp(h))
                return respond(cmd, connResult(h, ERR_NOT_CONNECTED));
            if (data.size() > MAX_ATTRIBUTE_DATA)
                return respond(cmd, connResult(h, ERR_COMMAND_TOO_LONG));
            const Bytes bytes(data.begin(), data.end());
            if (cmd.id == ATTCLIENT_WRITE_COMMAND) {
                if (m_faults.buffersFullWrites > 0) {
                    --m_faults.buffersFullWrites;
                    return respond(cmd, connResult(h, ERR_OUT_OF_MEMORY));
                }
                // The device's answers go out before the response, so a host that has seen the
                // response has seen what the write caused.
                if (att == H_COMMAND)
                    m_devices.at(static_cast<std::size_t>(m_peer))->write(bytes, false);
                return respond(cmd, connResult(h, RESULT_OK));
            }
            respond(cmd, connResult(h, RESULT_OK));
            std::uint16_t result = RESULT_OK;
            if (att == H_CCCD && data.size() == 2)
                m_cccd = static_cast<std::uint16_t>(
                    static_cast<std::uint8_t>(data.at(0)) | (static_cast<std::uint8_t>(data.at(1)) << 8));
            else if (att == H_COMMAND)
                result = m_devices.at(static_cast<std::size_t>(m_peer))->write(bytes, true)
                    ? RESULT_OK
                    : ATT_APPLICATION_ERROR;
            else
                result = ATT_WRITE_NOT_PERMITTED;
            return completed(h, result, att);
        }
        default:
            return protocolError(ERR_INVALID_COMMAND);
        }
    }

    bool linkUp(std::uint8_t h) const { return h == LINK_HANDLE && m_state == State::Connected; }

    void completed(std::uint8_t h, std::uint16_t result, std::uint16_t att)
    {
        QByteArray p = connResult(h, result);
        putU16(p, att);
        event(CLASS_ATTCLIENT, ATTCLIENT_EVT_PROCEDURE_COMPLETED, p);
    }

    BdAddr peerAddress(int index) const
    {
        return parseAddress(m_options.peripherals.at(index).address).value_or(BdAddr {});
    }

    void advertiseRound()
    {
        if (m_state != State::Scanning)
            return;
        for (int i = 0; i < m_options.peripherals.size(); ++i) {
            const PeripheralConfig &cfg = m_options.peripherals.at(i);
            ScanResponse s;
            s.rssi = static_cast<std::int8_t>(cfg.rssi);
            s.sender = peerAddress(i);
            s.addressType = cfg.addressType;
            const QByteArray flags = adStructure(0x01, QByteArray(1, '\x06'));
            const QByteArray name = adStructure(AD_COMPLETE_LOCAL_NAME, cfg.name.toUtf8());
            s.packetType = PACKET_ADV_IND;
            s.data = cfg.nameInScanResponse ? flags : flags + name;
            event(CLASS_GAP, GAP_EVT_SCAN_RESPONSE, scanResponsePayload(s));
            if (cfg.nameInScanResponse && m_active) {
                s.packetType = PACKET_SCAN_RSP;
                s.data = name;
                event(CLASS_GAP, GAP_EVT_SCAN_RESPONSE, scanResponsePayload(s));
            }
        }
    }

    DongleOptions m_options;
    QThread m_thread;
    QObject *m_ctx = nullptr;
    QString m_path;
    int m_master = -1;
    int m_slave = -1;

    mutable std::recursive_mutex m_mutex;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer *m_scanTimer = nullptr;
    QTimer *m_deviceTimer = nullptr;
    QElapsedTimer m_deviceClock;
    PacketReader m_reader;
    QByteArray m_out;
    std::uint64_t m_queued = 0;
    bool m_unplugged = false;
    State m_state = State::Idle;
    bool m_active = false;
    int m_peer = -1;
    int m_attempt = 0;
    std::uint16_t m_cccd = 0;
    DongleFaults m_faults;
    QList<CommandRecord> m_log;
    std::vector<std::shared_ptr<SimDevice>> m_devices;
};

EmulatedBled112::EmulatedBled112(DongleOptions options)
    : m_agent(std::make_unique<Agent>(std::move(options)))
{
}

EmulatedBled112::~EmulatedBled112() = default;

QString EmulatedBled112::portPath() const
{
    return m_agent->portPath();
}

std::shared_ptr<SimDevice> EmulatedBled112::device(int index) const
{
    return m_agent->device(index);
}

void EmulatedBled112::setFaults(const DongleFaults &faults)
{
    m_agent->setFaults(faults);
}

void EmulatedBled112::injectBytes(const QByteArray &bytes)
{
    m_agent->injectBytes(bytes);
}

void EmulatedBled112::disconnectFromRemote(std::uint16_t reason)
{
    m_agent->disconnectFromRemote(reason);
}

void EmulatedBled112::unplug()
{
    m_agent->unplug();
}

bool EmulatedBled112::isUnplugged() const
{
    return m_agent->isUnplugged();
}

void EmulatedBled112::advanceDevices(qint64 ms)
{
    m_agent->advanceDevices(ms);
}

std::uint64_t EmulatedBled112::bytesQueued() const
{
    return m_agent->bytesQueued();
}

QList<CommandRecord> EmulatedBled112::commands() const
{
    return m_agent->commands();
}

bool EmulatedBled112::isConnected() const
{
    return m_agent->isConnected();
}

std::uint16_t EmulatedBled112::cccd() const
{
    return m_agent->cccd();
}

LinkedPacer::LinkedPacer(EmulatedBled112 &dongle, std::function<std::uint64_t()> hostBytes, int settleMs)
    : m_dongle(dongle)
    , m_hostBytes(std::move(hostBytes))
    , m_settleMs(settleMs)
{
}

void LinkedPacer::sleepMs(int ms)
{
    if (ms <= 0)
        return;
    m_nowMs += ms;
    const std::uint64_t host0 = m_hostBytes();
    const std::uint64_t emu0 = m_dongle.bytesQueued();
    m_dongle.advanceDevices(ms);
    const std::uint64_t target = m_dongle.bytesQueued() - emu0;
    if (target == 0)
        return;
    QElapsedTimer waited;
    waited.start();
    // Bounded: an unplugged pty never delivers, and the caller then finds no answer.
    while (m_hostBytes() - host0 < target && waited.elapsed() < m_settleMs && !m_dongle.isUnplugged())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

std::unique_ptr<EmulatedBled112> startEmulatedDongle()
{
    DongleOptions options;
    options.realTimeDevices = true;
    return std::make_unique<EmulatedBled112>(options);
}

} // namespace ble::emu
