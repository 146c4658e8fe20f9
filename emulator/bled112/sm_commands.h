#pragma once

#include "emulator/bled112/dongle_wire.h"

namespace ble::emu::dongle {

class DongleCore;

/// The security manager class. The simulated devices do not pair.
class SmCommands {
public:
    explicit SmCommands(DongleCore &core);

    void handle(const wire::Command &command, const wire::Message &cmd, wire::Reader &r);

private:
    DongleCore &m_core;
    bool m_bondable = false;
};

} // namespace ble::emu::dongle
