#pragma once

#include <QByteArray>

#include <vector>

namespace ble::testing::reference {

/**
 * One exchange with a BLED112: a command as the host sends it and every frame the dongle sends
 * back for it, in order. All bytes are written out by hand from the protocol reference (header
 * `type|length-high, length, class, id`, little-endian fields, addresses and 128-bit UUIDs
 * reversed), never produced by the project's encoder.
 */
struct Exchange {
    const char *name;
    const char *command;
    std::vector<const char *> replies;
};

/// @return the bytes of a hex text with blanks ("00 01 05 01").
inline QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}

/**
 * A session of a host library of its own against a dongle fresh from the box (its address
 * 00:07:80:5A:A5:01) with one device in range: C0:FF:EE:00:00:01, a random address, named
 * "VX1PRF OTA", RSSI -60, with the OTA service at handles 0x000A to 0x000F. Each exchange
 * starts from the state the previous ones left.
 */
inline const std::vector<Exchange> &session()
{
    static const std::vector<Exchange> exchanges = {
        // Other host libraries open with the security manager.
        { "sm_set_bondable_mode", "00 01 05 01 01", { "00 00 05 01" } },
        { "system_hello", "00 00 00 01", { "00 00 00 01" } },
        // Nothing to end: 0x0181, device in wrong state.
        { "gap_end_procedure idle", "00 00 06 04", { "00 02 06 04 81 01" } },
        // Firmware 1.4.2 build 122, link layer 2, protocol 1, hardware 1.
        { "system_get_info", "00 00 00 08", { "00 0C 00 08 01 00 04 00 02 00 7A 00 02 00 01 01" } },
        { "system_address_get", "00 00 00 02", { "00 06 00 02 01 A5 5A 80 07 00" } },
        // Three slots, all free: one connection_status each, flags 0, bonding FF.
        { "system_get_connections", "00 00 00 06",
            { "00 01 00 06 03", "80 10 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF",
                "80 10 03 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF",
                "80 10 03 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF" } },
        { "gap_set_scan_parameters", "00 05 06 07 4B 00 32 00 01", { "00 02 06 07 00 00" } },
        { "attclient_read_by_handle unconnected", "00 03 04 04 00 03 00", { "00 03 04 04 00 86 01" } },
        // Interval 6-10, supervision time-out 150 (before latency here), latency 0; the link
        // reports the longest interval asked for, flags connected and completed.
        { "gap_connect_direct", "00 0F 06 03 01 00 00 EE FF C0 01 06 00 0A 00 96 00 00 00",
            { "00 03 06 03 00 00 00", "80 10 03 00 00 05 01 00 00 EE FF C0 01 0A 00 96 00 00 00 FF" } },
        { "connection_get_rssi", "00 01 03 01 00", { "00 02 03 01 00 C4" } },
        // Primary services: the GAP service 0x1800, then the OTA service 00005301-....
        { "attclient_read_by_group_type", "00 08 04 01 00 01 00 FF FF 02 00 28",
            { "00 03 04 01 00 00 00", "80 08 04 02 00 01 00 03 00 02 00 18",
                "80 16 04 02 00 0A 00 0F 00 10 00 00 45 53 49 57 50 4C 41 00 00 00 01 53 00 00",
                "80 05 04 01 00 00 00 0F 00" } },
        // Characteristic declarations of the OTA service: write and write without response on
        // 0x000C (00005302-...), notify on 0x000E (00005303-...).
        { "attclient_read_by_type", "00 08 04 02 00 0A 00 0F 00 02 03 28",
            { "00 03 04 02 00 00 00",
                "80 18 04 05 00 0B 00 03 13 0C 0C 00 00 00 45 53 49 57 50 4C 41 00 00 00 02 53 00 00",
                "80 18 04 05 00 0D 00 03 13 10 0E 00 00 00 45 53 49 57 50 4C 41 00 00 00 03 53 00 00",
                "80 05 04 01 00 00 00 0D 00" } },
        { "attclient_find_information", "00 05 04 03 00 0E 00 0F 00",
            { "00 03 04 03 00 00 00",
                "80 14 04 04 00 0E 00 10 00 00 45 53 49 57 50 4C 41 00 00 00 03 53 00 00",
                "80 06 04 04 00 0F 00 02 02 29", "80 05 04 01 00 00 00 0F 00" } },
        // The device name, read by handle: a type 0 attribute_value and no completion.
        { "attclient_read_by_handle", "00 03 04 04 00 03 00",
            { "00 03 04 04 00 00 00", "80 0F 04 05 00 03 00 00 0A 56 58 31 50 52 46 20 4F 54 41" } },
        // Notifications on: 01 00 to the CCCD; the procedure completes with result 0.
        { "attclient_attribute_write CCCD", "00 06 04 05 00 0F 00 02 01 00",
            { "00 03 04 05 00 00 00", "80 05 04 01 00 00 00 0F 00" } },
        // Read ID Code without response; the device notifies its ID code on 0x000E afterwards.
        { "attclient_write_command", "00 05 04 06 00 0C 00 01 11",
            { "00 03 04 06 00 00 00", "80 09 04 05 00 0E 00 01 04 01 00 48 1B" } },
        // New parameters: interval 6-8, latency 0, time-out 100 (latency first here); a
        // connection_status with flags connected and parameters changed follows.
        { "connection_update", "00 09 03 02 00 06 00 08 00 00 00 64 00",
            { "00 03 03 02 00 00 00", "80 10 03 00 00 09 01 00 00 EE FF C0 01 08 00 64 00 00 00 FF" } },
        // A pairing the device does not take: bonding_fail with 0x0305, pairing not supported.
        { "sm_encrypt_start", "00 02 05 00 00 01", { "00 03 05 00 00 00 00", "80 03 05 01 00 05 03" } },
        { "hardware_io_port_read", "00 02 07 07 00 FF", { "00 04 07 07 00 00 00 00" } },
        { "flash_ps_save", "00 05 01 03 00 80 02 AB CD", { "00 02 01 03 00 00" } },
        { "flash_ps_load", "00 02 01 04 00 80", { "00 05 01 04 00 00 02 AB CD" } },
        { "sm_get_bonds", "00 00 05 05", { "00 01 05 05 00" } },
        { "connection_disconnect", "00 01 03 00 00", { "00 03 03 00 00 00 00", "80 03 03 04 00 16 02" } },
        // An id the class does not have: system_protocol_error, 0x0184 command not recognised.
        { "unknown command", "00 00 05 63", { "80 02 00 06 84 01" } },
        // hello with a byte it does not take: 0x0180, invalid parameter.
        { "malformed command", "00 01 00 01 00", { "80 02 00 06 80 01" } },
    };
    return exchanges;
}

/// system_reset(0): no response; after re-enumeration the dongle sends system_boot.
constexpr const char *RESET = "00 01 00 00 00";
constexpr const char *BOOT = "80 0C 00 00 01 00 04 00 02 00 7A 00 02 00 01 01";

} // namespace ble::testing::reference
