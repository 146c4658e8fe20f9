#pragma once

#include "emulator/bled112/command_class.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace ble::emu::dongle {

/// The generic access class: modes, the scan, and connecting to a peripheral.
class GapCommands : public CommandClass {
public:
    using CommandClass::CommandClass;

    void handle(const wire::Command &command, const wire::Message &cmd, wire::Reader &r) override;

private:
    /// Connects to the first of @p targets that is in range; none: the attempt runs on.
    void connect(const wire::Message &cmd, const std::vector<std::pair<wire::Address, std::uint8_t>> &targets,
        std::uint16_t imin, std::uint16_t imax, std::uint16_t timeout, std::uint16_t latency);
};

} // namespace ble::emu::dongle
