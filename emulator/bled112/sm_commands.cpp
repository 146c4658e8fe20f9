#include "emulator/bled112/sm_commands.h"

#include "emulator/bled112/dongle_core.h"

namespace ble::emu::dongle {

using namespace wire;

namespace {

/// A pairing attempt takes this many connection events before the device turns it down.
constexpr int PAIRING_EVENTS = 2;

} // namespace

void SmCommands::handle(const Command &command, const Message &cmd, Reader &r)
{
    switch (cmd.id) {
    case sm::ENCRYPT_START: {
        const std::uint8_t h = r.u8();
        if (!m_core.connected(h))
            return m_core.respond(cmd, Fields().u8(h).u16(NOT_CONNECTED));
        m_core.respond(cmd, Fields().u8(h).u16(OK));
        // The simulated device does not pair.
        return m_core.onLinkAfter(PAIRING_EVENTS * m_core.intervalMs(),
            [this, h] { m_core.event(SM, sm::EVT_BONDING_FAIL, Fields().u8(h).u16(PAIRING_NOT_SUPPORTED)); });
    }
    case sm::PASSKEY_ENTRY:
        // No pairing is ever under way that would wait for a passkey.
        return m_core.respond(cmd, Fields().u16(WRONG_STATE));
    case sm::SET_BONDABLE_MODE:
        m_bondable = r.u8() != 0;
        return m_core.respond(cmd, {});
    default:
        return m_core.respond(cmd, plainResponse(command, cmd.payload));
    }
}

} // namespace ble::emu::dongle
