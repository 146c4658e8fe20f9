#pragma once

#include "ble/pacer.h"
#include "emulator/ble/sim_device.h"
#include "emulator/bled112/dongle_wire.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ble::emu {

/// One simulated VX1PRF device the emulated dongle can hear and connect to.
struct PeripheralConfig {
    QString name = QStringLiteral("VX1PRF OTA");
    QString address = QStringLiteral("C0:FF:EE:00:00:01");
    std::uint8_t addressType = wire::ADDRESS_RANDOM;
    int rssi = -60;
    /// The name only in the scan response, which the dongle gets only with active scanning.
    bool nameInScanResponse = false;
};

/// What the dongle was doing when "plugged in" (left over from an earlier run).
enum class LeftOver { None, Scanning, Connected };

struct DongleOptions {
    QList<PeripheralConfig> peripherals { PeripheralConfig {} };
    LeftOver leftOver = LeftOver::None;
    /// Devices follow real time (the emulated program); otherwise only advanceDevices() moves them.
    bool realTimeDevices = false;
    int scanIntervalMs = 50; ///< a scan response round about this often
    int connectDelayMs = 20; ///< connect_direct to connection_status
    /// After system_reset: how long the dongle is off the bus before its port comes back.
    int reenumerateMs = 1000;
    /// The dongle's own address (system_address_get).
    QString address = QStringLiteral("00:07:80:5A:A5:01");
};

/// Faults, each armed until used up.
struct DongleFaults {
    bool connectNeverCompletes = false; ///< connect_direct is accepted, the link never comes
    int earlyDisconnects = 0; ///< next N connects end with 0x023E right after connecting
    int buffersFullWrites = 0; ///< next N write_commands answer 0x0182
    int dropResponseAfter = 0; ///< the Nth command from now (1-based) is lost unanswered
    QByteArray noiseBeforeNextResponse; ///< written just before the next response
};

/// One command the dongle received.
struct CommandRecord {
    std::uint8_t cls = 0;
    std::uint8_t id = 0;
    QByteArray payload;
};

/**
 * An emulated BLED112 on a pseudo-terminal: speaks BGAPI as the dongle does, advertises the
 * configured devices and connects them to simulated OTA devices. Runs on its own thread, so a
 * host in any thread can talk to it through the pty path. Public calls are thread-safe.
 *
 * It answers every well-formed command of the dongle's command set, with the dongle's errors
 * for a wrong state, a link that is not up or parameters out of bounds; a malformed or unknown
 * command gets system_protocol_error. Over a link, time goes in connection events (LinkTiming,
 * with the dongle's figures and the interval the connect used): a command's response comes at
 * once; a write without response is queued for the next events, at most DONGLE_LINK's packets
 * each, and answered "buffers full" while the dongle holds as many as it can; an attribute
 * procedure's results and completion come in the event after the one that carried its request;
 * the device's notifications come an interval after the event that brought the write, so a host
 * always has the response (and, for an acknowledged write, the completion) before the
 * notification. system_reset drops the port;
 * after DongleOptions::reenumerateMs it comes back under a new path, as a re-enumerated dongle
 * does.
 */
class EmulatedBled112 {
public:
    /// @throws std::runtime_error when no pseudo-terminal can be made.
    explicit EmulatedBled112(DongleOptions options = {});
    ~EmulatedBled112();

    EmulatedBled112(const EmulatedBled112 &) = delete;
    EmulatedBled112 &operator=(const EmulatedBled112 &) = delete;

    /// @return the path the host opens, e.g. "/dev/pts/7"; a new one after each system_reset.
    QString portPath() const;
    /// How many times the dongle has come back on the bus after a system_reset.
    int enumerations() const;
    /// @return the OTA device behind peripheral @p index.
    std::shared_ptr<SimDevice> device(int index = 0) const;

    void setFaults(const DongleFaults &faults);
    /// Writes @p bytes to the host as they are (noise, half frames).
    void injectBytes(const QByteArray &bytes);
    /// The peripheral ends the link with @p reason (e.g. 0x0213, 0x0208).
    void disconnectFromRemote(std::uint16_t reason);
    /// Pulls the dongle: the pty master closes and the host sees its port die.
    void unplug();
    bool isUnplugged() const;

    /// Moves every device's time on by @p ms; answers that fall due are written before it returns.
    void advanceDevices(qint64 ms);
    /**
     * The clock of the link and the devices: real time with DongleOptions::realTimeDevices,
     * else the virtual time that advanceDevices() and the link's air time have moved on (an
     * acknowledged write, for one, takes it on to the event that brings its answer).
     */
    qint64 nowMs() const;
    /// Bytes handed to the host so far.
    std::uint64_t bytesQueued() const;
    /// Every command received, in order.
    QList<CommandRecord> commands() const;
    bool isConnected() const;
    bool isScanning() const;
    /// The notification configuration the host wrote (0 off, 1 notifications).
    std::uint16_t cccd() const;

private:
    class Agent;
    std::unique_ptr<Agent> m_agent;
};

/**
 * Virtual time for a worker talking to an EmulatedBled112: every sleep advances the devices and
 * then waits (bounded by real time) until the host has taken in what they answered, so a poll
 * right after the sleep sees the answer. Its time is the dongle's clock: the sleeps and the air
 * time of the link.
 */
class LinkedPacer : public Pacer {
public:
    /**
     * @param dongle the emulated dongle.
     * @param hostBytes bytes the host transport has received and dispatched so far.
     * @param settleMs real-time bound of the wait for the host.
     */
    LinkedPacer(EmulatedBled112 &dongle, std::function<std::uint64_t()> hostBytes, int settleMs = 3000);
    void sleepMs(int ms) override;
    qint64 nowMs() const { return m_dongle.nowMs(); }

private:
    EmulatedBled112 &m_dongle;
    std::function<std::uint64_t()> m_hostBytes;
    int m_settleMs;
};

/**
 * Starts an emulated dongle with one simulated device that follows real time, for a program
 * that runs on it rather than on hardware.
 * @return the dongle; its portPath() is what the transport opens.
 * @throws std::runtime_error when no pseudo-terminal can be made.
 */
std::unique_ptr<EmulatedBled112> startEmulatedDongle();

} // namespace ble::emu
