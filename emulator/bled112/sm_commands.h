#pragma once

#include "emulator/bled112/command_class.h"

namespace ble::emu::dongle {

/// The security manager class. The simulated devices do not pair.
class SmCommands : public CommandClass {
public:
    using CommandClass::CommandClass;

    void handle(const wire::Command &command, const wire::Message &cmd, wire::Reader &r) override;

private:
    bool m_bondable = false;
};

} // namespace ble::emu::dongle
