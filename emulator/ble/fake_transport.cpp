#include "emulator/ble/fake_transport.h"

#include "ble/errors.h"

#include <cstdio>
#include <exception>

namespace ble::emu {

FakeTransport::FakeTransport(SimDevice &device, VirtualPacer *pacer)
    : m_device(device)
    , m_pacer(pacer)
{
    m_device.setNotifier([this](const Bytes &value) { notify(value); });
    if (m_pacer) {
        SimDevice *dev = &m_device;
        m_listenerId = m_pacer->addListener([dev](qint64 nowMs) { dev->advanceTo(nowMs); });
    }
}

FakeTransport::~FakeTransport()
{
    if (m_pacer)
        m_pacer->removeListener(m_listenerId);
    m_device.setNotifier(nullptr);
}

void FakeTransport::setScanReports(std::vector<ScanReport> reports)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scanReports = std::move(reports);
    m_scanReportsSet = true;
}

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
    if (m_pacer && durationMs > 0)
        m_pacer->sleepMs(durationMs);
    if (!onReport)
        return;
    for (const ScanReport &report : reports)
        onReport(report);
}

void FakeTransport::connect(const QString &address, const ConnectionParams &params)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (address.compare(m_device.address(), Qt::CaseInsensitive) != 0)
        throw TransportError("cannot connect to " + address.toStdString() + ": no such device");
    m_params = params;
    m_connected = true;
}

void FakeTransport::subscribe(const NotificationCallback &onNotification)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected)
        throw TransportError("cannot enable notifications: not connected");
    m_callback = onNotification;
    ++m_subscribes;
}

void FakeTransport::write(const Bytes &data, WriteMode mode)
{
    bool withResponse = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connected)
            throw TransportError("write failed: not connected");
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
    if (!m_device.write(data, withResponse))
        throw TransportError("write failed: refused by the device");
}

void FakeTransport::disconnect()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connected = false;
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
        callback = m_callback;
    }
    if (!callback)
        return;
    try {
        callback(value);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fake transport: notification callback failed: %s\n", e.what());
    }
}

} // namespace ble::emu
