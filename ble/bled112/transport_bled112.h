#pragma once

#include "ble/bled112/bgapi.h"
#include "ble/pacer.h"
#include "ble/transport.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class QThread;

namespace ble::bled112 {

/// USB identity of the dongle.
constexpr std::uint16_t USB_VENDOR_ID = 0x2458;
constexpr std::uint16_t USB_PRODUCT_ID = 0x0001;
constexpr qint32 BAUD_RATE = 115200;

/// Every bounded wait of the transport, in milliseconds (counts where named so).
struct Timeouts {
    int responseMs = 1000; ///< a command's response
    int resyncPauseMs = 100; ///< after the first end_procedure, before the stream is trusted
    int partialFrameMs = 100; ///< a half frame older than this is dropped
    int connectMs = 8000; ///< connect_direct until connection_status
    int connectAttempts = 3; ///< tries when the link fails to be established (0x023E)
    int procedureMs = 5000; ///< an attclient procedure until procedure_completed
    int disconnectMs = 2000; ///< connection_disconnect until the disconnected event
    int writeRetryPauseMs = 15; ///< about one connection interval, while the buffers are full
    int writeRetries = 400; ///< retries of one write without response before giving up
};

/// One entry of the table of devices heard during a scan.
struct DiscoveredDevice {
    QString name; ///< from the advertisement or scan response; empty when none was heard
    QString address;
    int rssi = 0;
    std::uint8_t addressType = bgapi::ADDRESS_PUBLIC;
};

/// The devices heard during one scan, keyed by address text.
using DeviceTable = std::map<QString, DiscoveredDevice>;

/**
 * A BGAPI central on a BLED112 dongle behind a serial port. Calls are synchronous and come from
 * one caller thread (the worker); a reader thread owns the port and delivers responses, events,
 * scan reports and notifications. Every wait is bounded by Timeouts and ends in a
 * TransportError, never a hang.
 *
 * Callbacks run on the reader thread; they must not call back into the transport.
 */
class Bled112Transport : public Transport {
public:
    /// Called for every advertising packet heard during a scan.
    using AdvertisementCallback
        = std::function<void(const DeviceTable &devices, const QString &address, int packetType)>;

    /// Finds the dongle by its USB vendor and product ids when started.
    Bled112Transport();
    /**
     * @param portPath the serial port to open; empty means "find the dongle by USB ids". Only
     *        our own code picks the path (tests, the emulated dongle); users never give one.
     * @param timeouts the bounds of every wait.
     * @param pacer the pauses (resync, buffers full); nullptr means defaultPacer().
     */
    explicit Bled112Transport(QString portPath, Timeouts timeouts = {}, Pacer *pacer = nullptr);
    ~Bled112Transport() override;

    Bled112Transport(const Bled112Transport &) = delete;
    Bled112Transport &operator=(const Bled112Transport &) = delete;

    /**
     * Opens the port and normalises the dongle's state: ends any procedure, checks the dongle
     * answers, disconnects every connection slot left from an earlier run.
     * @throws TransportError when no dongle is found, the port does not open or the dongle
     *         does not answer.
     */
    void start();
    /**
     * Ends the scan or connection in progress, disconnects and closes the port. Always
     * releases the port and the reader thread, also when the dongle is gone.
     * @throws TransportError after the release when a step that should have worked failed.
     */
    void stop();
    bool isStarted() const;

    /**
     * Scans for @p durationMs, calling @p onAdvertisement for every advertising packet heard.
     * @param stop looked at every few ms; true ends the scan early (it still ends cleanly).
     * @return the table of devices heard.
     * @throws TransportError when the scan cannot run or the dongle is lost.
     */
    DeviceTable scanDevices(
        int durationMs, const AdvertisementCallback &onAdvertisement, const std::function<bool()> &stop = {});

    /// The port this transport opened (empty before start).
    QString portPath() const;

    /**
     * Closes the port of every transport of this process that still holds one, from any thread,
     * for an exit that cannot wait for the workers: the port's lock file would stay behind and
     * keep the dongle from every other user. Waits at most @p boundMs for each port.
     */
    static void releaseAllPorts(int boundMs);
    /// Bytes received and dispatched so far; lets a test wait until the stream has settled.
    std::uint64_t bytesReceived() const { return m_bytesReceived.load(); }
    /// Time a scan lasts when Transport::scan gets 0 or less.
    static constexpr int DEFAULT_SCAN_MS = 3000;

    // Transport
    void scan(int durationMs, const ScanCallback &onReport) override;
    void connect(const QString &address, const ConnectionParams &params) override;
    void subscribe(const NotificationCallback &onNotification) override;
    void write(const Bytes &data, WriteMode mode) override;
    void disconnect() override;
    bool isConnected() const override;

private:
    class Io;
    friend class Io;

    struct Connection {
        std::uint8_t handle = 0;
        QString address;
        std::uint16_t commandHandle = 0;
        std::uint16_t notifyHandle = 0;
        std::uint16_t cccdHandle = 0;
        bool subscribed = false;
        bool procedureOutstanding = false; ///< an attclient procedure not yet completed
        /// The device's answer to the write that turned notifications on, once it refused it.
        std::optional<std::uint16_t> notificationsRefused;
    };

    // Reader thread side
    void dispatch(const bgapi::Packet &packet);
    void markDead(const QString &reason);
    void addReceived(std::uint64_t n) { m_bytesReceived.fetch_add(n); }

    // Caller side
    void openPort();
    void closePort();
    void send(const bgapi::Packet &packet);
    bgapi::Packet command(const bgapi::Packet &packet, const char *what);
    std::uint16_t commandResult(const bgapi::Packet &packet, const char *what);
    /// Waits for an event accepted by @p match; a disconnection of @p linkHandle ends the wait.
    bgapi::Packet waitEvent(const std::function<bool(const bgapi::Packet &)> &match, int timeoutMs,
        const char *what, std::optional<std::uint8_t> linkHandle);
    void clearEvents();
    void softReset();
    void connectOnce(const bgapi::BdAddr &addr, const QString &address, const ConnectionParams &params);
    void discoverHandles();
    void awaitOutstandingProcedure();
    void setProcedureOutstanding(bool outstanding);
    void requireConnection(const char *what) const;
    void checkCaller() const;
    void throwIfDead() const;
    [[noreturn]] void fail(const QString &message) const;

    QString m_portPath;
    QString m_openedPath;
    Timeouts m_timeouts;
    Pacer *m_pacer;

    QThread *m_thread = nullptr;
    Io *m_io = nullptr;
    bool m_started = false;

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> m_pending; ///< (class, id) awaited
    std::optional<bgapi::Packet> m_response;
    std::optional<QString> m_pendingError;
    std::deque<bgapi::Packet> m_events;
    std::optional<QString> m_dead;
    std::optional<Connection> m_connection;
    std::optional<std::uint16_t> m_linkLost; ///< reason, once the current link has gone
    DeviceTable m_table;
    bool m_scanning = false;

    std::mutex m_callbackMutex; ///< held while a callback runs, so clearing one waits for it
    AdvertisementCallback m_onAdvertisement;
    NotificationCallback m_onNotification;

    std::atomic<std::uint64_t> m_bytesReceived { 0 };
};

/// @return the system locations of every serial port with the dongle's USB ids, in order.
QStringList findDonglePorts();

} // namespace ble::bled112
