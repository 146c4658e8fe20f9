#pragma once

#include "emulator/bled112/dongle_wire.h"

namespace ble::emu::dongle {

class DongleCore;

/// The connection class: the link's end, its parameters, status, signal strength and channels.
class ConnectionCommands {
public:
    explicit ConnectionCommands(DongleCore &core);

    void handle(const wire::Command &command, const wire::Message &cmd, wire::Reader &r);

private:
    void update(const wire::Message &cmd, std::uint8_t h, wire::Reader &r);

    DongleCore &m_core;
};

} // namespace ble::emu::dongle
