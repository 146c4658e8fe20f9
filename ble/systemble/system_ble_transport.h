#pragma once

#include "ble/transport.h"

#include <QBluetoothDeviceInfo>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyController>
#include <QLowEnergyService>
#include <QString>

#include <functional>
#include <memory>

class QEventLoop;
class QObject;
class QThread;

namespace ble::systemble {

/// Bounds of the waits on the system stack, in milliseconds. Qt adds none of its own.
struct SystemBleTimeouts {
    int scanMs = 5000; ///< discovery duration when the caller asks for the default
    int connectMs = 10000; ///< connect, service and characteristic discovery together
    int operationMs = 10000; ///< one acknowledged write or one switch of notifications
    int disconnectMs = 3000; ///< waiting for the link to close
};

/**
 * The OTA device reached through the operating system's BLE stack (Qt Bluetooth; BlueZ over
 * D-Bus on Linux). Qt's controller cannot be injected, so this class wraps it behind the
 * Transport interface.
 *
 * Every Qt Bluetooth object it makes belongs to the thread that constructed the transport;
 * call it only from that thread. A call blocks by running that thread's event loop until Qt
 * has answered or the call's time-out has passed, so events, notifications included, keep
 * being delivered while it waits.
 */
class SystemBleTransport : public Transport {
public:
    explicit SystemBleTransport(SystemBleTimeouts timeouts = {});
    ~SystemBleTransport() override;

    SystemBleTransport(const SystemBleTransport &) = delete;
    SystemBleTransport &operator=(const SystemBleTransport &) = delete;

    /**
     * Low-energy discovery; each device is reported once, after the discovery, in the order
     * of the stack's list.
     * @param durationMs discovery time; 0 or less means SystemBleTimeouts::scanMs.
     * @throws TransportError when the stack cannot scan (no adapter, adapter off).
     */
    void scan(int durationMs, const ScanCallback &onReport) override;

    /**
     * Connects, then finds the service that holds the command and the response
     * characteristic. A device the stack does not know yet is looked for first. The whole
     * step is bounded by SystemBleTimeouts::connectMs. The parameters cannot be set on this
     * stack and are ignored.
     * @throws TransportError when the address is malformed, the device is not found, the stack
     *         refuses, the time-out passes, the link drops or the device lacks the OTA service.
     */
    void connect(const QString &address, const ConnectionParams &params) override;

    /**
     * Turns notifications of the response characteristic on. When they are on already they
     * are turned off and on again, since the stack refuses a second start.
     * @throws TransportError when not connected, refused or not answered in time.
     */
    void subscribe(const NotificationCallback &onNotification) override;

    /**
     * Writes the command characteristic. With response (and in the default mode, which is
     * Qt's default: with response) it returns after the device's acknowledgement; without
     * response once Qt has queued it. A failure of an unacknowledged write is raised by the
     * next call.
     * @throws TransportError when not connected, the link is lost or the write is refused.
     */
    void write(const Bytes &data, WriteMode mode) override;

    /// Closes the link and drops the controller; does nothing when not connected.
    void disconnect() override;

    bool isConnected() const override;

private:
    enum class Wake { Done, TimedOut };

    /// Runs the event loop until @p done holds or @p timeoutMs passes.
    Wake waitUntil(const std::function<bool()> &done, int timeoutMs);
    void wake();
    /// Disconnects @p controller and waits (bounded) until it is unconnected.
    void closeController(QLowEnergyController *controller);
    void requireThread() const;
    /// @throws TransportError when the link is gone or an earlier write failed.
    void requireReady();
    std::unique_ptr<QLowEnergyController> tryConnect(const QBluetoothDeviceInfo &info, int timeoutMs,
        QLowEnergyController::Error &error, QString &errorText);
    QBluetoothDeviceInfo findDevice(const QBluetoothAddress &address, int timeoutMs);
    void findOtaService(int timeoutMs);
    void writeNotificationConfig(const QByteArray &value);
    void teardown();
    void onNotification(const QLowEnergyCharacteristic &characteristic, const QByteArray &value);

    SystemBleTimeouts m_timeouts;
    QThread *m_thread;
    std::unique_ptr<QObject> m_context; ///< receiver of every Qt connection, dies first
    QEventLoop *m_waitLoop = nullptr;

    QString m_address;
    std::unique_ptr<QLowEnergyController> m_controller;
    std::unique_ptr<QLowEnergyService> m_service;
    QLowEnergyCharacteristic m_command;
    QLowEnergyCharacteristic m_responseChar;
    bool m_linkLost = false;
    bool m_notifying = false;
    QString m_pendingError; ///< failure of an unacknowledged write or a lost link
    NotificationCallback m_callback;

    // State of the one request being waited for.
    bool m_ackSeen = false;
    QLowEnergyService::ServiceError m_serviceError = QLowEnergyService::NoError;
};

} // namespace ble::systemble
