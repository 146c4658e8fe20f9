#pragma once

#include "ble/pacer.h"
#include "ble/transport.h"
#include "emulator/ble/sim_device.h"

#include <mutex>
#include <vector>

namespace ble::emu {

/**
 * An in-process Transport over a SimDevice, so the run jobs and the workers' job handling run
 * without a radio. With a VirtualPacer the device's time follows the pacer's sleeps, so late
 * answers arrive during polls. Notifications are delivered on the thread that writes or sleeps.
 */
class FakeTransport : public Transport {
public:
    struct Write {
        Bytes data;
        WriteMode mode;
    };

    /// @param pacer when given, the device's time follows it (listener removed on destruction).
    explicit FakeTransport(SimDevice &device, VirtualPacer *pacer = nullptr);
    ~FakeTransport() override;

    /// Reported by scan(); by default the device itself with RSSI -60.
    void setScanReports(std::vector<ScanReport> reports);
    /// The write with this 0-based number (counting every write) fails and drops the link.
    void failWriteAt(int index);
    /// What WriteMode::Default means for this fake (default: with response).
    void setDefaultIsWithResponse(bool withResponse);

    void scan(int durationMs, const ScanCallback &onReport) override;
    void connect(const QString &address, const ConnectionParams &params) override;
    void subscribe(const NotificationCallback &onNotification) override;
    void write(const Bytes &data, WriteMode mode) override;
    void disconnect() override;
    bool isConnected() const override;

    std::vector<Write> writes() const;
    int subscribeCount() const;
    ConnectionParams lastParams() const;
    int lastScanDurationMs() const;

private:
    void notify(const Bytes &value);

    SimDevice &m_device;
    VirtualPacer *m_pacer;
    int m_listenerId = 0;
    mutable std::mutex m_mutex;
    bool m_connected = false;
    NotificationCallback m_callback;
    std::vector<Write> m_writes;
    std::vector<ScanReport> m_scanReports;
    bool m_scanReportsSet = false;
    int m_failWriteAt = -1;
    bool m_defaultWithResponse = true;
    int m_subscribes = 0;
    ConnectionParams m_params;
    int m_scanDurationMs = 0;
};

} // namespace ble::emu
