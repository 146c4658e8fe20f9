#pragma once

#include "emulator/bled112/command_class.h"

#include <QByteArray>

namespace ble::emu::dongle {

/// The system class: reset, the dongle's address and firmware, the connection slots, the white list.
class SystemCommands : public CommandClass {
public:
    using CommandClass::CommandClass;

    void handle(const wire::Command &command, const wire::Message &cmd, wire::Reader &r) override;

private:
    /// system_reset: no response; the dongle leaves the bus and comes back under a new port.
    void reboot();
    QByteArray firmwareInfo() const;
};

} // namespace ble::emu::dongle
