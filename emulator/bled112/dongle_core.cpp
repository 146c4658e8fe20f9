/*
 * Holds the state the command classes share and turns it into frames for the host. The constructor
 * opens the port and makes the devices; setUp must then run on the dongle's thread before a scan
 * starts, since it creates the scan timer. Commands and timers change the link and the scan, and
 * what they cause leaves through respond and event. The devices move either with a real clock or
 * with virtual time, and their notifications come back through notify. A generation count on the
 * link makes late timers harmless.
 */
#include "emulator/bled112/dongle_core.h"

#include "emulator/bled112/advertising.h"
#include "emulator/bled112/gatt_table.h"

#include <QtGlobal>

#include <algorithm>
#include <exception>

namespace ble::emu::dongle {

using namespace wire;

namespace {

constexpr int DEVICE_TICK_MS = 10;

// Connection parameter bounds the Bluetooth standard allows.
constexpr std::uint16_t INTERVAL_MIN = 6, INTERVAL_MAX = 3200;
constexpr std::uint16_t TIMEOUT_MIN = 10, TIMEOUT_MAX = 3200;
constexpr std::uint16_t LATENCY_MAX = 500;

} // namespace

bool linkParametersValid(
    std::uint16_t intervalMin, std::uint16_t intervalMax, std::uint16_t timeout, std::uint16_t latency)
{
    if (intervalMin < INTERVAL_MIN || intervalMax > INTERVAL_MAX || intervalMin > intervalMax
        || timeout < TIMEOUT_MIN || timeout > TIMEOUT_MAX || latency > LATENCY_MAX)
        return false;
    // The supervision time-out must outlast (1 + latency) connection intervals, twice over.
    return timeout * 10.0 > (1 + latency) * intervalMax * 1.25 * 2;
}

DongleCore::DongleCore(DongleOptions options, QObject *context, PtyPort::CommandHandler onCommand)
    : m_options(std::move(options))
    , m_context(context)
    , m_port(m_mutex, std::move(onCommand))
{
    m_port.open();
    for (int i = 0; i < m_options.peripherals.size(); ++i) {
        auto dev = std::make_shared<SimDevice>();
        dev->setAddress(m_options.peripherals.at(i).address);
        dev->setName(m_options.peripherals.at(i).name);
        // The index captured here is the peripheral's place in the options and also the device's
        // place in m_devices, so both lists must keep the same order.
        dev->setNotifier([this, i](const Bytes &value) { notify(i, value); }, this);
        m_devices.push_back(dev);
    }
}

void DongleCore::setUp()
{
    m_port.watch(m_context);
    m_scanTimer = new QTimer(m_context);
    m_scanTimer->setInterval(m_options.scanIntervalMs);
    QObject::connect(m_scanTimer, &QTimer::timeout, m_context, [this] {
        std::lock_guard<std::recursive_mutex> l(m_mutex);
        advertiseRound();
    });
    if (m_options.realTimeDevices) {
        m_deviceTimer = new QTimer(m_context);
        m_deviceTimer->setInterval(DEVICE_TICK_MS);
        // The clock has to run before openLink below, which starts the link's air time from it.
        m_deviceClock.start();
        QObject::connect(m_deviceTimer, &QTimer::timeout, m_context, [this] {
            std::lock_guard<std::recursive_mutex> l(m_mutex);
            const qint64 now = m_deviceClock.elapsed();
            for (auto &d : m_devices)
                d->advanceTo(now);
        });
        m_deviceTimer->start();
    }
    if (m_options.leftOver == LeftOver::Scanning) {
        // The first round comes after one timer interval, unlike startScan, which sends one at
        // once.
        scan.scanning = true;
        m_scanTimer->start();
    } else if (m_options.leftOver == LeftOver::Connected && !m_devices.empty()) {
        // Peripheral 0 with an interval of 12.5 ms, a time-out of 1500 ms and no latency.
        openLink(0, 10, 150, 0);
    }
}

void DongleCore::shutDown()
{
    unplug();
    delete m_scanTimer;
    delete m_deviceTimer;
    // startScan and stopScan use the scan timer unchecked, so neither may be called after this.
    m_scanTimer = m_deviceTimer = nullptr;
}

void DongleCore::unplug()
{
    m_pulled = true;
    m_port.close();
}

bool DongleCore::replug()
{
    if (m_pulled)
        return false;
    try {
        m_port.open();
    } catch (const std::exception &e) {
        qWarning("emulated BLED112 did not come back: %s", e.what());
        return false;
    }
    m_port.watch(m_context);
    ++m_enumerations;
    return true;
}

void DongleCore::respond(const Message &cmd, const QByteArray &payload)
{
    // The noise goes out unframed and is cleared, so it precedes one response only. Events do not
    // trigger it.
    if (!faults.noiseBeforeNextResponse.isEmpty()) {
        m_port.write(faults.noiseBeforeNextResponse);
        faults.noiseBeforeNextResponse.clear();
    }
    m_port.write(frame(Message { false, cmd.cls, cmd.id, payload }));
}

void DongleCore::event(std::uint8_t cls, std::uint8_t id, const QByteArray &payload)
{
    m_port.write(frame(Message { true, cls, id, payload }));
}

void DongleCore::notify(int index, const Bytes &value)
{
    // A device may call this from within moveDevicesTo while the same thread holds the lock, which
    // is why the mutex is recursive.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A value is dropped, not kept for later, unless this device is on the link and the host has
    // enabled notifications since the link came up.
    if (!link.up || link.peer != index || !(link.cccd & CCCD_NOTIFY))
        return;
    event(ATTCLIENT, att::EVT_ATTRIBUTE_VALUE,
        Fields()
            .u8(LINK_HANDLE)
            .u16(H_NOTIFY)
            .u8(att::VALUE_NOTIFY)
            .array(QByteArray(reinterpret_cast<const char *>(value.data()), int(value.size()))));
}

Address DongleCore::peerAddress(int index) const
{
    return wireAddress(peripheral(index));
}

qint64 DongleCore::linkNowUs() const
{
    return m_options.realTimeDevices ? m_deviceClock.nsecsElapsed() / 1000 : m_virtualUs;
}

void DongleCore::moveDevicesTo(qint64 us)
{
    m_virtualUs = std::max(m_virtualUs, us);
    // Devices count whole milliseconds, rounded down: at 12500 us they stand at 12.
    for (auto &d : m_devices)
        d->advanceTo(m_virtualUs / 1000);
}

void DongleCore::advanceDevices(qint64 ms)
{
    moveDevicesTo(m_virtualUs + std::max<qint64>(0, ms) * 1000);
}

void DongleCore::openLink(int target, std::uint16_t interval, std::uint16_t timeout, std::uint16_t latency)
{
    link.up = true;
    // Timers set through onLinkAfter for an earlier link compare this number and do nothing.
    ++link.generation;
    link.peer = target;
    link.cccd = 0;
    link.procedure = false;
    link.prepared.clear();
    link.interval = interval;
    link.timeout = timeout;
    link.latency = latency;
    // The link's fields are complete before the status event, which reads them back.
    link.air.start(linkNowUs(), interval);
    device(target).setLinkIntervalMs(linkIntervalMs(interval));
    event(CONNECTION, conn::EVT_STATUS,
        connectionStatus(LINK_HANDLE, conn::FLAG_CONNECTED | conn::FLAG_COMPLETED));
}

void DongleCore::dropLink(std::uint16_t reason)
{
    forgetLink();
    event(CONNECTION, conn::EVT_DISCONNECTED, Fields().u8(LINK_HANDLE).u16(reason));
}

void DongleCore::forgetLink()
{
    // The peer index stays, so code that reads it must also look at up.
    link.up = false;
    ++link.generation;
    link.cccd = 0;
    link.procedure = false;
    link.prepared.clear();
}

QByteArray DongleCore::connectionStatus(std::uint8_t handle, std::uint8_t flags) const
{
    // Since the peer index outlives the link, the flags decide: with 0 the address and parameters
    // are sent as zeros.
    const bool ours = handle == LINK_HANDLE && flags != 0 && link.peer >= 0;
    Fields f;
    f.u8(handle).u8(flags).address(ours ? peerAddress(link.peer) : Address {});
    f.u8(ours ? peripheral(link.peer).addressType : 0);
    f.u16(ours ? link.interval : 0).u16(ours ? link.timeout : 0).u16(ours ? link.latency : 0).u8(NOT_BONDED);
    return f;
}

int DongleCore::intervalMs() const
{
    return linkIntervalMs(link.interval);
}

void DongleCore::startScan(std::uint8_t mode)
{
    scan.scanning = true;
    scan.discoverMode = mode;
    advertiseRound();
    m_scanTimer->start();
}

void DongleCore::stopScan()
{
    m_scanTimer->stop();
    scan.scanning = scan.connecting = false;
    // A connect still pending compares this number and gives up.
    ++scan.attempt;
}

void DongleCore::advertiseRound()
{
    if (!scan.scanning)
        return;
    for (const QByteArray &report :
        scanRound(m_options.peripherals, scan.discoverMode, scan.active, link.up ? link.peer : -1))
        event(GAP, gap::EVT_SCAN_RESPONSE, report);
}

} // namespace ble::emu::dongle
