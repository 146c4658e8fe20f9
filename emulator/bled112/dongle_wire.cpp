#include "emulator/bled112/dongle_wire.h"

#include <QStringList>

#include <algorithm>
#include <iterator>

namespace ble::emu::wire {

// The header is four bytes: the event flag with the high length bits, the low length byte, the
// class and the id. The payload is cut to MAX_PAYLOAD first, so the length written matches the
// bytes that follow.
QByteArray frame(const Message &message)
{
    const QByteArray payload = message.payload.left(MAX_PAYLOAD);
    const int length = payload.size();
    QByteArray out;
    out.reserve(HEADER_BYTES + length);
    out.append(char((message.event ? EVENT_BIT : 0) | ((length >> 8) & LENGTH_HIGH_MASK)));
    out.append(char(length & 0xFF));
    out.append(char(message.cls));
    out.append(char(message.id));
    out.append(payload);
    return out;
}

// Input may be split anywhere: one call can return several commands or none, and an unfinished
// command waits in m_buffer for the next call.
QList<Message> CommandReader::feed(const QByteArray &bytes)
{
    m_buffer.append(bytes);
    QList<Message> out;
    int pos = 0;
    while (pos < m_buffer.size()) {
        const auto b0 = std::uint8_t(m_buffer.at(pos));
        // A command has neither the event bit nor a technology bit set in its first byte. Skipping
        // one byte at a time finds the next possible start after stray input, and m_dropped counts
        // what was skipped.
        if ((b0 & (EVENT_BIT | TECHNOLOGY_MASK)) != 0) {
            ++pos;
            ++m_dropped;
            continue;
        }
        if (m_buffer.size() - pos < HEADER_BYTES)
            break;
        // The low bits of the first byte are the high part of the length: a masked value of 1 with
        // a second byte of 0x04 means 260 payload bytes.
        const int length = (b0 & LENGTH_HIGH_MASK) << 8 | std::uint8_t(m_buffer.at(pos + 1));
        // pos still points at the command's first byte here, so the command stays whole in the
        // buffer and is parsed afresh once more bytes arrive.
        if (m_buffer.size() - pos < HEADER_BYTES + length)
            break;
        Message m;
        m.cls = std::uint8_t(m_buffer.at(pos + 2));
        m.id = std::uint8_t(m_buffer.at(pos + 3));
        m.payload = m_buffer.mid(pos + HEADER_BYTES, length);
        out.append(m);
        pos += HEADER_BYTES + length;
    }
    // Removed once after the loop rather than per command, which would shift the remaining bytes
    // each time.
    m_buffer.remove(0, pos);
    return out;
}

// Accepts exactly six two-digit hex parts and gives nullopt for anything else. "C0:FF:EE:00:00:01"
// is stored as 01 00 00 EE FF C0.
std::optional<Address> addressFromText(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 6)
        return std::nullopt;
    Address a {};
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        const uint v = parts.at(i).toUInt(&ok, 16);
        // toUInt() alone would also accept "1" or "001", hence the check on the part's length.
        if (!ok || parts.at(i).size() != 2 || v > 0xFF)
            return std::nullopt;
        // The printed first byte is the most significant, the last on the wire.
        a[std::size_t(5 - i)] = std::uint8_t(v);
    }
    return a;
}

Fields &Fields::u8(std::uint8_t v)
{
    m_bytes.append(char(v));
    return *this;
}

// 0x1234 is written as 34 12; u32() builds on this, so 0x12345678 becomes 78 56 34 12.
Fields &Fields::u16(std::uint16_t v)
{
    return u8(std::uint8_t(v)).u8(std::uint8_t(v >> 8));
}

Fields &Fields::u32(std::uint32_t v)
{
    return u16(std::uint16_t(v)).u16(std::uint16_t(v >> 16));
}

// Written in stored order, which addressFromText() has already turned into wire order; reversing
// it here would undo that.
Fields &Fields::address(const Address &a)
{
    for (std::uint8_t b : a)
        u8(b);
    return *this;
}

// The length prefix is a single byte, so the caller must pass at most 255 bytes.
Fields &Fields::array(const QByteArray &bytes)
{
    u8(std::uint8_t(bytes.size()));
    m_bytes.append(bytes);
    return *this;
}

// Failure is sticky: after one read past the end, later reads also give 0 and the position stays
// put. A caller can read a whole layout and check once at the end.
std::uint8_t Reader::u8()
{
    if (!m_ok || m_pos >= m_data.size()) {
        m_ok = false;
        return 0;
    }
    return std::uint8_t(m_data.at(m_pos++));
}

std::uint16_t Reader::u16()
{
    // The low byte is read in its own statement because C++ does not fix the order in which the
    // operands of | are evaluated; two calls in one expression could swap the bytes.
    const std::uint16_t lo = u8();
    return std::uint16_t(lo | u8() << 8);
}

std::uint32_t Reader::u32()
{
    const std::uint32_t lo = u16();
    // The cast comes before the shift because a 16-bit value would be promoted to a signed int,
    // which a high half of 0x8000 or more would overflow.
    return lo | std::uint32_t(u16()) << 16;
}

Address Reader::address()
{
    Address a {};
    for (auto &b : a)
        b = u8();
    return a;
}

QByteArray Reader::array()
{
    const int n = u8();
    // An announced length beyond the remaining data fails the reader instead of returning a
    // shortened array. An empty result is also valid for a length of 0, so m_ok is what tells the
    // two apart.
    if (!m_ok || m_pos + n > m_data.size()) {
        m_ok = false;
        return {};
    }
    const QByteArray out = m_data.mid(m_pos, n);
    m_pos += n;
    return out;
}

namespace {

// The legacy command set of the dongle's firmware, class by class, as the API reference lists
// it (parameters, then the response). The boot loader's own commands (class 9) are not part of
// the running firmware's set.
const Command COMMANDS[] = {
    // system
    { SYSTEM, 0, "system_reset", "b", nullptr },
    { SYSTEM, 1, "system_hello", "", "" },
    { SYSTEM, 2, "system_address_get", "", "a" },
    { SYSTEM, 3, "system_reg_write", "hb", "r" },
    { SYSTEM, 4, "system_reg_read", "h", "Hb" },
    { SYSTEM, 5, "system_get_counters", "", "bbbbb" },
    { SYSTEM, 6, "system_get_connections", "", "b" },
    { SYSTEM, 7, "system_read_memory", "wb", "WA" },
    { SYSTEM, 8, "system_get_info", "", "hhhhhbb" },
    { SYSTEM, 9, "system_endpoint_tx", "bA", "r" },
    { SYSTEM, 10, "system_whitelist_append", "ab", "r" },
    { SYSTEM, 11, "system_whitelist_remove", "ab", "r" },
    { SYSTEM, 12, "system_whitelist_clear", "", "" },
    { SYSTEM, 13, "system_endpoint_rx", "bb", "rA" },
    { SYSTEM, 14, "system_endpoint_set_watermarks", "bbb", "r" },
    { SYSTEM, 15, "system_aes_setkey", "A", "" },
    { SYSTEM, 16, "system_aes_encrypt", "A", "A" },
    { SYSTEM, 17, "system_aes_decrypt", "A", "A" },
    { SYSTEM, 18, "system_usb_enumeration_status_get", "", "rb" },
    { SYSTEM, 19, "system_get_bootloader", "", "w" },
    // flash (persistent store)
    { FLASH, 0, "flash_ps_defrag", "", "" },
    { FLASH, 1, "flash_ps_dump", "", "" },
    { FLASH, 2, "flash_ps_erase_all", "", "" },
    { FLASH, 3, "flash_ps_save", "hA", "r" },
    { FLASH, 4, "flash_ps_load", "h", "rA" },
    { FLASH, 5, "flash_ps_erase", "h", "" },
    { FLASH, 6, "flash_erase_page", "b", "r" },
    { FLASH, 7, "flash_write_data", "wA", "r" },
    { FLASH, 8, "flash_read_data", "wb", "A" },
    // attributes (the dongle's own GATT database)
    { ATTRIBUTES, 0, "attributes_write", "hbA", "r" },
    { ATTRIBUTES, 1, "attributes_read", "hh", "HHrA" },
    { ATTRIBUTES, 2, "attributes_read_type", "h", "HrA" },
    { ATTRIBUTES, 3, "attributes_user_read_response", "bbA", "" },
    { ATTRIBUTES, 4, "attributes_user_write_response", "bb", "" },
    { ATTRIBUTES, 5, "attributes_send", "bhA", "r" },
    // connection
    { CONNECTION, 0, "connection_disconnect", "b", "Br" },
    { CONNECTION, 1, "connection_get_rssi", "b", "Bc" },
    { CONNECTION, 2, "connection_update", "bhhhh", "Br" },
    { CONNECTION, 3, "connection_version_update", "b", "Br" },
    { CONNECTION, 4, "connection_channel_map_get", "b", "BA" },
    { CONNECTION, 5, "connection_channel_map_set", "bA", "Br" },
    { CONNECTION, 6, "connection_features_get", "b", "Br" },
    { CONNECTION, 7, "connection_get_status", "b", "B" },
    { CONNECTION, 8, "connection_raw_tx", "bA", "B" },
    { CONNECTION, 9, "connection_slave_latency_disable", "b", "r" },
    // attribute client
    { ATTCLIENT, 0, "attclient_find_by_type_value", "bhhhA", "Br" },
    { ATTCLIENT, 1, "attclient_read_by_group_type", "bhhA", "Br" },
    { ATTCLIENT, 2, "attclient_read_by_type", "bhhA", "Br" },
    { ATTCLIENT, 3, "attclient_find_information", "bhh", "Br" },
    { ATTCLIENT, 4, "attclient_read_by_handle", "bh", "Br" },
    { ATTCLIENT, 5, "attclient_attribute_write", "bhA", "Br" },
    { ATTCLIENT, 6, "attclient_write_command", "bhA", "Br" },
    { ATTCLIENT, 7, "attclient_indicate_confirm", "b", "r" },
    { ATTCLIENT, 8, "attclient_read_long", "bh", "Br" },
    { ATTCLIENT, 9, "attclient_prepare_write", "bhhA", "Br" },
    { ATTCLIENT, 10, "attclient_execute_write", "bb", "Br" },
    { ATTCLIENT, 11, "attclient_read_multiple", "bA", "Br" },
    // security manager
    { SM, 0, "sm_encrypt_start", "bb", "Br" },
    { SM, 1, "sm_set_bondable_mode", "b", "" },
    { SM, 2, "sm_delete_bonding", "b", "r" },
    { SM, 3, "sm_set_parameters", "bbb", "" },
    { SM, 4, "sm_passkey_entry", "bw", "r" },
    { SM, 5, "sm_get_bonds", "", "b" },
    { SM, 6, "sm_set_oob_data", "A", "" },
    { SM, 7, "sm_whitelist_bonds", "", "rb" },
    // generic access
    { GAP, 0, "gap_set_privacy_flags", "bb", "" },
    { GAP, 1, "gap_set_mode", "bb", "r" },
    { GAP, 2, "gap_discover", "b", "r" },
    { GAP, 3, "gap_connect_direct", "abhhhh", "rb" },
    { GAP, 4, "gap_end_procedure", "", "r" },
    { GAP, 5, "gap_connect_selective", "hhhh", "rb" },
    { GAP, 6, "gap_set_filtering", "bbb", "r" },
    { GAP, 7, "gap_set_scan_parameters", "hhb", "r" },
    { GAP, 8, "gap_set_adv_parameters", "hhb", "r" },
    { GAP, 9, "gap_set_adv_data", "bA", "r" },
    { GAP, 10, "gap_set_directed_connectable_mode", "ab", "r" },
    { GAP, 11, "gap_set_initiating_con_parameters", "hh", "r" },
    // hardware
    { HARDWARE, 0, "hardware_io_port_config_irq", "bbb", "r" },
    { HARDWARE, 1, "hardware_set_soft_timer", "wbb", "r" },
    { HARDWARE, 2, "hardware_adc_read", "bbb", "r" },
    { HARDWARE, 3, "hardware_io_port_config_direction", "bb", "r" },
    { HARDWARE, 4, "hardware_io_port_config_function", "bb", "r" },
    { HARDWARE, 5, "hardware_io_port_config_pull", "bbb", "r" },
    { HARDWARE, 6, "hardware_io_port_write", "bbb", "r" },
    { HARDWARE, 7, "hardware_io_port_read", "bb", "rBb" },
    { HARDWARE, 8, "hardware_spi_config", "bbbbbb", "r" },
    { HARDWARE, 9, "hardware_spi_transfer", "bA", "rBA" },
    { HARDWARE, 10, "hardware_i2c_read", "bbb", "rA" },
    { HARDWARE, 11, "hardware_i2c_write", "bbA", "b" },
    { HARDWARE, 12, "hardware_set_txpower", "b", "" },
    { HARDWARE, 13, "hardware_timer_comparator", "bbbh", "r" },
    { HARDWARE, 14, "hardware_io_port_irq_enable", "bb", "r" },
    { HARDWARE, 15, "hardware_io_port_irq_direction", "bb", "r" },
    { HARDWARE, 16, "hardware_analog_comparator_enable", "b", "" },
    { HARDWARE, 17, "hardware_analog_comparator_read", "", "rb" },
    { HARDWARE, 18, "hardware_analog_comparator_config_irq", "b", "r" },
    { HARDWARE, 19, "hardware_set_rxgain", "b", "" },
    { HARDWARE, 20, "hardware_usb_enable", "b", "r" },
    // radio test
    { TEST, 0, "test_phy_tx", "bbb", "" },
    { TEST, 1, "test_phy_rx", "b", "" },
    { TEST, 2, "test_phy_end", "", "h" },
    { TEST, 3, "test_phy_reset", "", "" },
    { TEST, 4, "test_get_channel_map", "", "A" },
    { TEST, 5, "test_debug", "A", "A" },
    { TEST, 6, "test_channel_mode", "b", "" },
};

// Width of one field code in bytes. 'A' falls to the default of 0 because an array's size depends
// on its own length byte, so fits() and plainResponse() treat it separately.
int fieldBytes(char field)
{
    switch (field) {
    case 'b':
    case 'c':
    case 'B':
        return 1;
    case 'h':
    case 'r':
    case 'H':
        return 2;
    case 'w':
    case 'W':
        return 4;
    case 'a':
        return 6;
    default:
        return 0;
    }
}

} // namespace

// Returns a pointer into the static table, valid for the whole run, or nullptr for an unknown
// class and id.
const Command *findCommand(std::uint8_t cls, std::uint8_t id)
{
    const auto it = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
        [cls, id](const Command &c) { return c.cls == cls && c.id == id; });
    return it == std::end(COMMANDS) ? nullptr : it;
}

// True only if the layout uses up the payload exactly. For "bhA" and 00 19 00 02 01 00, the fixed
// fields take 3 bytes and the array 1 + 2, which makes 6 and fits.
bool fits(const char *layout, const QByteArray &payload)
{
    int pos = 0;
    for (const char *f = layout; *f; ++f) {
        if (*f == 'A') {
            // Fixed fields move pos on without a bounds check, so it may already be past the end
            // when an array's length byte is needed.
            if (pos >= payload.size())
                return false;
            pos += 1 + std::uint8_t(payload.at(pos));
            continue;
        }
        pos += fieldBytes(*f);
    }
    // Catches leftover bytes as well as a fixed field or array that ran past the end.
    return pos == payload.size();
}

// Echoes are complete only if params match the command's layout, so check them with fits() first.
// A null response gives an empty payload just as "" does; a caller that must tell them apart has
// to look at command.response.
QByteArray plainResponse(const Command &command, const QByteArray &params, std::uint16_t result)
{
    Fields out;
    int from = 0; // where the next echoed field is looked for among the command's fields
    const auto echo = [&](char wanted) -> QByteArray {
        // The next parameter of the same size, in the command's order.
        int pos = 0;
        int index = 0;
        // Each search walks from the first parameter again to add up the byte offset, while from
        // skips those already used. Without it, attributes_read ("hh" answered by "HHrA") would
        // echo its first parameter twice.
        for (const char *f = command.params; *f; ++f, ++index) {
            const int n
                = *f == 'A' ? 1 + (pos < params.size() ? std::uint8_t(params.at(pos)) : 0) : fieldBytes(*f);
            // Matching goes by width, not meaning, and arrays are never echoed.
            if (index >= from && *f != 'A' && n == fieldBytes(wanted)) {
                from = index + 1;
                return params.mid(pos, n);
            }
            pos += n;
        }
        // With no parameter of that width left, zeros keep the response at the length its layout
        // calls for.
        return QByteArray(fieldBytes(wanted), '\0');
    };
    for (const char *f = command.response ? command.response : ""; *f; ++f) {
        switch (*f) {
        case 'r':
            out.u16(result);
            break;
        case 'B':
        case 'H':
        case 'W': {
            const QByteArray e = echo(*f);
            for (char c : e)
                out.u8(std::uint8_t(c));
            break;
        }
        case 'A':
            // An empty array is still one byte on the wire, its length of 0.
            out.array({});
            break;
        default:
            // Remaining codes are filled with zeros at their width: "hhhhhbb" gives 5 * 2 + 2 = 12
            // zero bytes.
            for (int i = 0; i < fieldBytes(*f); ++i)
                out.u8(0);
            break;
        }
    }
    return out;
}

} // namespace ble::emu::wire
