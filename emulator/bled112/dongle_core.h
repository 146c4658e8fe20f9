#pragma once

#include "emulator/ble/link_timing.h"
#include "emulator/ble/sim_device.h"
#include "emulator/bled112/dongle_wire.h"
#include "emulator/bled112/emulated_bled112.h"
#include "emulator/bled112/pty_port.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ble::emu::dongle {

/// The emulator serves one link, on connection slot 0.
constexpr std::uint8_t LINK_HANDLE = 0;

/// @return true when the Bluetooth standard allows these connection parameters together.
bool linkParametersValid(
    std::uint16_t intervalMin, std::uint16_t intervalMax, std::uint16_t timeout, std::uint16_t latency);

/// An attclient_prepare_write held until the execute.
struct PreparedWrite {
    std::uint16_t handle;
    std::uint16_t offset;
    QByteArray data;
};

/// The one link the dongle serves, on LINK_HANDLE.
struct Link {
    bool up = false;
    /// Moves on whenever the link comes or goes, so that what was timed for the old one lapses.
    int generation = 0;
    int peer = -1; ///< the peripheral on the link, or last on it
    std::uint16_t interval = 0;
    std::uint16_t timeout = 0;
    std::uint16_t latency = 0;
    std::uint16_t cccd = 0; ///< the notification configuration the host wrote
    bool procedure = false; ///< an attribute procedure is under way; one at a time
    std::vector<PreparedWrite> prepared;
    LinkTiming air { DONGLE_LINK };
};

/// The scan and the connect attempt, which the dongle runs one at a time.
struct Scan {
    bool scanning = false;
    std::uint8_t discoverMode = wire::gap::DISCOVER_OBSERVATION;
    bool active = false; ///< active scanning: scan responses are asked for
    bool connecting = false;
    /// Moves on with every connect and every end, so that an attempt ended meanwhile lapses.
    int attempt = 0;
};

/**
 * What every command class of the emulated dongle shares: its answers and events to the host,
 * the clock of the link and the devices, the link, the scan, the white list and the faults.
 * It runs on the dongle's thread; every call is made under mutex(), which its timers take too.
 */
class DongleCore {
public:
    /**
     * Opens the port and makes a simulated device for each configured peripheral.
     * @param context the dongle thread's context, which runs the timers and the port.
     * @param onCommand what takes each command from the host.
     * @throws std::runtime_error when no pseudo-terminal can be made.
     */
    DongleCore(DongleOptions options, QObject *context, PtyPort::CommandHandler onCommand);

    DongleCore(const DongleCore &) = delete;
    DongleCore &operator=(const DongleCore &) = delete;

    std::recursive_mutex &mutex() const { return m_mutex; }
    const DongleOptions &options() const { return m_options; }

    /// On the dongle's thread: the port, the timers, and what the dongle was left doing.
    void setUp();
    /// On the dongle's thread: pulls the dongle for good and stops its timers.
    void shutDown();

    // The port

    PtyPort &port() { return m_port; }
    const PtyPort &port() const { return m_port; }
    /// Pulls the dongle: its port closes and does not come back.
    void unplug();
    /**
     * The dongle comes back on the bus under a new port, unless it was pulled.
     * @return false when it stays away.
     */
    bool replug();
    /// How many times the dongle has come back.
    int enumerations() const { return m_enumerations; }

    /// The response to @p cmd, after the noise a fault has armed.
    void respond(const wire::Message &cmd, const QByteArray &payload);
    void event(std::uint8_t cls, std::uint8_t id, const QByteArray &payload);

    // The peripherals and their devices

    const PeripheralConfig &peripheral(int index) const { return m_options.peripherals.at(index); }
    wire::Address peerAddress(int index) const;
    SimDevice &device(int index) const { return *m_devices.at(std::size_t(index)); }
    std::shared_ptr<SimDevice> sharedDevice(int index) const { return m_devices.at(std::size_t(index)); }

    // Time

    /// The clock of the link and the devices: real time, or the virtual time moved on by
    /// advanceDevices() and by the air time of the link's acknowledged procedures.
    qint64 linkNowUs() const;
    /// Virtual time: moves the devices on to @p us (not backwards); what falls due is sent.
    void moveDevicesTo(qint64 us);
    /// Virtual time: moves the devices on by @p ms.
    void advanceDevices(qint64 ms);

    /// Runs @p f under the lock on the dongle's thread after @p ms.
    template <typename F> void after(int ms, F f)
    {
        QTimer::singleShot(ms, m_context, [this, f] {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            f();
        });
    }

    /// Runs @p f after @p ms, unless the link has changed meanwhile.
    template <typename F> void onLinkAfter(int ms, F f)
    {
        const int generation = link.generation;
        after(ms, [this, generation, f] {
            if (link.up && generation == link.generation)
                f();
        });
    }

    // The link

    /// @return true when @p handle is the link and it is up.
    bool connected(std::uint8_t handle) const { return handle == LINK_HANDLE && link.up; }
    /// The link to peripheral @p target comes up with these parameters; the host hears of it.
    void openLink(int target, std::uint16_t interval, std::uint16_t timeout, std::uint16_t latency);
    /// The link ends for @p reason; the host hears of it.
    void dropLink(std::uint16_t reason);
    /// The link is gone without a word to the host (its port is gone too).
    void forgetLink();
    /// @return a connection_status payload for @p handle with @p flags.
    QByteArray connectionStatus(std::uint8_t handle, std::uint8_t flags) const;
    /// The connection interval in whole ms, rounded up.
    int intervalMs() const;

    // The scan

    /// Scans in @p mode: one round at once, then one every DongleOptions::scanIntervalMs.
    void startScan(std::uint8_t mode);
    /// Ends the scan and the connect attempt; a pending connect completes no more.
    void stopScan();

    Link link;
    Scan scan;
    std::vector<std::pair<wire::Address, std::uint8_t>> whitelist;
    DongleFaults faults;

private:
    void advertiseRound();
    void notify(int index, const Bytes &value);

    mutable std::recursive_mutex m_mutex;
    DongleOptions m_options;
    QObject *m_context;
    PtyPort m_port;
    bool m_pulled = false;
    int m_enumerations = 0;
    QTimer *m_scanTimer = nullptr;
    QTimer *m_deviceTimer = nullptr;
    QElapsedTimer m_deviceClock;
    qint64 m_virtualUs = 0; ///< the link's and devices' clock on virtual time
    std::vector<std::shared_ptr<SimDevice>> m_devices;
};

} // namespace ble::emu::dongle
