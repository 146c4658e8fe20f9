/*
 * Handles the commands that concern the link itself. handle answers each one at once, while the
 * effects of a disconnect and of a parameter update are put off with onLinkAfter to a later
 * connection event. Both act on the link shared through DongleCore, and they lapse if that link
 * ends first.
 */
#include "emulator/bled112/connection_commands.h"

#include "emulator/bled112/dongle_core.h"

namespace ble::emu::dongle {

using namespace wire;

namespace {

/// A parameter update takes effect this many connection events after it was asked for.
constexpr int UPDATE_INSTANT_EVENTS = 6;
/// The 37 data channels, all in use.
constexpr std::uint8_t CHANNEL_MAP[] = { 0xFF, 0xFF, 0xFF, 0xFF, 0x1F };

} // namespace

void ConnectionCommands::handle(const Command &command, const Message &cmd, Reader &r)
{
    const std::uint8_t h = r.u8();
    const bool up = m_core.connected(h);
    switch (cmd.id) {
    case conn::DISCONNECT:
        if (!up)
            return m_core.respond(cmd, Fields().u8(h).u16(NOT_CONNECTED));
        // The response goes out before the link falls. A second disconnect within the same
        // interval is also answered OK, but its timer lapses once the first has dropped the link,
        // so the host hears of one end.
        m_core.respond(cmd, Fields().u8(h).u16(OK));
        // The peer acknowledges the termination in the next connection event.
        return m_core.onLinkAfter(m_core.intervalMs(), [this] { m_core.dropLink(LOCAL_HOST_TERMINATED); });
    case conn::GET_RSSI:
        return m_core.respond(
            cmd, Fields().u8(h).i8(up ? std::int8_t(m_core.peripheral(m_core.link.peer).rssi) : 0));
    case conn::UPDATE:
        return update(cmd, h, r);
    case conn::GET_STATUS:
        // The host expects the response first and the status event after it. Without a link the
        // flags are 0, which makes connectionStatus leave the other link fields zero.
        m_core.respond(cmd, Fields().u8(h));
        return m_core.event(
            CONNECTION, conn::EVT_STATUS, m_core.connectionStatus(h, up ? conn::FLAG_CONNECTED : 0));
    case conn::CHANNEL_MAP_GET:
        if (!up)
            return m_core.respond(cmd, Fields().u8(h).array({}));
        return m_core.respond(cmd,
            Fields().u8(h).array(
                QByteArray(reinterpret_cast<const char *>(CHANNEL_MAP), int(sizeof CHANNEL_MAP))));
    default:
        return m_core.respond(cmd, plainResponse(command, cmd.payload, up ? OK : NOT_CONNECTED));
    }
}

/// connection_update: the new parameters take effect at an instant some connection events on.
void ConnectionCommands::update(const Message &cmd, std::uint8_t h, Reader &r)
{
    const std::uint16_t imin = r.u16(), imax = r.u16(), latency = r.u16(), timeout = r.u16();
    if (!m_core.connected(h))
        return m_core.respond(cmd, Fields().u8(h).u16(NOT_CONNECTED));
    // The payload has latency before timeout, the check takes timeout before latency. All are
    // 16-bit numbers, so the compiler would not notice a swap.
    if (!linkParametersValid(imin, imax, timeout, latency))
        return m_core.respond(cmd, Fields().u8(h).u16(INVALID_PARAMETER));
    m_core.respond(cmd, Fields().u8(h).u16(OK));
    // The wait is counted in old intervals: at interval 24, which is 30 ms, it is 180 ms.
    m_core.onLinkAfter(UPDATE_INSTANT_EVENTS * m_core.intervalMs(), [this, imax, latency, timeout] {
        Link &link = m_core.link;
        // The interval must be stored first, because intervalMs() below derives the device's new
        // value from it.
        link.interval = imax;
        link.latency = latency;
        link.timeout = timeout;
        link.air.changeInterval(m_core.linkNowUs(), imax);
        m_core.device(link.peer).setLinkIntervalMs(m_core.intervalMs());
        m_core.event(CONNECTION, conn::EVT_STATUS,
            m_core.connectionStatus(LINK_HANDLE, conn::FLAG_CONNECTED | conn::FLAG_PARAMETERS_CHANGED));
    });
}

} // namespace ble::emu::dongle
