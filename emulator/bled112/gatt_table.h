#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace ble::emu::dongle {

// Handles of the simulated device's attributes, laid out as a real one lays them out.
constexpr std::uint16_t H_GAP_SERVICE = 0x0001;
constexpr std::uint16_t H_NAME_DECL = 0x0002;
constexpr std::uint16_t H_NAME = 0x0003;
constexpr std::uint16_t H_OTA_SERVICE = 0x000A;
constexpr std::uint16_t H_COMMAND_DECL = 0x000B;
constexpr std::uint16_t H_COMMAND = 0x000C;
constexpr std::uint16_t H_NOTIFY_DECL = 0x000D;
constexpr std::uint16_t H_NOTIFY = 0x000E;
constexpr std::uint16_t H_CCCD = 0x000F;

/// The bit of the client characteristic configuration that turns notifications on.
constexpr std::uint16_t CCCD_NOTIFY = 0x0001;

/// @return the wire form of the primary service UUID (0x2800), as an attribute type travels.
QByteArray primaryServiceType();
/// @return the wire form of the secondary service UUID (0x2801).
QByteArray secondaryServiceType();

struct Attribute {
    std::uint16_t handle;
    QByteArray type;
    QByteArray value;
    bool readable;
};

/// A service of the table: its first and last handle and its UUID.
struct ServiceGroup {
    std::uint16_t start;
    std::uint16_t end;
    QByteArray uuid;
};

/**
 * The attribute table of a simulated device as the dongle reads it over the air: the GAP
 * service with the device name, and the OTA service with the command characteristic, the
 * response characteristic and its client configuration. UUIDs are held as they travel.
 */
class GattTable {
public:
    /**
     * @param deviceName the device name attribute's value.
     * @param cccd the client configuration the host has written.
     */
    GattTable(const QString &deviceName, std::uint16_t cccd);

    /// Every attribute, by rising handle.
    const std::vector<Attribute> &attributes() const { return m_attributes; }
    /// @return the attribute at @p handle, or nullopt.
    std::optional<Attribute> find(std::uint16_t handle) const;
    /// The services, by rising handle.
    static std::vector<ServiceGroup> services();

private:
    std::vector<Attribute> m_attributes;
};

} // namespace ble::emu::dongle
