#pragma once

#include "ble/bytes.h"

#include <QString>

#include <functional>

namespace ble {

/// Command characteristic: every command and data packet is written here.
constexpr char COMMAND_CHARACTERISTIC[] = "00005302-0000-0041-4c50-574953450000";
/// Response characteristic: every answer of the device arrives as a notification here.
constexpr char RESPONSE_CHARACTERISTIC[] = "00005303-0000-0041-4c50-574953450000";

/// How a write goes to the command characteristic.
enum class WriteMode {
    WithResponse, ///< GATT write request: returns after the device acknowledged it
    WithoutResponse, ///< GATT write command: returns once the transport has taken it
    Default, ///< names no mode: the transport's own default applies
};

/// One device report of a scan. The texts are as the transport writes them.
struct ScanReport {
    QString name;
    QString address;
    int rssi = 0;
};

enum class AddressType { Public, Random };

/// Connection parameters the dongle needs; the system stack may ignore them.
struct ConnectionParams {
    AddressType addressType = AddressType::Random;
    int intervalMin = 6; ///< units of 1.25 ms
    int intervalMax = 10; ///< units of 1.25 ms
    int supervisionTimeout = 150; ///< units of 10 ms
    int latency = 0; ///< slave latency, connection events
};

/**
 * A BLE central reaching one OTA device. Synchronous from the caller's side: every call blocks
 * until it is done, on the worker thread that calls it. Failures throw ble::TransportError
 * (or another ble::Error), never anything else.
 *
 * Callbacks may be called on any thread the transport chooses (for the notification callback,
 * also while the caller sleeps in its Pacer). A transport guards every callback it invokes:
 * nothing thrown by a callback escapes into the transport's own event delivery.
 */
class Transport {
public:
    using ScanCallback = std::function<void(const ScanReport &report)>;
    using NotificationCallback = std::function<void(const Bytes &value)>;

    virtual ~Transport() = default;

    /**
     * Scans for advertising devices and reports each one through @p onReport (the dongle
     * reports every advertisement as heard; the system stack reports each device once, after
     * the discovery).
     * @param durationMs scan time; 0 or less means the transport's default.
     * @throws TransportError when the scan cannot run.
     */
    virtual void scan(int durationMs, const ScanCallback &onReport) = 0;

    /**
     * Connects to @p address.
     * @throws TransportError when the connection fails.
     */
    virtual void connect(const QString &address, const ConnectionParams &params) = 0;

    /**
     * Enables notifications of the response characteristic (notifications, not indications,
     * without waiting for a write response). Calling it again on a connection where they are
     * already on succeeds and replaces the callback.
     * @throws TransportError when not connected or refused.
     */
    virtual void subscribe(const NotificationCallback &onNotification) = 0;

    /**
     * Writes @p data to the command characteristic as one write.
     * @throws TransportError when not connected, the link is lost or the write is refused.
     */
    virtual void write(const Bytes &data, WriteMode mode) = 0;

    /// Closes the link; a transport that is not connected does nothing.
    virtual void disconnect() = 0;

    virtual bool isConnected() const = 0;
};

} // namespace ble
