/*
 * Builds the fixed attribute list that a host discovers and reads on the simulated peripheral,
 * with the UUIDs already in over-the-air byte order. The constructor fills the list once and
 * find() searches it by handle. services() states the same layout a second time, as handle ranges,
 * and needs no instance, so a change to a service's handles or UUID has to be made in both.
 */
#include "emulator/bled112/gatt_table.h"

#include "emulator/bled112/dongle_wire.h"

namespace ble::emu::dongle {

namespace {

// Bits of the properties byte that opens a declaration value. They combine by OR: the command
// characteristic carries 0x08 | 0x04 = 0x0C.
constexpr std::uint8_t PROP_READ = 0x02, PROP_WRITE_NO_RESPONSE = 0x04, PROP_WRITE = 0x08, PROP_NOTIFY = 0x10;

// UUIDs as they travel, in hex: 16-bit ones little-endian, 128-bit ones reversed.
constexpr const char *UUID_PRIMARY_SERVICE = "0028";
constexpr const char *UUID_SECONDARY_SERVICE = "0128";
constexpr const char *UUID_DECLARATION = "0328";
constexpr const char *UUID_CCCD = "0229";
constexpr const char *UUID_GAP_SERVICE = "0018";
constexpr const char *UUID_DEVICE_NAME = "002a";
/// 00005301-0000-0041-4c50-574953450000, the service that holds the two characteristics.
constexpr const char *UUID_OTA_SERVICE = "00 00 45 53 49 57 50 4c 41 00 00 00 01 53 00 00";
/// 00005302-0000-0041-4c50-574953450000
constexpr const char *UUID_COMMAND = "00 00 45 53 49 57 50 4c 41 00 00 00 02 53 00 00";
/// 00005303-0000-0041-4c50-574953450000
constexpr const char *UUID_RESPONSE = "00 00 45 53 49 57 50 4c 41 00 00 00 03 53 00 00";

// fromHex skips characters that are not hex digits, so the spaced strings give 16 bytes and "0028"
// gives the bytes 00 28, which is 0x2800 little-endian.
QByteArray uuid(const char *wireHex)
{
    return QByteArray::fromHex(wireHex);
}

/// A characteristic declaration's value: properties, value handle, UUID.
QByteArray declaration(std::uint8_t properties, std::uint16_t valueHandle, const QByteArray &uuid)
{
    // The length follows the UUID: 1 + 2 + 2 = 5 bytes for a 16-bit one, 1 + 2 + 16 = 19 for a
    // 128-bit one.
    return wire::Fields().u8(properties).u16(valueHandle).bytes() + uuid;
}

} // namespace

QByteArray primaryServiceType()
{
    return uuid(UUID_PRIMARY_SERVICE);
}

QByteArray secondaryServiceType()
{
    return uuid(UUID_SECONDARY_SERVICE);
}

// Entries must stay in rising handle order, as attributes() promises. The client configuration is
// a snapshot of cccd, so a later write by the host shows only in a newly built table.
GattTable::GattTable(const QString &deviceName, std::uint16_t cccd)
    : m_attributes {
        { H_GAP_SERVICE, uuid(UUID_PRIMARY_SERVICE), uuid(UUID_GAP_SERVICE), true },
        { H_NAME_DECL, uuid(UUID_DECLARATION), declaration(PROP_READ, H_NAME, uuid(UUID_DEVICE_NAME)), true },
        { H_NAME, uuid(UUID_DEVICE_NAME), deviceName.toUtf8(), true },
        { H_OTA_SERVICE, uuid(UUID_PRIMARY_SERVICE), uuid(UUID_OTA_SERVICE), true },
        { H_COMMAND_DECL, uuid(UUID_DECLARATION),
            declaration(PROP_WRITE | PROP_WRITE_NO_RESPONSE, H_COMMAND, uuid(UUID_COMMAND)), true },
        { H_COMMAND, uuid(UUID_COMMAND), QByteArray(), false },
        { H_NOTIFY_DECL, uuid(UUID_DECLARATION), declaration(PROP_NOTIFY, H_NOTIFY, uuid(UUID_RESPONSE)),
            true },
        { H_NOTIFY, uuid(UUID_RESPONSE), QByteArray(), false },
        { H_CCCD, uuid(UUID_CCCD), wire::Fields().u16(cccd), true },
    }
{
}

std::optional<Attribute> GattTable::find(std::uint16_t handle) const
{
    for (const Attribute &a : m_attributes)
        if (a.handle == handle)
            return a;
    // Handles may have gaps: 0x0004 to 0x0009 belong to no attribute and end here.
    return std::nullopt;
}

// Each end is the service's own last attribute, not the handle before the next service: 1 to 3,
// then 10 to 15.
std::vector<ServiceGroup> GattTable::services()
{
    return { { H_GAP_SERVICE, H_NAME, uuid(UUID_GAP_SERVICE) },
        { H_OTA_SERVICE, H_CCCD, uuid(UUID_OTA_SERVICE) } };
}

} // namespace ble::emu::dongle
