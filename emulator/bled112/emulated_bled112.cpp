/*
 * Puts the emulated dongle together behind its public class and supplies a pacer that keeps a host
 * in step with its virtual time. EmulatedBled112 forwards its calls to an Agent, which owns the
 * thread, the shared core and one handler per modelled command class. The core passes messages to
 * Agent::handle(), which logs each one, checks it against the command table and hands it to the
 * handler of its class. Calls that make the dongle act go through onThread(), while locked()
 * serves reads in the caller's own thread; both hold the core's mutex.
 */
#include "emulator/bled112/emulated_bled112.h"

#include "emulator/bled112/attclient_commands.h"
#include "emulator/bled112/connection_commands.h"
#include "emulator/bled112/dongle_core.h"
#include "emulator/bled112/dongle_thread.h"
#include "emulator/bled112/flash_commands.h"
#include "emulator/bled112/gap_commands.h"
#include "emulator/bled112/sm_commands.h"
#include "emulator/bled112/system_commands.h"

#include <QElapsedTimer>

#include <chrono>
#include <mutex>
#include <thread>

namespace ble::emu {

using namespace wire;

/// The dongle's parts put together: its thread, its shared state, and a handler per command class.
class EmulatedBled112::Agent {
public:
    // The callback given to m_core reaches every handler and the log, so setUp() waits for the
    // constructor body, when all of them exist. It runs on the dongle's thread, where the core's
    // context object lives.
    explicit Agent(DongleOptions options)
        : m_core(std::move(options), m_thread.context(), [this](const Message &m) { handle(m); })
        , m_system(m_core)
        , m_flash(m_core)
        , m_connection(m_core)
        , m_attclient(m_core)
        , m_sm(m_core)
        , m_gap(m_core)
    {
        onThread([this] { m_core.setUp(); });
    }

    ~Agent()
    {
        // Needs the event loop still running: once stop() has deleted the context there is nothing
        // left to post the call to.
        onThread([this] { m_core.shutDown(); });
        // Before the parts go: no timer of theirs may run any more.
        m_thread.stop();
    }

    QString portPath() const
    {
        return locked([this] { return m_core.port().path(); });
    }

    int enumerations() const
    {
        return locked([this] { return m_core.enumerations(); });
    }

    std::shared_ptr<SimDevice> device(int index) const { return m_core.sharedDevice(index); }

    void setFaults(const DongleFaults &f)
    {
        // Replaces the whole set, so counts still left from an earlier call are lost. The lock
        // keeps a command from seeing half of the change.
        std::lock_guard<std::recursive_mutex> lock(m_core.mutex());
        m_core.faults = f;
    }

    void injectBytes(const QByteArray &bytes)
    {
        // The bytes go to the port as they are, with no header added. The lambda holds its own
        // copy of them.
        onThread([this, bytes] { m_core.port().write(bytes); });
    }

    void disconnectFromRemote(std::uint16_t reason)
    {
        // The link is tested on the dongle's thread under the lock, so it cannot go down between
        // the test and the drop. With no link the call does nothing.
        onThread([this, reason] {
            if (m_core.link.up)
                m_core.dropLink(reason);
        });
    }

    void unplug()
    {
        onThread([this] { m_core.unplug(); });
    }

    bool isUnplugged() const
    {
        return locked([this] { return !m_core.port().isOpen(); });
    }

    void advanceDevices(qint64 ms)
    {
        onThread([this, ms] { m_core.advanceDevices(ms); });
    }

    qint64 nowUs() const
    {
        return locked([this] { return m_core.linkNowUs(); });
    }

    std::uint64_t bytesQueued() const
    {
        return locked([this] { return m_core.port().bytesQueued(); });
    }

    QList<CommandRecord> commands() const
    {
        return locked([this] { return m_log; });
    }

    bool isConnected() const
    {
        return locked([this] { return m_core.link.up; });
    }

    bool isScanning() const
    {
        return locked([this] { return m_core.scan.scanning; });
    }

    std::uint16_t cccd() const
    {
        return locked([this] { return m_core.link.cccd; });
    }

private:
    /// Runs @p f on the dongle's thread under the lock, and returns once it has run.
    template <typename F> void onThread(F f)
    {
        // The lock is taken on the dongle's thread, not by the caller. A caller from another
        // thread must not hold this mutex: it would block waiting for f, while f waited for the
        // mutex.
        m_thread.run([this, f] {
            std::lock_guard<std::recursive_mutex> lock(m_core.mutex());
            f();
        });
    }

    /// What @p read gives, read under the lock.
    template <typename F> auto locked(F read) const -> decltype(read())
    {
        // The result is returned by value, so the caller keeps a snapshot that later commands do
        // not change. Commands() relies on this for the log.
        std::lock_guard<std::recursive_mutex> lock(m_core.mutex());
        return read();
    }

    /// A command from the host, to the handler of its class.
    void handle(const Message &cmd)
    {
        // Logged before any check, so commands() also shows commands that are then lost, unknown
        // or malformed.
        m_log.append(CommandRecord { cmd.cls, cmd.id, cmd.payload });
        // With 2 armed, the first command lowers it to 1 and is handled, and the second lowers it
        // to 0 and is lost. At 0 the first test fails, so later commands pass.
        if (m_core.faults.dropResponseAfter > 0 && --m_core.faults.dropResponseAfter == 0)
            return; // lost on the way: no response, no effect
        const Command *c = findCommand(cmd.cls, cmd.id);
        if (!c)
            return protocolError(COMMAND_NOT_RECOGNISED);
        if (!fits(c->params, cmd.payload))
            return protocolError(INVALID_PARAMETER);
        // The payload is known to match the layout here, so handlers can read their fields without
        // testing ok().
        Reader r(cmd.payload);
        switch (cmd.cls) {
        case SYSTEM:
            return m_system.handle(*c, cmd, r);
        case FLASH:
            return m_flash.handle(*c, cmd, r);
        case CONNECTION:
            return m_connection.handle(*c, cmd, r);
        case ATTCLIENT:
            return m_attclient.handle(*c, cmd, r);
        case SM:
            return m_sm.handle(*c, cmd, r);
        case GAP:
            return m_gap.handle(*c, cmd, r);
        default:
            // Reached by commands in the table whose class has no handler here, such as HARDWARE:
            // they succeed with result 0 and change nothing.
            return m_core.respond(cmd, plainResponse(*c, cmd.payload));
        }
    }

    void protocolError(std::uint16_t reason)
    {
        // Sent as an event in place of a response, with the reason little-endian: 0x0184 travels
        // as 84 01.
        m_core.event(SYSTEM, sys::EVT_PROTOCOL_ERROR, Fields().u16(reason));
    }

    // The thread first: it outlives every part that has timers on it.
    dongle::DongleThread m_thread;
    // Must stay ahead of the handlers, which are constructed with a reference to it and are
    // destroyed before it.
    dongle::DongleCore m_core;
    dongle::SystemCommands m_system;
    dongle::FlashCommands m_flash;
    dongle::ConnectionCommands m_connection;
    dongle::AttclientCommands m_attclient;
    dongle::SmCommands m_sm;
    dongle::GapCommands m_gap;
    QList<CommandRecord> m_log;
};

EmulatedBled112::EmulatedBled112(DongleOptions options)
    : m_agent(std::make_unique<Agent>(std::move(options)))
{
}

// Defaulted here because unique_ptr needs the complete Agent type to delete it, and the header
// only declares it.
EmulatedBled112::~EmulatedBled112() = default;

QString EmulatedBled112::portPath() const
{
    return m_agent->portPath();
}

int EmulatedBled112::enumerations() const
{
    return m_agent->enumerations();
}

std::shared_ptr<SimDevice> EmulatedBled112::device(int index) const
{
    return m_agent->device(index);
}

void EmulatedBled112::setFaults(const DongleFaults &faults)
{
    m_agent->setFaults(faults);
}

void EmulatedBled112::injectBytes(const QByteArray &bytes)
{
    m_agent->injectBytes(bytes);
}

void EmulatedBled112::disconnectFromRemote(std::uint16_t reason)
{
    m_agent->disconnectFromRemote(reason);
}

void EmulatedBled112::unplug()
{
    m_agent->unplug();
}

bool EmulatedBled112::isUnplugged() const
{
    return m_agent->isUnplugged();
}

void EmulatedBled112::advanceDevices(qint64 ms)
{
    m_agent->advanceDevices(ms);
}

qint64 EmulatedBled112::nowMs() const
{
    // Rounds down to whole milliseconds: 1999 µs gives 1.
    return m_agent->nowUs() / 1000;
}

std::uint64_t EmulatedBled112::bytesQueued() const
{
    return m_agent->bytesQueued();
}

QList<CommandRecord> EmulatedBled112::commands() const
{
    return m_agent->commands();
}

bool EmulatedBled112::isConnected() const
{
    return m_agent->isConnected();
}

bool EmulatedBled112::isScanning() const
{
    return m_agent->isScanning();
}

std::uint16_t EmulatedBled112::cccd() const
{
    return m_agent->cccd();
}

// Keeps a reference, so the dongle must outlive the pacer.
LinkedPacer::LinkedPacer(EmulatedBled112 &dongle, std::function<std::uint64_t()> hostBytes, int settleMs)
    : m_dongle(dongle)
    , m_hostBytes(std::move(hostBytes))
    , m_settleMs(settleMs)
{
}

void LinkedPacer::sleepMs(int ms)
{
    if (ms <= 0)
        return;
    // Both counts are read before time moves, because the host may take in answers while
    // advanceDevices() is still running. Only growth is compared, so the counters need not start
    // equal: if the dongle goes from 500 to 524, a host that stood at 40 is waited for until it
    // reaches 64.
    const std::uint64_t host0 = m_hostBytes();
    const std::uint64_t emu0 = m_dongle.bytesQueued();
    m_dongle.advanceDevices(ms);
    const std::uint64_t target = m_dongle.bytesQueued() - emu0;
    if (target == 0)
        return;
    QElapsedTimer waited;
    waited.start();
    // Bounded: an unplugged pty never delivers, and the caller then finds no answer.
    while (m_hostBytes() - host0 < target && waited.elapsed() < m_settleMs && !m_dongle.isUnplugged())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

std::unique_ptr<EmulatedBled112> startEmulatedDongle()
{
    DongleOptions options;
    // Without this the device's time would stand still until somebody called advanceDevices().
    options.realTimeDevices = true;
    return std::make_unique<EmulatedBled112>(options);
}

} // namespace ble::emu
