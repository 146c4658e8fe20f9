/*
 * Answers the GAP commands: it checks parameters, then state, and starts or stops scanning and
 * connecting through the core. The scan state shared in the core decides what is allowed, so a
 * discover or connect is refused while either is under way. Both connect commands end in
 * connect(), which responds at once and opens the link later from a timer.
 */
#include "emulator/bled112/gap_commands.h"

#include "emulator/bled112/dongle_core.h"

namespace ble::emu::dongle {

using namespace wire;

namespace {

constexpr std::uint16_t SCAN_TIMING_MIN = 0x0004, SCAN_TIMING_MAX = 0x4000;

} // namespace

void GapCommands::handle(const Command &command, const Message &cmd, Reader &r)
{
    Scan &scan = m_core.scan;
    switch (cmd.id) {
    case gap::SET_MODE: {
        const std::uint8_t discover = r.u8(), connect = r.u8();
        // The modes are only range-checked; nothing is stored.
        return m_core.respond(cmd, Fields().u16(discover <= 4 && connect <= 3 ? OK : INVALID_PARAMETER));
    }
    case gap::SET_FILTERING: {
        const std::uint8_t scanPolicy = r.u8(), advPolicy = r.u8(), duplicates = r.u8();
        return m_core.respond(
            cmd, Fields().u16(scanPolicy <= 1 && advPolicy <= 3 && duplicates <= 1 ? OK : INVALID_PARAMETER));
    }
    case gap::SET_SCAN_PARAMETERS: {
        const std::uint16_t interval = r.u16(), window = r.u16();
        const std::uint8_t active = r.u8();
        // The window needs no upper limit of its own, since it may not exceed the interval:
        // interval 0x10 with window 0x20 is refused. Bad values are reported as such even during a
        // scan, because the state is tested afterwards.
        if (interval < SCAN_TIMING_MIN || interval > SCAN_TIMING_MAX || window < SCAN_TIMING_MIN
            || window > interval)
            return m_core.respond(cmd, Fields().u16(INVALID_PARAMETER));
        if (scan.scanning)
            return m_core.respond(cmd, Fields().u16(WRONG_STATE));
        scan.active = active != 0;
        return m_core.respond(cmd, Fields().u16(OK));
    }
    case gap::DISCOVER: {
        const std::uint8_t mode = r.u8();
        if (mode > gap::DISCOVER_OBSERVATION)
            return m_core.respond(cmd, Fields().u16(INVALID_PARAMETER));
        if (scan.scanning || scan.connecting)
            return m_core.respond(cmd, Fields().u16(WRONG_STATE));
        // Responds before the scan starts, so the host has its answer ahead of any scan response.
        m_core.respond(cmd, Fields().u16(OK));
        return m_core.startScan(mode);
    }
    case gap::END_PROCEDURE:
        if (!scan.scanning && !scan.connecting)
            return m_core.respond(cmd, Fields().u16(WRONG_STATE));
        m_core.stopScan();
        return m_core.respond(cmd, Fields().u16(OK));
    case gap::CONNECT_DIRECT: {
        const Address a = r.address();
        const std::uint8_t type = r.u8();
        const std::uint16_t imin = r.u16(), imax = r.u16(), timeout = r.u16(), latency = r.u16();
        // A direct connect is a selective one with a single target.
        return connect(cmd, { std::make_pair(a, type) }, imin, imax, timeout, latency);
    }
    case gap::CONNECT_SELECTIVE: {
        const std::uint16_t imin = r.u16(), imax = r.u16(), timeout = r.u16(), latency = r.u16();
        return connect(cmd, m_core.whitelist, imin, imax, timeout, latency);
    }
    default:
        return m_core.respond(cmd, plainResponse(command, cmd.payload));
    }
}

// Refusals carry a handle of 0 after the result, to keep the response layout. OK means only that
// the attempt has begun, as it is sent before any target is looked up.
void GapCommands::connect(const Message &cmd, const std::vector<std::pair<Address, std::uint8_t>> &targets,
    std::uint16_t imin, std::uint16_t imax, std::uint16_t timeout, std::uint16_t latency)
{
    Scan &scan = m_core.scan;
    if (!linkParametersValid(imin, imax, timeout, latency))
        return m_core.respond(cmd, Fields().u16(INVALID_PARAMETER).u8(0));
    // One link at a time here; and no connect while scanning, as the dongle has it.
    if (scan.scanning || scan.connecting || m_core.link.up)
        return m_core.respond(cmd, Fields().u16(WRONG_STATE).u8(0));
    m_core.respond(cmd, Fields().u16(OK).u8(LINK_HANDLE));
    // Stays set when no target matches, for instance with an empty whitelist, so further connects
    // and discovers get WRONG_STATE.
    scan.connecting = true;
    int target = -1;
    // The first target that matches a peripheral wins, so the order of the targets counts before
    // that of the peripherals. Address and type must both match: the right address given as public
    // does not find a random one.
    for (const auto &wanted : targets)
        for (int i = 0; i < m_core.options().peripherals.size() && target < 0; ++i)
            if (m_core.peerAddress(i) == wanted.first && m_core.peripheral(i).addressType == wanted.second)
                target = i;
    // A wrong address or address type is never answered by any peripheral: the attempt runs on.
    if (target < 0 || m_core.faults.connectNeverCompletes)
        return;
    // Ties the timer to its own attempt. If attempt 1 is ended and attempt 2 begins before the
    // delay is over, the first timer finds scan.attempt at 2 and returns, rather than opening a
    // link to the old target.
    const int attempt = ++scan.attempt;
    m_core.after(m_core.options().connectDelayMs, [this, attempt, target, imax, timeout, latency] {
        Scan &s = m_core.scan;
        if (!s.connecting || s.attempt != attempt)
            return;
        s.connecting = false;
        // The link gets the upper end of the interval range; imin is only validated.
        m_core.openLink(target, imax, timeout, latency);
        // The link is opened first and then dropped, and each such connect uses up one count: with
        // 2 armed, the third connect stays up.
        if (m_core.faults.earlyDisconnects > 0) {
            --m_core.faults.earlyDisconnects;
            m_core.dropLink(FAILED_TO_BE_ESTABLISHED);
        }
    });
}

} // namespace ble::emu::dongle
