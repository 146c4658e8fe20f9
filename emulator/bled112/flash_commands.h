#pragma once

#include "emulator/bled112/dongle_wire.h"

#include <QByteArray>

#include <cstdint>
#include <map>

namespace ble::emu::dongle {

class DongleCore;

/// The flash class: the persistent store of keys the host may use.
class FlashCommands {
public:
    explicit FlashCommands(DongleCore &core);

    void handle(const wire::Command &command, const wire::Message &cmd, wire::Reader &r);

private:
    DongleCore &m_core;
    std::map<std::uint16_t, QByteArray> m_store;
};

} // namespace ble::emu::dongle
