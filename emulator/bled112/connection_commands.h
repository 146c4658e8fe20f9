#pragma once

#include "emulator/bled112/command_class.h"

namespace ble::emu::dongle {

/// The connection class: the link's end, its parameters, status, signal strength and channels.
class ConnectionCommands : public CommandClass {
public:
    using CommandClass::CommandClass;

    void handle(const wire::Command &command, const wire::Message &cmd, wire::Reader &r) override;

private:
    void update(const wire::Message &cmd, std::uint8_t h, wire::Reader &r);
};

} // namespace ble::emu::dongle
