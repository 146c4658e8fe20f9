#pragma once

#include "emulator/bled112/dongle_wire.h"

#include <QByteArray>

namespace ble::emu::dongle {

class DongleCore;

/// The system class: reset, the dongle's address and firmware, the connection slots, the white list.
class SystemCommands {
public:
    explicit SystemCommands(DongleCore &core);

    void handle(const wire::Command &command, const wire::Message &cmd, wire::Reader &r);

private:
    /// system_reset: no response; the dongle leaves the bus and comes back under a new port.
    void reboot();
    QByteArray firmwareInfo() const;

    DongleCore &m_core;
};

} // namespace ble::emu::dongle
