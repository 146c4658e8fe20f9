/*
 * Serves the flash commands from an in-memory map, so stored keys last no longer than this object.
 * Each command is answered through the core, and a dump adds events after its response.
 */
#include "emulator/bled112/flash_commands.h"

#include "emulator/bled112/dongle_core.h"

namespace ble::emu::dongle {

using namespace wire;

namespace {

/// The persistent-store keys a host may use.
constexpr std::uint16_t PS_FIRST_USER_KEY = 0x8000;
constexpr std::uint16_t PS_LAST_USER_KEY = 0x807F;
// Lies outside the user range, so no stored key can be mistaken for the end of a dump.
constexpr std::uint16_t PS_DUMP_END = 0xFFFF;
constexpr int PS_MAX_VALUE = 32;

} // namespace

void FlashCommands::handle(const Command &command, const Message &cmd, Reader &r)
{
    switch (cmd.id) {
    case flash::PS_SAVE: {
        const std::uint16_t key = r.u16();
        const QByteArray value = r.array();
        if (key < PS_FIRST_USER_KEY || key > PS_LAST_USER_KEY || value.size() > PS_MAX_VALUE)
            return m_core.respond(cmd, Fields().u16(INVALID_PARAMETER));
        // Overwrites an earlier value of the same key; a refused save leaves it as it was.
        m_store[key] = value;
        return m_core.respond(cmd, Fields().u16(OK));
    }
    case flash::PS_LOAD: {
        const auto it = m_store.find(r.u16());
        if (it == m_store.end())
            return m_core.respond(cmd, Fields().u16(INVALID_PARAMETER).array({}));
        return m_core.respond(cmd, Fields().u16(OK).array(it->second));
    }
    case flash::PS_ERASE:
        // Erasing a key that is not stored changes nothing and gets the same response.
        m_store.erase(r.u16());
        return m_core.respond(cmd, {});
    case flash::PS_ERASE_ALL:
        m_store.clear();
        return m_core.respond(cmd, {});
    case flash::PS_DUMP:
        // The response goes first, then the keys in ascending order. An empty store still yields
        // the end event.
        m_core.respond(cmd, {});
        for (const auto &kv : m_store)
            m_core.event(FLASH, flash::EVT_PS_KEY, Fields().u16(kv.first).array(kv.second));
        return m_core.event(FLASH, flash::EVT_PS_KEY, Fields().u16(PS_DUMP_END).array({}));
    default:
        return m_core.respond(cmd, plainResponse(command, cmd.payload));
    }
}

} // namespace ble::emu::dongle
