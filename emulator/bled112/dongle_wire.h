#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

/**
 * The dongle's own side of BGAPI: frames, payload fields and the message numbers it answers,
 * written from the protocol reference. The host's codec is not used here, so that a mistake in
 * either one shows when the two talk to each other.
 */
namespace ble::emu::wire {

// Byte 0 of a header: bit 7 the message type (0 command or response, 1 event), bits 6-3 the
// technology (0 for Bluetooth LE), bits 2-0 the top three bits of the 11-bit payload length.
constexpr std::uint8_t EVENT_BIT = 0x80;
constexpr std::uint8_t TECHNOLOGY_MASK = 0x78;
constexpr std::uint8_t LENGTH_HIGH_MASK = 0x07;
constexpr int HEADER_BYTES = 4;
constexpr int MAX_PAYLOAD = 0x7FF;

/// One message: a command from the host, or a response or event from the dongle.
struct Message {
    bool event = false;
    std::uint8_t cls = 0;
    std::uint8_t id = 0;
    QByteArray payload;
};

/// @return the header and payload of @p message (a payload beyond MAX_PAYLOAD is cut there).
QByteArray frame(const Message &message);

/**
 * Gathers the host's commands from the byte stream, which has neither start byte nor checksum.
 * A header that cannot start a command (the event bit or a technology bit set) is taken for
 * noise: that one byte is dropped and the search goes on from the next.
 */
class CommandReader {
public:
    /// @return every command completed by @p bytes, in order.
    QList<Message> feed(const QByteArray &bytes);
    void reset() { m_buffer.clear(); }
    int droppedBytes() const { return m_dropped; }

private:
    QByteArray m_buffer;
    int m_dropped = 0;
};

/// A device address as it travels: least significant byte first.
using Address = std::array<std::uint8_t, 6>;

/// @return the wire form of "AA:BB:CC:DD:EE:FF" (either case), or nullopt.
std::optional<Address> addressFromText(const QString &text);

/// Builds a payload field by field, little-endian.
class Fields {
public:
    Fields &u8(std::uint8_t v);
    Fields &i8(std::int8_t v) { return u8(std::uint8_t(v)); }
    Fields &u16(std::uint16_t v);
    Fields &u32(std::uint32_t v);
    Fields &address(const Address &a);
    /// A uint8array: its length byte, then the bytes.
    Fields &array(const QByteArray &bytes);
    const QByteArray &bytes() const { return m_bytes; }
    operator QByteArray() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

/// Reads a payload field by field; a read past the end gives 0 and clears ok().
class Reader {
public:
    explicit Reader(QByteArray payload)
        : m_data(std::move(payload))
    {
    }
    std::uint8_t u8();
    std::int8_t i8() { return std::int8_t(u8()); }
    std::uint16_t u16();
    std::uint32_t u32();
    Address address();
    QByteArray array();
    bool ok() const { return m_ok; }

private:
    QByteArray m_data;
    int m_pos = 0;
    bool m_ok = true;
};

// Address types
constexpr std::uint8_t ADDRESS_PUBLIC = 0;
constexpr std::uint8_t ADDRESS_RANDOM = 1;

/// The bond field of a device with no bond.
constexpr std::uint8_t NOT_BONDED = 0xFF;

// Classes
constexpr std::uint8_t SYSTEM = 0;
constexpr std::uint8_t FLASH = 1;
constexpr std::uint8_t ATTRIBUTES = 2;
constexpr std::uint8_t CONNECTION = 3;
constexpr std::uint8_t ATTCLIENT = 4;
constexpr std::uint8_t SM = 5;
constexpr std::uint8_t GAP = 6;
constexpr std::uint8_t HARDWARE = 7;
constexpr std::uint8_t TEST = 8;

// Results
constexpr std::uint16_t OK = 0x0000;
constexpr std::uint16_t INVALID_PARAMETER = 0x0180;
constexpr std::uint16_t WRONG_STATE = 0x0181;
constexpr std::uint16_t OUT_OF_MEMORY = 0x0182;
constexpr std::uint16_t COMMAND_NOT_RECOGNISED = 0x0184;
constexpr std::uint16_t NOT_CONNECTED = 0x0186;
constexpr std::uint16_t COMMAND_TOO_LONG = 0x018A;
constexpr std::uint16_t LOCAL_HOST_TERMINATED = 0x0216;
constexpr std::uint16_t FAILED_TO_BE_ESTABLISHED = 0x023E;
constexpr std::uint16_t PAIRING_NOT_SUPPORTED = 0x0305;
constexpr std::uint16_t ATT_INVALID_HANDLE = 0x0401;
constexpr std::uint16_t ATT_READ_NOT_PERMITTED = 0x0402;
constexpr std::uint16_t ATT_WRITE_NOT_PERMITTED = 0x0403;
constexpr std::uint16_t ATT_ATTRIBUTE_NOT_FOUND = 0x040A;
constexpr std::uint16_t ATT_INVALID_VALUE_LENGTH = 0x040D;
constexpr std::uint16_t ATT_UNSUPPORTED_GROUP_TYPE = 0x0410;
constexpr std::uint16_t ATT_APPLICATION_ERROR = 0x0480;

// Commands the dongle models beyond a plain answer, by class
namespace sys {
constexpr std::uint8_t RESET = 0, HELLO = 1, ADDRESS_GET = 2, GET_CONNECTIONS = 6, GET_INFO = 8,
                       WHITELIST_APPEND = 10, WHITELIST_REMOVE = 11, WHITELIST_CLEAR = 12;
constexpr std::uint8_t EVT_BOOT = 0, EVT_PROTOCOL_ERROR = 6;
} // namespace sys
namespace flash {
constexpr std::uint8_t PS_DEFRAG = 0, PS_DUMP = 1, PS_ERASE_ALL = 2, PS_SAVE = 3, PS_LOAD = 4, PS_ERASE = 5;
constexpr std::uint8_t EVT_PS_KEY = 0;
} // namespace flash
namespace conn {
constexpr std::uint8_t DISCONNECT = 0, GET_RSSI = 1, UPDATE = 2, CHANNEL_MAP_GET = 4, GET_STATUS = 7;
constexpr std::uint8_t EVT_STATUS = 0, EVT_DISCONNECTED = 4;
constexpr std::uint8_t FLAG_CONNECTED = 0x01, FLAG_COMPLETED = 0x04, FLAG_PARAMETERS_CHANGED = 0x08;
} // namespace conn
namespace att {
constexpr std::uint8_t FIND_BY_TYPE_VALUE = 0, READ_BY_GROUP_TYPE = 1, READ_BY_TYPE = 2, FIND_INFORMATION = 3,
                       READ_BY_HANDLE = 4, ATTRIBUTE_WRITE = 5, WRITE_COMMAND = 6, INDICATE_CONFIRM = 7,
                       READ_LONG = 8, PREPARE_WRITE = 9, EXECUTE_WRITE = 10, READ_MULTIPLE = 11;
constexpr std::uint8_t EVT_PROCEDURE_COMPLETED = 1, EVT_GROUP_FOUND = 2, EVT_FIND_INFORMATION_FOUND = 4,
                       EVT_ATTRIBUTE_VALUE = 5, EVT_READ_MULTIPLE_RESPONSE = 6;
constexpr std::uint8_t VALUE_READ = 0, VALUE_NOTIFY = 1, VALUE_READ_BY_TYPE = 3, VALUE_READ_BLOB = 4;
/// Data bytes in one attribute write or notification (ATT_MTU 23 less 3).
constexpr int MAX_DATA = 20;
} // namespace att
namespace sm {
constexpr std::uint8_t ENCRYPT_START = 0, SET_BONDABLE_MODE = 1, PASSKEY_ENTRY = 4, GET_BONDS = 5;
constexpr std::uint8_t EVT_BONDING_FAIL = 1;
} // namespace sm
namespace gap {
constexpr std::uint8_t SET_MODE = 1, DISCOVER = 2, CONNECT_DIRECT = 3, END_PROCEDURE = 4,
                       CONNECT_SELECTIVE = 5, SET_FILTERING = 6, SET_SCAN_PARAMETERS = 7;
constexpr std::uint8_t EVT_SCAN_RESPONSE = 0;
constexpr std::uint8_t DISCOVER_LIMITED = 0, DISCOVER_GENERIC = 1, DISCOVER_OBSERVATION = 2;
constexpr std::uint8_t PACKET_ADV_IND = 0, PACKET_SCAN_RSP = 4;
} // namespace gap

/**
 * One command of the dongle's command set. Layouts name the fields in order, one letter each:
 * b u8, c i8, h u16, w u32, a address, A uint8array (always last). A response layout also has
 * r (a u16 result, 0 unless the dongle refuses) and B, H, W (the next command field of that
 * size, echoed: a connection handle, a port, an address).
 */
struct Command {
    std::uint8_t cls;
    std::uint8_t id;
    const char *name;
    const char *params;
    const char *response; ///< nullptr: the dongle sends no response (it resets)
};

/// @return the command (@p cls, @p id) of the dongle's set, or nullptr when it has none such.
const Command *findCommand(std::uint8_t cls, std::uint8_t id);

/// @return true when @p payload holds exactly the fields of @p layout.
bool fits(const char *layout, const QByteArray &payload);

/**
 * The response the dongle gives to @p command when it has nothing more to say: results set to
 * @p result, echoed fields copied, every other field 0 or empty.
 */
QByteArray plainResponse(const Command &command, const QByteArray &params, std::uint16_t result = OK);

} // namespace ble::emu::wire
