#pragma once

#include "emulator/bled112/dongle_wire.h"

namespace ble::emu::dongle {

class DongleCore;

/// The handler of one command class of the emulated dongle, over the state all classes share.
class CommandClass {
public:
    explicit CommandClass(DongleCore &core)
        : m_core(core)
    {
    }
    virtual ~CommandClass() = default;

    CommandClass(const CommandClass &) = delete;
    CommandClass &operator=(const CommandClass &) = delete;

    /**
     * Answers @p cmd, a well-formed command of this class.
     * @param command the command's entry in the dongle's command set.
     * @param r the payload, read from its first field.
     */
    virtual void handle(const wire::Command &command, const wire::Message &cmd, wire::Reader &r) = 0;

protected:
    DongleCore &m_core;
};

} // namespace ble::emu::dongle
