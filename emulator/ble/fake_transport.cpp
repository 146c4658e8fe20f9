#include "emulator/ble/fake_transport.h"

#include "ble/errors.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <cstdio>
#include <exception>

namespace ble::emu {

namespace {

/// How often a device on real time looks whether an answer has come due.
constexpr int DEVICE_TICK_MS = 2;

/// One clock for every device on real time, so a device handed from one link to the next keeps
/// a time that only moves forward.
const QElapsedTimer &realTimeClock()
{
    static const QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock;
}

qint64 realTimeMs()
{
    return realTimeClock().elapsed();
}

} // namespace

FakeTransport::FakeTransport(SimDevice &device, VirtualPacer *pacer)
    : m_device(device)
    , m_pacer(pacer)
{
    // The second argument also serves as the owner key, which the destructor passes to
    // clearNotifier().
    m_device.setNotifier([this](const Bytes &value) { notify(value); }, this);
    if (m_pacer) {
        SimDevice *dev = &m_device;
        m_listenerId = m_pacer->addListener([dev](qint64 nowMs) { dev->advanceTo(nowMs); });
    }
}

FakeTransport::FakeTransport(SimDevice &device, RealTime realTime)
    : m_device(device)
    , m_pacer(nullptr)
    , m_realTime(realTime)
    , m_clock(std::make_unique<QObject>())
{
    m_device.setNotifier([this](const Bytes &value) { notify(value); }, this);
    // The timer is a child of m_clock, so resetting m_clock deletes it; it fires only while this
    // thread runs an event loop.
    auto *tick = new QTimer(m_clock.get());
    tick->setTimerType(Qt::PreciseTimer);
    // Only a link moves the device on, so its answers are delivered on the linked thread alone.
    QObject::connect(tick, &QTimer::timeout, m_clock.get(), [this] {
        if (isConnected())
            m_device.advanceTo(realTimeMs());
    });
    tick->start(DEVICE_TICK_MS);
}

FakeTransport::~FakeTransport()
{
    // The timer goes first because its handler uses this object and the device.
    m_clock.reset();
    if (m_pacer)
        m_pacer->removeListener(m_listenerId);
    m_device.clearNotifier(this);
}

void FakeTransport::setScanReports(std::vector<ScanReport> reports)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanReports = std::move(reports);
    // Kept apart from the list so that an empty list means a scan that finds nothing, not the
    // default report of the device itself.
    m_scanReportsSet = true;
}

// Counts from 0 over the writes recorded since construction, reconnects included: index 2 fails
// the third write.
void FakeTransport::failWriteAt(int index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failWriteAt = index;
}

void FakeTransport::setDefaultIsWithResponse(bool withResponse)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defaultWithResponse = withResponse;
}

void FakeTransport::scan(int durationMs, const ScanCallback &onReport)
{
    std::vector<ScanReport> reports;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_scanDurationMs = durationMs;
        reports = m_scanReportsSet ? m_scanReports
                                   : std::vector<ScanReport> { { m_device.name(), m_device.address(), -60 } };
    }
    // The discovery takes its time, as the stack's own does.
    const int duration = durationMs > 0 ? durationMs : m_realTime.defaultScanMs;
    if (m_pacer && duration > 0)
        m_pacer->sleepMs(duration);
    else if (m_realTime.pacer && duration > 0)
        m_realTime.pacer->sleepMs(duration);
    if (!onReport)
        return;
    for (const ScanReport &report : reports)
        onReport(report);
}

void FakeTransport::connect(const QString &address, const ConnectionParams &params)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (address.compare(m_device.address(), Qt::CaseInsensitive) != 0)
            throw TransportError("cannot connect to " + address.toStdString() + ": no such device");
        m_params = params;
        m_connected = true;
        m_air.start(nowUs(), params.intervalMax);
    }
    // The link paces the device's answers; this link, not an earlier one, gets them.
    m_device.setLinkIntervalMs(linkIntervalMs(params.intervalMax));
    m_device.setNotifier([this](const Bytes &value) { notify(value); }, this);
}

qint64 FakeTransport::nowUs() const
{
    if (m_pacer)
        return m_pacer->nowMs() * 1000;
    if (m_realTime.pacer)
        return realTimeClock().nsecsElapsed() / 1000;
    return m_device.nowMs() * 1000;
}

bool FakeTransport::waitUntilUs(qint64 tUs)
{
    Pacer *pacer = m_pacer ? static_cast<Pacer *>(m_pacer) : m_realTime.pacer.get();
    if (!pacer)
        return false;
    const qint64 now = nowUs();
    if (tUs > now)
        pacer->sleepMs(int(ceilMs(tUs - now)));
    return true;
}

qint64 FakeTransport::putOnAir()
{
    for (;;) {
        const qint64 now = nowUs();
        qint64 room;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            requireLink("write");
            room = m_air.roomAt(now);
            // Without a clock to wait on, the packet simply takes the first place that frees.
            if (room <= now || !(m_pacer || m_realTime.pacer))
                return m_air.send(std::max(now, room));
        }
        // The stack holds the write until the controller has taken an earlier one.
        waitUntilUs(room);
    }
}

// The caller must hold m_mutex; taking it here would lock it twice.
void FakeTransport::requireLink(const char *what) const
{
    if (!m_connected)
        throw TransportError(std::string(what) + " failed: not connected");
}

void FakeTransport::subscribe(const NotificationCallback &onNotification)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    requireLink("enabling notifications");
    if (!m_device.acceptsNotifications())
        throw TransportError("Notifications refused by the device");
    m_callback = onNotification;
    ++m_subscribes;
}

void FakeTransport::write(const Bytes &data, WriteMode mode)
{
    bool withResponse = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        requireLink("write");
        const int index = int(m_writes.size());
        m_writes.push_back({ data, mode });
        if (index == m_failWriteAt) {
            m_connected = false;
            m_callback = nullptr;
            throw TransportError("write failed: link lost");
        }
        withResponse
            = mode == WriteMode::WithResponse || (mode == WriteMode::Default && m_defaultWithResponse);
    }
    const qint64 eventUs = putOnAir();
    if (withResponse) {
        // The response comes in the connection event after the one that carried the write; the
        // device takes it only then, so nothing it answers can come during the write.
        qint64 intervalUs;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            intervalUs = m_air.intervalUs();
        }
        waitUntilUs(eventUs + intervalUs);
        std::lock_guard<std::mutex> lock(m_mutex);
        requireLink("write");
    }
    if (!m_device.write(data, withResponse, ceilMs(eventUs), this))
        throw TransportError("write failed: refused by the device");
}

void FakeTransport::disconnect()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connected = false;
    // A later connect() does not restore the callback, so subscribe() is needed again.
    m_callback = nullptr;
}

bool FakeTransport::isConnected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected;
}

std::vector<FakeTransport::Write> FakeTransport::writes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

int FakeTransport::subscribeCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscribes;
}

ConnectionParams FakeTransport::lastParams() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_params;
}

int FakeTransport::lastScanDurationMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scanDurationMs;
}

void FakeTransport::notify(const Bytes &value)
{
    NotificationCallback callback;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connected)
            return;
        // The copy lets the callback run unlocked, so it may itself call write() or disconnect().
        callback = m_callback;
    }
    if (!callback)
        return;
    // An exception from the callback is printed rather than passed back into the device that sent
    // the value; only types derived from std::exception are caught.
    try {
        callback(value);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fake transport: notification callback failed: %s\n", e.what());
    }
}

} // namespace ble::emu
