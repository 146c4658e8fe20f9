/*
 * Answers the host's system-class commands from state kept in the dongle core: its options, link,
 * scan, white list and port. Apart from reset, each command gets one response, and the connection
 * query sends events after it. Reset answers nothing: it tears that state down, closes the port
 * and schedules its return, after which the boot event repeats the firmware data of the info
 * response.
 */
#include "emulator/bled112/system_commands.h"

#include "emulator/bled112/dongle_core.h"

#include <algorithm>

namespace ble::emu::dongle {

using namespace wire;

namespace {

// Both the slot count reported to the host and the number of status events that follow it.
constexpr std::uint8_t MAX_CONNECTIONS = 3;
/// The firmware the dongle reports: 1.4.2 build 122, link layer 2, protocol 1, hardware 1.
constexpr std::uint16_t FIRMWARE[] = { 1, 4, 2, 122, 2 };
constexpr std::uint8_t PROTOCOL_VERSION = 1;
constexpr std::uint8_t HARDWARE_VERSION = 1;

} // namespace

void SystemCommands::handle(const Command &command, const Message &cmd, Reader &r)
{
    switch (cmd.id) {
    case sys::RESET:
        return reboot();
    case sys::ADDRESS_GET:
        // An address option that does not parse is reported as a value-initialised Address instead
        // of failing the command.
        return m_core.respond(
            cmd, Fields().address(addressFromText(m_core.options().address).value_or(Address {})));
    case sys::GET_INFO:
        return m_core.respond(cmd, firmwareInfo());
    case sys::GET_CONNECTIONS: {
        // The response goes out before the events, one for each of the slots 0 to 2. Only the slot
        // at LINK_HANDLE can show as connected; the others carry flags 0.
        m_core.respond(cmd, Fields().u8(MAX_CONNECTIONS));
        for (std::uint8_t h = 0; h < MAX_CONNECTIONS; ++h)
            m_core.event(CONNECTION, conn::EVT_STATUS,
                m_core.connectionStatus(h, h == LINK_HANDLE && m_core.link.up ? conn::FLAG_CONNECTED : 0));
        return;
    }
    case sys::WHITELIST_APPEND: {
        const Address a = r.address();
        const std::uint8_t type = r.u8();
        // Checked before the list is touched, so a refused type leaves it unchanged.
        if (type > ADDRESS_RANDOM)
            return m_core.respond(cmd, Fields().u16(INVALID_PARAMETER));
        auto &list = m_core.whitelist;
        // Dropping an equal entry first keeps the pairs unique; a repeated append moves the pair
        // to the end. The same address with the other type is a separate entry.
        list.erase(std::remove(list.begin(), list.end(), std::make_pair(a, type)), list.end());
        list.emplace_back(a, type);
        return m_core.respond(cmd, Fields().u16(OK));
    }
    case sys::WHITELIST_REMOVE: {
        const Address a = r.address();
        const std::uint8_t type = r.u8();
        auto &list = m_core.whitelist;
        // Removing a pair that is not listed changes nothing and still answers OK.
        list.erase(std::remove(list.begin(), list.end(), std::make_pair(a, type)), list.end());
        return m_core.respond(cmd, Fields().u16(OK));
    }
    case sys::WHITELIST_CLEAR:
        m_core.whitelist.clear();
        return m_core.respond(cmd, {});
    default:
        return m_core.respond(cmd, plainResponse(command, cmd.payload));
    }
}

void SystemCommands::reboot()
{
    m_core.stopScan();
    // The peer sees the link time out; the host hears nothing, its port dies.
    m_core.forgetLink();
    m_core.scan.active = false;
    m_core.whitelist.clear();
    m_core.port().close();
    // The callback keeps this object's pointer, so the object must outlive the delay. If replug()
    // returns false, no boot event is sent.
    m_core.after(m_core.options().reenumerateMs, [this] {
        // Sent at once; a host that opens the port later clears it, as with a real dongle.
        if (m_core.replug())
            m_core.event(SYSTEM, sys::EVT_BOOT, firmwareInfo());
    });
}

QByteArray SystemCommands::firmwareInfo() const
{
    // Five 16-bit fields and two single bytes, 12 bytes in all; the order is part of the protocol.
    Fields f;
    for (std::uint16_t v : FIRMWARE)
        f.u16(v);
    return f.u8(PROTOCOL_VERSION).u8(HARDWARE_VERSION);
}

} // namespace ble::emu::dongle
