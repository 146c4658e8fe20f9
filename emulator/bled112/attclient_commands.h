#pragma once

#include "emulator/bled112/command_class.h"
#include "emulator/bled112/gatt_table.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>

namespace ble::emu::dongle {

/**
 * The attribute client class: discovery, reads and writes of the connected device's attributes.
 * An attribute procedure answers at once and ends over the air a connection event later; a
 * write without response rides the next events, as the link's air time allows.
 */
class AttclientCommands : public CommandClass {
public:
    using CommandClass::CommandClass;

    void handle(const wire::Command &command, const wire::Message &cmd, wire::Reader &r) override;

private:
    // One per command; @p h is the connection handle the command names.
    void findInformation(const wire::Message &cmd, std::uint8_t h, wire::Reader &r);
    void readByGroupType(const wire::Message &cmd, std::uint8_t h, wire::Reader &r);
    void findByTypeValue(const wire::Message &cmd, std::uint8_t h, wire::Reader &r);
    void readByType(const wire::Message &cmd, std::uint8_t h, wire::Reader &r);
    /// attclient_read_by_handle, or with @p blob attclient_read_long.
    void read(const wire::Message &cmd, std::uint8_t h, wire::Reader &r, bool blob);
    void readMultiple(const wire::Message &cmd, std::uint8_t h, wire::Reader &r);
    void attributeWrite(const wire::Message &cmd, std::uint8_t h, wire::Reader &r);
    void prepareWrite(const wire::Message &cmd, std::uint8_t h, wire::Reader &r);
    void executeWrite(const wire::Message &cmd, std::uint8_t h, wire::Reader &r);
    void writeCommand(const wire::Message &cmd, std::uint8_t h, wire::Reader &r);

    template <typename F> void procedure(const wire::Message &cmd, std::uint8_t h, F results);
    template <typename P> void reportGroups(std::uint8_t h, std::uint16_t start, std::uint16_t end, P wanted);
    void completed(std::uint8_t h, std::uint16_t result, std::uint16_t handle);
    std::uint16_t writeAttribute(
        std::uint16_t handle, const QByteArray &data, bool withResponse, qint64 arrivalUs);
    /// The connected device's table, as it is now.
    GattTable table() const;

    qint64 m_requestEventUs = 0; ///< the event that carried the request of the procedure ending
};

} // namespace ble::emu::dongle
