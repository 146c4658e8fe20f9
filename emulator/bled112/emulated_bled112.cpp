#include "emulator/bled112/emulated_bled112.h"

#include "emulator/ble/link_timing.h"
#include "emulator/bled112/advertising.h"
#include "emulator/bled112/dongle_thread.h"
#include "emulator/bled112/gatt_table.h"
#include "emulator/bled112/pty_port.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace ble::emu {

using namespace wire;
using namespace dongle;

namespace {

constexpr std::uint8_t MAX_CONNECTIONS = 3;
constexpr std::uint8_t LINK_HANDLE = 0; // the emulator serves one link, on slot 0
constexpr int DEVICE_TICK_MS = 10;
/// A parameter update takes effect this many connection events after it was asked for.
constexpr int UPDATE_INSTANT_EVENTS = 6;
/// A pairing attempt takes this many connection events before the device turns it down.
constexpr int PAIRING_EVENTS = 2;
/// The 37 data channels, all in use.
constexpr std::uint8_t CHANNEL_MAP[] = { 0xFF, 0xFF, 0xFF, 0xFF, 0x1F };
/// The firmware the dongle reports: 1.4.2 build 122, link layer 2, protocol 1, hardware 1.
constexpr std::uint16_t FIRMWARE[] = { 1, 4, 2, 122, 2 };
constexpr std::uint8_t PROTOCOL_VERSION = 1;
constexpr std::uint8_t HARDWARE_VERSION = 1;
/// The persistent-store keys a host may use.
constexpr std::uint16_t PS_FIRST_USER_KEY = 0x8000;
constexpr std::uint16_t PS_LAST_USER_KEY = 0x807F;
constexpr std::uint16_t PS_DUMP_END = 0xFFFF;
constexpr int PS_MAX_VALUE = 32;

// Connection parameter bounds the Bluetooth standard allows.
constexpr std::uint16_t INTERVAL_MIN = 6, INTERVAL_MAX = 3200;
constexpr std::uint16_t TIMEOUT_MIN = 10, TIMEOUT_MAX = 3200;
constexpr std::uint16_t LATENCY_MAX = 500;
constexpr std::uint16_t SCAN_TIMING_MIN = 0x0004, SCAN_TIMING_MAX = 0x4000;

bool paramsValid(std::uint16_t imin, std::uint16_t imax, std::uint16_t timeout, std::uint16_t latency)
{
    if (imin < INTERVAL_MIN || imax > INTERVAL_MAX || imin > imax || timeout < TIMEOUT_MIN
        || timeout > TIMEOUT_MAX || latency > LATENCY_MAX)
        return false;
    // The supervision time-out must outlast (1 + latency) connection intervals, twice over.
    return timeout * 10.0 > (1 + latency) * imax * 1.25 * 2;
}

} // namespace

class EmulatedBled112::Agent {
public:
    explicit Agent(DongleOptions options)
        : m_options(std::move(options))
        , m_port(m_mutex, [this](const Message &m) { handle(m); })
    {
        m_port.open();
        for (int i = 0; i < m_options.peripherals.size(); ++i) {
            auto dev = std::make_shared<SimDevice>();
            dev->setAddress(m_options.peripherals.at(i).address);
            dev->setName(m_options.peripherals.at(i).name);
            dev->setNotifier([this, i](const Bytes &value) { notifyLocked(i, value); }, this);
            m_devices.push_back(dev);
        }
        m_ctx = m_thread.context();
        runInThread([this] { setUpInThread(); });
    }

    ~Agent()
    {
        runInThread([this] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_pulled = true;
            m_port.close();
            delete m_scanTimer;
            delete m_deviceTimer;
            m_scanTimer = m_deviceTimer = nullptr;
        });
        m_thread.stop();
    }

    QString portPath() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_port.path();
    }

    int enumerations() const { return locked(m_enumerations); }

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
            m_port.write(bytes);
        });
    }

    void disconnectFromRemote(std::uint16_t reason)
    {
        runInThread([this, reason] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (m_linked)
                dropLink(reason);
        });
    }

    void unplug()
    {
        runInThread([this] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_pulled = true;
            m_port.close();
        });
    }

    bool isUnplugged() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return !m_port.isOpen();
    }

    void advanceDevices(qint64 ms)
    {
        runInThread([this, ms] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            moveDevicesTo(m_virtualUs + std::max<qint64>(0, ms) * 1000);
        });
    }

    qint64 nowUs() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return linkNowUs();
    }

    std::uint64_t bytesQueued() const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_port.bytesQueued();
    }

    QList<CommandRecord> commands() const { return locked(m_log); }

    bool isConnected() const { return locked(m_linked); }

    bool isScanning() const { return locked(m_scanning); }

    std::uint16_t cccd() const { return locked(m_cccd); }

private:
    /// A copy of @p member, read under the lock.
    template <typename T> T locked(const T &member) const
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return member;
    }

    template <typename F> void runInThread(F f) { m_thread.run(f); }

    /// The clock of the link and the devices: real time, or the virtual time moved on by
    /// advanceDevices() and by the air time of the link's acknowledged procedures.
    qint64 linkNowUs() const
    {
        return m_options.realTimeDevices ? m_deviceClock.nsecsElapsed() / 1000 : m_virtualUs;
    }

    /// Virtual time: moves the devices on to @p us (not backwards); what falls due is sent.
    void moveDevicesTo(qint64 us)
    {
        m_virtualUs = std::max(m_virtualUs, us);
        for (auto &d : m_devices)
            d->advanceTo(m_virtualUs / 1000);
    }

    /// Runs @p f on the emulator thread after @p ms, unless the link has changed meanwhile.
    template <typename F> void onLinkAfter(int ms, F f)
    {
        const int generation = m_linkGeneration;
        QTimer::singleShot(ms, m_ctx, [this, generation, f] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (m_linked && generation == m_linkGeneration)
                f();
        });
    }

    void setUpInThread()
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_port.watch(m_ctx);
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
            m_scanning = true;
            m_scanTimer->start();
        } else if (m_options.leftOver == LeftOver::Connected && !m_devices.empty()) {
            linkUp(0, 10, 150, 0);
        }
    }

    void respond(const Message &cmd, const QByteArray &payload)
    {
        if (!m_faults.noiseBeforeNextResponse.isEmpty()) {
            m_port.write(m_faults.noiseBeforeNextResponse);
            m_faults.noiseBeforeNextResponse.clear();
        }
        m_port.write(frame(Message { false, cmd.cls, cmd.id, payload }));
    }

    void event(std::uint8_t cls, std::uint8_t id, const QByteArray &payload)
    {
        m_port.write(frame(Message { true, cls, id, payload }));
    }

    void notifyLocked(int index, const Bytes &value)
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_linked || m_peer != index || !(m_cccd & CCCD_NOTIFY))
            return;
        event(ATTCLIENT, att::EVT_ATTRIBUTE_VALUE,
            Fields()
                .u8(LINK_HANDLE)
                .u16(H_NOTIFY)
                .u8(att::VALUE_NOTIFY)
                .array(QByteArray(reinterpret_cast<const char *>(value.data()), int(value.size()))));
    }

    void handle(const Message &cmd)
    {
        m_log.append(CommandRecord { cmd.cls, cmd.id, cmd.payload });
        if (m_faults.dropResponseAfter > 0 && --m_faults.dropResponseAfter == 0)
            return; // lost on the way: no response, no effect
        const Command *c = findCommand(cmd.cls, cmd.id);
        if (!c)
            return protocolError(COMMAND_NOT_RECOGNISED);
        if (!fits(c->params, cmd.payload))
            return protocolError(INVALID_PARAMETER);
        Reader r(cmd.payload);
        switch (cmd.cls) {
        case SYSTEM:
            return system(*c, cmd, r);
        case FLASH:
            return persistentStore(*c, cmd, r);
        case CONNECTION:
            return connection(*c, cmd, r);
        case ATTCLIENT:
            return attclient(*c, cmd, r);
        case SM:
            return securityManager(*c, cmd, r);
        case GAP:
            return gap(*c, cmd, r);
        default:
            return respond(cmd, plainResponse(*c, cmd.payload));
        }
    }

    void protocolError(std::uint16_t reason) { event(SYSTEM, sys::EVT_PROTOCOL_ERROR, Fields().u16(reason)); }

    QByteArray firmwareInfo() const
    {
        Fields f;
        for (std::uint16_t v : FIRMWARE)
            f.u16(v);
        return f.u8(PROTOCOL_VERSION).u8(HARDWARE_VERSION);
    }

    // system

    void system(const Command &c, const Message &cmd, Reader &r)
    {
        switch (cmd.id) {
        case sys::RESET:
            return reboot();
        case sys::ADDRESS_GET:
            return respond(cmd, Fields().address(addressFromText(m_options.address).value_or(Address {})));
        case sys::GET_INFO:
            return respond(cmd, firmwareInfo());
        case sys::GET_CONNECTIONS: {
            respond(cmd, Fields().u8(MAX_CONNECTIONS));
            for (std::uint8_t h = 0; h < MAX_CONNECTIONS; ++h)
                event(CONNECTION, conn::EVT_STATUS,
                    connectionStatus(h, h == LINK_HANDLE && m_linked ? conn::FLAG_CONNECTED : 0));
            return;
        }
        case sys::WHITELIST_APPEND: {
            const Address a = r.address();
            const std::uint8_t type = r.u8();
            if (type > ADDRESS_RANDOM)
                return respond(cmd, Fields().u16(INVALID_PARAMETER));
            m_whitelist.erase(std::remove(m_whitelist.begin(), m_whitelist.end(), std::make_pair(a, type)),
                m_whitelist.end());
            m_whitelist.emplace_back(a, type);
            return respond(cmd, Fields().u16(OK));
        }
        case sys::WHITELIST_REMOVE: {
            const Address a = r.address();
            const std::uint8_t type = r.u8();
            m_whitelist.erase(std::remove(m_whitelist.begin(), m_whitelist.end(), std::make_pair(a, type)),
                m_whitelist.end());
            return respond(cmd, Fields().u16(OK));
        }
        case sys::WHITELIST_CLEAR:
            m_whitelist.clear();
            return respond(cmd, {});
        default:
            return respond(cmd, plainResponse(c, cmd.payload));
        }
    }

    /// system_reset: no response; the dongle leaves the bus and comes back under a new port.
    void reboot()
    {
        m_scanTimer->stop();
        m_scanning = m_connecting = false;
        ++m_attempt;
        // The peer sees the link time out; the host hears nothing, its port dies.
        m_linked = false;
        ++m_linkGeneration;
        m_procedure = false;
        m_cccd = 0;
        m_active = false;
        m_whitelist.clear();
        m_prepared.clear();
        m_port.close();
        QTimer::singleShot(m_options.reenumerateMs, m_ctx, [this] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (m_pulled)
                return;
            try {
                m_port.open();
            } catch (const std::exception &e) {
                qWarning("emulated BLED112 did not come back: %s", e.what());
                return;
            }
            m_port.watch(m_ctx);
            ++m_enumerations;
            // Sent at once; a host that opens the port later clears it, as with a real dongle.
            event(SYSTEM, sys::EVT_BOOT, firmwareInfo());
        });
    }

    // flash: the persistent store

    void persistentStore(const Command &c, const Message &cmd, Reader &r)
    {
        switch (cmd.id) {
        case flash::PS_SAVE: {
            const std::uint16_t key = r.u16();
            const QByteArray value = r.array();
            if (key < PS_FIRST_USER_KEY || key > PS_LAST_USER_KEY || value.size() > PS_MAX_VALUE)
                return respond(cmd, Fields().u16(INVALID_PARAMETER));
            m_store[key] = value;
            return respond(cmd, Fields().u16(OK));
        }
        case flash::PS_LOAD: {
            const auto it = m_store.find(r.u16());
            if (it == m_store.end())
                return respond(cmd, Fields().u16(INVALID_PARAMETER).array({}));
            return respond(cmd, Fields().u16(OK).array(it->second));
        }
        case flash::PS_ERASE:
            m_store.erase(r.u16());
            return respond(cmd, {});
        case flash::PS_ERASE_ALL:
            m_store.clear();
            return respond(cmd, {});
        case flash::PS_DUMP:
            respond(cmd, {});
            for (const auto &kv : m_store)
                event(FLASH, flash::EVT_PS_KEY, Fields().u16(kv.first).array(kv.second));
            return event(FLASH, flash::EVT_PS_KEY, Fields().u16(PS_DUMP_END).array({}));
        default:
            return respond(cmd, plainResponse(c, cmd.payload));
        }
    }

    // gap

    void gap(const Command &c, const Message &cmd, Reader &r)
    {
        switch (cmd.id) {
        case gap::SET_MODE: {
            const std::uint8_t discover = r.u8(), connect = r.u8();
            return respond(cmd, Fields().u16(discover <= 4 && connect <= 3 ? OK : INVALID_PARAMETER));
        }
        case gap::SET_FILTERING: {
            const std::uint8_t scanPolicy = r.u8(), advPolicy = r.u8(), duplicates = r.u8();
            return respond(cmd,
                Fields().u16(scanPolicy <= 1 && advPolicy <= 3 && duplicates <= 1 ? OK : INVALID_PARAMETER));
        }
        case gap::SET_SCAN_PARAMETERS: {
            const std::uint16_t interval = r.u16(), window = r.u16();
            const std::uint8_t active = r.u8();
            if (interval < SCAN_TIMING_MIN || interval > SCAN_TIMING_MAX || window < SCAN_TIMING_MIN
                || window > interval)
                return respond(cmd, Fields().u16(INVALID_PARAMETER));
            if (m_scanning)
                return respond(cmd, Fields().u16(WRONG_STATE));
            m_active = active != 0;
            return respond(cmd, Fields().u16(OK));
        }
        case gap::DISCOVER: {
            const std::uint8_t mode = r.u8();
            if (mode > gap::DISCOVER_OBSERVATION)
                return respond(cmd, Fields().u16(INVALID_PARAMETER));
            if (m_scanning || m_connecting)
                return respond(cmd, Fields().u16(WRONG_STATE));
            respond(cmd, Fields().u16(OK));
            m_scanning = true;
            m_discoverMode = mode;
            advertiseRound();
            m_scanTimer->start();
            return;
        }
        case gap::END_PROCEDURE:
            if (!m_scanning && !m_connecting)
                return respond(cmd, Fields().u16(WRONG_STATE));
            m_scanTimer->stop();
            m_scanning = m_connecting = false;
            ++m_attempt; // a pending connect completes no more
            return respond(cmd, Fields().u16(OK));
        case gap::CONNECT_DIRECT: {
            const Address a = r.address();
            const std::uint8_t type = r.u8();
            const std::uint16_t imin = r.u16(), imax = r.u16(), timeout = r.u16(), latency = r.u16();
            return connect(cmd, { std::make_pair(a, type) }, imin, imax, timeout, latency);
        }
        case gap::CONNECT_SELECTIVE: {
            const std::uint16_t imin = r.u16(), imax = r.u16(), timeout = r.u16(), latency = r.u16();
            return connect(cmd, m_whitelist, imin, imax, timeout, latency);
        }
        default:
            return respond(cmd, plainResponse(c, cmd.payload));
        }
    }

    /// Connects to the first of @p targets that is in range; none: the attempt runs on.
    void connect(const Message &cmd, const std::vector<std::pair<Address, std::uint8_t>> &targets,
        std::uint16_t imin, std::uint16_t imax, std::uint16_t timeout, std::uint16_t latency)
    {
        if (!paramsValid(imin, imax, timeout, latency))
            return respond(cmd, Fields().u16(INVALID_PARAMETER).u8(0));
        // One link at a time here; and no connect while scanning, as the dongle has it.
        if (m_scanning || m_connecting || m_linked)
            return respond(cmd, Fields().u16(WRONG_STATE).u8(0));
        respond(cmd, Fields().u16(OK).u8(LINK_HANDLE));
        m_connecting = true;
        int target = -1;
        for (const auto &wanted : targets)
            for (int i = 0; i < m_options.peripherals.size() && target < 0; ++i)
                if (peerAddress(i) == wanted.first
                    && m_options.peripherals.at(i).addressType == wanted.second)
                    target = i;
        // A wrong address or address type is never answered by any peripheral: the attempt runs on.
        if (target < 0 || m_faults.connectNeverCompletes)
            return;
        const int attempt = ++m_attempt;
        QTimer::singleShot(m_options.connectDelayMs, m_ctx, [this, attempt, target, imax, timeout, latency] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            if (!m_connecting || m_attempt != attempt)
                return;
            m_connecting = false;
            linkUp(target, imax, timeout, latency);
            if (m_faults.earlyDisconnects > 0) {
                --m_faults.earlyDisconnects;
                dropLink(FAILED_TO_BE_ESTABLISHED);
            }
        });
    }

    void linkUp(int target, std::uint16_t interval, std::uint16_t timeout, std::uint16_t latency)
    {
        m_linked = true;
        ++m_linkGeneration;
        m_peer = target;
        m_cccd = 0;
        m_procedure = false;
        m_prepared.clear();
        m_interval = interval;
        m_timeout = timeout;
        m_latency = latency;
        m_air.start(linkNowUs(), interval);
        m_devices.at(std::size_t(target))->setLinkIntervalMs(linkIntervalMs(interval));
        event(CONNECTION, conn::EVT_STATUS,
            connectionStatus(LINK_HANDLE, conn::FLAG_CONNECTED | conn::FLAG_COMPLETED));
    }

    void dropLink(std::uint16_t reason)
    {
        m_linked = false;
        ++m_linkGeneration;
        m_cccd = 0;
        m_procedure = false;
        m_prepared.clear();
        event(CONNECTION, conn::EVT_DISCONNECTED, Fields().u8(LINK_HANDLE).u16(reason));
    }

    QByteArray connectionStatus(std::uint8_t h, std::uint8_t flags) const
    {
        const bool ours = h == LINK_HANDLE && flags != 0 && m_peer >= 0;
        Fields f;
        f.u8(h).u8(flags).address(ours ? peerAddress(m_peer) : Address {});
        f.u8(ours ? m_options.peripherals.at(m_peer).addressType : 0);
        f.u16(ours ? m_interval : 0).u16(ours ? m_timeout : 0).u16(ours ? m_latency : 0).u8(NOT_BONDED);
        return f;
    }

    int intervalMs() const { return linkIntervalMs(m_interval); }

    // connection

    void connection(const Command &c, const Message &cmd, Reader &r)
    {
        const std::uint8_t h = r.u8();
        const bool up = linkUp(h);
        switch (cmd.id) {
        case conn::DISCONNECT:
            if (!up)
                return respond(cmd, Fields().u8(h).u16(NOT_CONNECTED));
            respond(cmd, Fields().u8(h).u16(OK));
            // The peer acknowledges the termination in the next connection event.
            return onLinkAfter(intervalMs(), [this] { dropLink(LOCAL_HOST_TERMINATED); });
        case conn::GET_RSSI:
            return respond(
                cmd, Fields().u8(h).i8(up ? std::int8_t(m_options.peripherals.at(m_peer).rssi) : 0));
        case conn::UPDATE: {
            const std::uint16_t imin = r.u16(), imax = r.u16(), latency = r.u16(), timeout = r.u16();
            if (!up)
                return respond(cmd, Fields().u8(h).u16(NOT_CONNECTED));
            if (!paramsValid(imin, imax, timeout, latency))
                return respond(cmd, Fields().u8(h).u16(INVALID_PARAMETER));
            respond(cmd, Fields().u8(h).u16(OK));
            return onLinkAfter(UPDATE_INSTANT_EVENTS * intervalMs(), [this, imax, latency, timeout] {
                m_interval = imax;
                m_latency = latency;
                m_timeout = timeout;
                m_air.changeInterval(linkNowUs(), imax);
                m_devices.at(std::size_t(m_peer))->setLinkIntervalMs(intervalMs());
                event(CONNECTION, conn::EVT_STATUS,
                    connectionStatus(LINK_HANDLE, conn::FLAG_CONNECTED | conn::FLAG_PARAMETERS_CHANGED));
            });
        }
        case conn::GET_STATUS:
            respond(cmd, Fields().u8(h));
            return event(CONNECTION, conn::EVT_STATUS, connectionStatus(h, up ? conn::FLAG_CONNECTED : 0));
        case conn::CHANNEL_MAP_GET:
            if (!up)
                return respond(cmd, Fields().u8(h).array({}));
            return respond(cmd,
                Fields().u8(h).array(
                    QByteArray(reinterpret_cast<const char *>(CHANNEL_MAP), int(sizeof CHANNEL_MAP))));
        default:
            return respond(cmd, plainResponse(c, cmd.payload, up ? OK : NOT_CONNECTED));
        }
    }

    // attclient

    /**
     * An attribute procedure: the response now, then @p results when the peer's answer comes
     * over the air, in the connection event after the one that carried the request (queued
     * behind the writes without response before it). One at a time per link, as the dongle
     * runs them. On virtual time the devices' clock moves on to that event at once.
     */
    template <typename F> void procedure(const Message &cmd, std::uint8_t h, F results)
    {
        if (!linkUp(h))
            return respond(cmd, Fields().u8(h).u16(NOT_CONNECTED));
        if (m_procedure)
            return respond(cmd, Fields().u8(h).u16(WRONG_STATE));
        respond(cmd, Fields().u8(h).u16(OK));
        m_procedure = true;
        const qint64 now = linkNowUs();
        const qint64 answeredUs = m_air.sendAcknowledged(m_air.roomAt(now));
        const qint64 requestUs = answeredUs - m_air.intervalUs();
        const auto finish = [this, results, requestUs] {
            m_procedure = false;
            m_requestEventUs = requestUs;
            results();
        };
        if (m_options.realTimeDevices)
            return onLinkAfter(int((answeredUs - now + 999) / 1000), finish);
        moveDevicesTo(answeredUs);
        if (m_linked)
            finish();
    }

    /// group_found for every service that starts within [@p start, @p end] and is @p wanted,
    /// then the completion.
    template <typename P> void reportGroups(std::uint8_t h, std::uint16_t start, std::uint16_t end, P wanted)
    {
        bool any = false;
        std::uint16_t last = start;
        for (const ServiceGroup &g : GattTable::services()) {
            if (g.start < start || g.start > end || !wanted(g))
                continue;
            event(ATTCLIENT, att::EVT_GROUP_FOUND, Fields().u8(h).u16(g.start).u16(g.end).array(g.uuid));
            last = g.end;
            any = true;
        }
        completed(h, any ? OK : ATT_ATTRIBUTE_NOT_FOUND, last);
    }

    void completed(std::uint8_t h, std::uint16_t result, std::uint16_t handle)
    {
        event(ATTCLIENT, att::EVT_PROCEDURE_COMPLETED, Fields().u8(h).u16(result).u16(handle));
    }

    void attclient(const Command &c, const Message &cmd, Reader &r)
    {
        const std::uint8_t h = r.u8();
        switch (cmd.id) {
        case att::FIND_INFORMATION: {
            const std::uint16_t start = r.u16(), end = r.u16();
            return procedure(cmd, h, [this, h, start, end] {
                std::uint16_t last = start;
                bool any = false;
                const GattTable attributes = table();
                for (const Attribute &a : attributes.attributes()) {
                    if (a.handle < start || a.handle > end)
                        continue;
                    event(ATTCLIENT, att::EVT_FIND_INFORMATION_FOUND,
                        Fields().u8(h).u16(a.handle).array(a.type));
                    last = a.handle;
                    any = true;
                }
                completed(h, any ? OK : ATT_ATTRIBUTE_NOT_FOUND, last);
            });
        }
        case att::READ_BY_GROUP_TYPE: {
            const std::uint16_t start = r.u16(), end = r.u16();
            const QByteArray type = r.array();
            return procedure(cmd, h, [this, h, start, end, type] {
                if (type != primaryServiceType() && type != secondaryServiceType())
                    return completed(h, ATT_UNSUPPORTED_GROUP_TYPE, start);
                // Every service here is a primary one.
                const bool primary = type == primaryServiceType();
                reportGroups(h, start, end, [primary](const ServiceGroup &) { return primary; });
            });
        }
        case att::FIND_BY_TYPE_VALUE: {
            const std::uint16_t start = r.u16(), end = r.u16(), type = r.u16();
            const QByteArray value = r.array();
            return procedure(cmd, h, [this, h, start, end, type, value] {
                const bool primary = Fields().u16(type).bytes() == primaryServiceType();
                reportGroups(h, start, end,
                    [primary, value](const ServiceGroup &g) { return primary && g.uuid == value; });
            });
        }
        case att::READ_BY_TYPE: {
            const std::uint16_t start = r.u16(), end = r.u16();
            const QByteArray type = r.array();
            return procedure(cmd, h, [this, h, start, end, type] {
                std::uint16_t last = start;
                bool any = false;
                const GattTable attributes = table();
                for (const Attribute &a : attributes.attributes()) {
                    if (a.handle < start || a.handle > end || a.type != type)
                        continue;
                    if (!a.readable) {
                        if (!any)
                            return completed(h, ATT_READ_NOT_PERMITTED, a.handle);
                        break;
                    }
                    event(ATTCLIENT, att::EVT_ATTRIBUTE_VALUE,
                        Fields().u8(h).u16(a.handle).u8(att::VALUE_READ_BY_TYPE).array(a.value));
                    last = a.handle;
                    any = true;
                }
                completed(h, any ? OK : ATT_ATTRIBUTE_NOT_FOUND, last);
            });
        }
        case att::READ_BY_HANDLE:
        case att::READ_LONG: {
            const std::uint16_t handle = r.u16();
            const bool blob = cmd.id == att::READ_LONG;
            return procedure(cmd, h, [this, h, handle, blob] {
                const auto a = attribute(handle);
                if (!a)
                    return completed(h, ATT_INVALID_HANDLE, handle);
                if (!a->readable)
                    return completed(h, ATT_READ_NOT_PERMITTED, handle);
                event(ATTCLIENT, att::EVT_ATTRIBUTE_VALUE,
                    Fields()
                        .u8(h)
                        .u16(handle)
                        .u8(blob ? att::VALUE_READ_BLOB : att::VALUE_READ)
                        .array(a->value));
                // A plain read ends with its value; a long read tells when it has all of it.
                if (blob)
                    completed(h, OK, handle);
            });
        }
        case att::READ_MULTIPLE: {
            const QByteArray handles = r.array();
            return procedure(cmd, h, [this, h, handles] {
                QByteArray values;
                Reader each(Fields().array(handles));
                each.u8();
                for (int i = 0; i + 1 < handles.size(); i += 2) {
                    const auto a = attribute(each.u16());
                    if (!a || !a->readable)
                        return completed(h, a ? ATT_READ_NOT_PERMITTED : ATT_INVALID_HANDLE, 0);
                    values += a->value;
                }
                event(ATTCLIENT, att::EVT_READ_MULTIPLE_RESPONSE, Fields().u8(h).array(values));
                completed(h, OK, 0);
            });
        }
        case att::ATTRIBUTE_WRITE: {
            const std::uint16_t handle = r.u16();
            const QByteArray data = r.array();
            if (linkUp(h) && data.size() > att::MAX_DATA)
                return respond(cmd, Fields().u8(h).u16(COMMAND_TOO_LONG));
            return procedure(cmd, h, [this, h, handle, data] {
                completed(h, writeAttribute(handle, data, true, m_requestEventUs), handle);
            });
        }
        case att::PREPARE_WRITE: {
            const std::uint16_t handle = r.u16(), offset = r.u16();
            const QByteArray data = r.array();
            return procedure(cmd, h, [this, h, handle, offset, data] {
                if (!attribute(handle))
                    return completed(h, ATT_INVALID_HANDLE, handle);
                m_prepared.push_back({ handle, offset, data });
                completed(h, OK, handle);
            });
        }
        case att::EXECUTE_WRITE: {
            const bool commit = r.u8() != 0;
            return procedure(cmd, h, [this, h, commit] {
                std::map<std::uint16_t, QByteArray> values;
                for (const Prepared &p : m_prepared) {
                    QByteArray &v = values[p.handle];
                    if (v.size() < p.offset + p.data.size())
                        v.resize(p.offset + p.data.size());
                    v.replace(p.offset, p.data.size(), p.data);
                }
                m_prepared.clear();
                std::uint16_t result = OK;
                std::uint16_t last = 0;
                if (commit)
                    for (const auto &kv : values) {
                        last = kv.first;
                        if (result == OK)
                            result = writeAttribute(kv.first, kv.second, true, m_requestEventUs);
                    }
                completed(h, result, last);
            });
        }
        case att::WRITE_COMMAND: {
            const std::uint16_t handle = r.u16();
            const QByteArray data = r.array();
            if (!linkUp(h))
                return respond(cmd, Fields().u8(h).u16(NOT_CONNECTED));
            if (data.size() > att::MAX_DATA)
                return respond(cmd, Fields().u8(h).u16(COMMAND_TOO_LONG));
            if (m_faults.buffersFullWrites > 0) {
                --m_faults.buffersFullWrites;
                return respond(cmd, Fields().u8(h).u16(OUT_OF_MEMORY));
            }
            // Queued for the next connection events; with the buffers full the dongle takes none.
            const qint64 now = linkNowUs();
            if (m_air.roomAt(now) > now)
                return respond(cmd, Fields().u8(h).u16(OUT_OF_MEMORY));
            const qint64 eventUs = m_air.send(now);
            // Not acknowledged over the air: a write to a handle that takes none is simply lost.
            if (handle == H_COMMAND)
                writeAttribute(handle, data, false, eventUs);
            return respond(cmd, Fields().u8(h).u16(OK));
        }
        case att::INDICATE_CONFIRM:
            return respond(cmd, Fields().u16(linkUp(h) ? OK : NOT_CONNECTED));
        default:
            return respond(cmd, plainResponse(c, cmd.payload, linkUp(h) ? OK : NOT_CONNECTED));
        }
    }

    /**
     * The device takes a write of @p handle that reached it over the air at @p arrivalUs;
     * @return the ATT result for the host.
     */
    std::uint16_t writeAttribute(
        std::uint16_t handle, const QByteArray &data, bool withResponse, qint64 arrivalUs)
    {
        SimDevice &device = *m_devices.at(std::size_t(m_peer));
        if (handle == H_COMMAND)
            return device.write(Bytes(data.begin(), data.end()), withResponse, (arrivalUs + 999) / 1000)
                ? OK
                : ATT_APPLICATION_ERROR;
        if (handle == H_CCCD) {
            if (data.size() != 2)
                return ATT_INVALID_VALUE_LENGTH;
            const auto value = std::uint16_t(std::uint8_t(data.at(0)) | std::uint8_t(data.at(1)) << 8);
            if ((value & CCCD_NOTIFY) && !device.acceptsNotifications())
                return ATT_WRITE_NOT_PERMITTED;
            m_cccd = value;
            return OK;
        }
        return attribute(handle) ? ATT_WRITE_NOT_PERMITTED : ATT_INVALID_HANDLE;
    }

    // sm

    void securityManager(const Command &c, const Message &cmd, Reader &r)
    {
        switch (cmd.id) {
        case sm::ENCRYPT_START: {
            const std::uint8_t h = r.u8();
            if (!linkUp(h))
                return respond(cmd, Fields().u8(h).u16(NOT_CONNECTED));
            respond(cmd, Fields().u8(h).u16(OK));
            // The simulated device does not pair.
            return onLinkAfter(PAIRING_EVENTS * intervalMs(),
                [this, h] { event(SM, sm::EVT_BONDING_FAIL, Fields().u8(h).u16(PAIRING_NOT_SUPPORTED)); });
        }
        case sm::PASSKEY_ENTRY:
            // No pairing is ever under way that would wait for a passkey.
            return respond(cmd, Fields().u16(WRONG_STATE));
        case sm::SET_BONDABLE_MODE:
            m_bondable = r.u8() != 0;
            return respond(cmd, {});
        default:
            return respond(cmd, plainResponse(c, cmd.payload));
        }
    }

    // the simulated peripherals

    bool linkUp(std::uint8_t h) const { return h == LINK_HANDLE && m_linked; }

    GattTable table() const { return GattTable(m_options.peripherals.at(m_peer).name, m_cccd); }

    std::optional<Attribute> attribute(std::uint16_t handle) const { return table().find(handle); }

    Address peerAddress(int index) const { return wireAddress(m_options.peripherals.at(index)); }

    void advertiseRound()
    {
        if (!m_scanning)
            return;
        for (const QByteArray &report :
            scanRound(m_options.peripherals, m_discoverMode, m_active, m_linked ? m_peer : -1))
            event(GAP, gap::EVT_SCAN_RESPONSE, report);
    }

    struct Prepared {
        std::uint16_t handle;
        std::uint16_t offset;
        QByteArray data;
    };

    // The thread first: it outlives everything that has timers on it.
    DongleThread m_thread;
    DongleOptions m_options;
    QObject *m_ctx = nullptr;
    mutable std::recursive_mutex m_mutex;
    PtyPort m_port;
    QTimer *m_scanTimer = nullptr;
    QTimer *m_deviceTimer = nullptr;
    QElapsedTimer m_deviceClock;
    qint64 m_virtualUs = 0; ///< the link's and devices' clock on virtual time
    LinkTiming m_air { DONGLE_LINK };
    qint64 m_requestEventUs = 0; ///< the event that carried the request of the procedure ending
    bool m_pulled = false;
    int m_enumerations = 0;
    bool m_scanning = false;
    std::uint8_t m_discoverMode = gap::DISCOVER_OBSERVATION;
    bool m_connecting = false;
    bool m_linked = false;
    int m_linkGeneration = 0;
    bool m_procedure = false;
    bool m_active = false;
    bool m_bondable = false;
    int m_peer = -1;
    int m_attempt = 0;
    std::uint16_t m_interval = 0;
    std::uint16_t m_timeout = 0;
    std::uint16_t m_latency = 0;
    std::uint16_t m_cccd = 0;
    std::vector<std::pair<Address, std::uint8_t>> m_whitelist;
    std::map<std::uint16_t, QByteArray> m_store;
    std::vector<Prepared> m_prepared;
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

int EmulatedBled112::enumerations() const
{
    return m_agent->enumerations();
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

qint64 EmulatedBled112::nowMs() const
{
    return m_agent->nowUs() / 1000;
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

bool EmulatedBled112::isScanning() const
{
    return m_agent->isScanning();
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
