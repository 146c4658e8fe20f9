#pragma once

#include "emulator/bled112/command_class.h"

#include <QByteArray>

#include <cstdint>
#include <map>

namespace ble::emu::dongle {

/// The flash class: the persistent store of keys the host may use.
class FlashCommands : public CommandClass {
public:
    using CommandClass::CommandClass;

    void handle(const wire::Command &command, const wire::Message &cmd, wire::Reader &r) override;

private:
    std::map<std::uint16_t, QByteArray> m_store;
};

} // namespace ble::emu::dongle
