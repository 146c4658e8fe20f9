#pragma once

#include "ble/pacer.h"
#include "ble/transport.h"
#include "emulator/ble/link_timing.h"
#include "emulator/ble/sim_device.h"

#include <memory>
#include <mutex>
#include <vector>

class QObject;

namespace ble::emu {

/**
 * An in-process Transport over a SimDevice, so the run jobs and the workers' job handling run
 * without a radio. Writes take the air time of a BLE 4.x link (LinkTiming, with the system
 * stack's figures and the connect's interval): a write without response returns at once while
 * the host's buffer has room and waits for room when it is full; a write with response returns
 * when its response comes, an event after the one that carried it. The device gets each write
 * with the time of its event and answers one connection interval later at the earliest, so a
 * write always returns before the notification it causes.
 *
 * Time comes in one of three ways:
 * - with a VirtualPacer, the device's time follows the pacer's sleeps and answers are delivered
 *   on the sleeping thread (tests on virtual time);
 * - in real time (the emulated program's system stack), the device follows the clock; its answers
 *   are delivered as events of the thread that made the transport, which must keep its events
 *   going while it waits (as the system stack's pacer does), and waits go through the given pacer
 *   like the real stack's: an acknowledged write takes a connection interval, a scan its duration;
 * - with neither, only SimDevice::advance() moves the device (unit tests), and writes never wait.
 */
class FakeTransport : public Transport {
public:
    struct Write {
        Bytes data;
        WriteMode mode;
    };

    /// How the fake follows real time.
    struct RealTime {
        /// Every wait of the transport; must keep the calling thread's events going.
        std::shared_ptr<Pacer> pacer;
        /// The stack's own discovery time, for a scan that asks for the default.
        int defaultScanMs = 0;
    };

    /// @param pacer when given, the device's time follows it (listener removed on destruction).
    explicit FakeTransport(SimDevice &device, VirtualPacer *pacer = nullptr);
    /// Real time on the calling thread's events; see the class text.
    FakeTransport(SimDevice &device, RealTime realTime);
    ~FakeTransport() override;

    FakeTransport(const FakeTransport &) = delete;
    FakeTransport &operator=(const FakeTransport &) = delete;

    /// Reported by scan(); by default the device itself with RSSI -60.
    void setScanReports(std::vector<ScanReport> reports);
    /// The write with this 0-based number (counting every write) fails and drops the link.
    void failWriteAt(int index);
    /// What WriteMode::Default means for this fake (default: with response).
    void setDefaultIsWithResponse(bool withResponse);

    void scan(int durationMs, const ScanCallback &onReport) override;
    void connect(const QString &address, const ConnectionParams &params) override;
    /// @throws TransportError when not connected or the device refuses notifications.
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
    void requireLink(const char *what) const;
    /// Now on the clock the transport follows, in microseconds.
    qint64 nowUs() const;
    /// Waits until @p tUs on that clock; @return false when the transport has no clock to wait on.
    bool waitUntilUs(qint64 tUs);
    /// Queues one packet on the air, waiting while the buffer is full; @return its event's time.
    qint64 putOnAir();

    SimDevice &m_device;
    VirtualPacer *m_pacer;
    RealTime m_realTime;
    int m_listenerId = 0;
    std::unique_ptr<QObject> m_clock; ///< real time: owns the timer that moves the device on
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
    LinkTiming m_air { SYSTEM_STACK_LINK };
};

} // namespace ble::emu
