#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

/**
 * BGAPI, the serial protocol of the BLED112 dongle: framing, message constants, payload
 * builders and parsers. Pure bytes in, bytes out; the serial transport and the emulated dongle
 * own all I/O.
 *
 * A frame is a 4-byte header (type, length, class, id) and up to 255 payload bytes. Commands
 * and their responses carry type 0x00, events 0x80. Multi-byte fields are little-endian.
 */
namespace ble::bgapi {

constexpr std::uint8_t TYPE_COMMAND = 0x00; ///< command (host to dongle) and its response
constexpr std::uint8_t TYPE_EVENT = 0x80; ///< event (dongle to host)
constexpr int HEADER_SIZE = 4;
constexpr int MAX_PAYLOAD = 255;
constexpr std::uint8_t MAX_CLASS = 9;

// Classes
constexpr std::uint8_t CLASS_SYSTEM = 0;
constexpr std::uint8_t CLASS_CONNECTION = 3;
constexpr std::uint8_t CLASS_ATTCLIENT = 4;
constexpr std::uint8_t CLASS_GAP = 6;

// System commands and events
constexpr std::uint8_t SYSTEM_RESET = 0;
constexpr std::uint8_t SYSTEM_HELLO = 1;
constexpr std::uint8_t SYSTEM_GET_CONNECTIONS = 6;
constexpr std::uint8_t SYSTEM_GET_INFO = 8;
constexpr std::uint8_t SYSTEM_EVT_BOOT = 0;
constexpr std::uint8_t SYSTEM_EVT_PROTOCOL_ERROR = 6;

// GAP commands and events
constexpr std::uint8_t GAP_SET_MODE = 1;
constexpr std::uint8_t GAP_DISCOVER = 2;
constexpr std::uint8_t GAP_CONNECT_DIRECT = 3;
constexpr std::uint8_t GAP_END_PROCEDURE = 4;
constexpr std::uint8_t GAP_SET_SCAN_PARAMETERS = 7;
constexpr std::uint8_t GAP_EVT_SCAN_RESPONSE = 0;

constexpr std::uint8_t DISCOVER_LIMITED = 0;
constexpr std::uint8_t DISCOVER_GENERIC = 1;
constexpr std::uint8_t DISCOVER_OBSERVATION = 2;

// Connection commands and events
constexpr std::uint8_t CONNECTION_DISCONNECT = 0;
constexpr std::uint8_t CONNECTION_UPDATE = 2;
constexpr std::uint8_t CONNECTION_EVT_STATUS = 0;
constexpr std::uint8_t CONNECTION_EVT_DISCONNECTED = 4;

constexpr std::uint8_t CONNECTION_FLAG_CONNECTED = 0x01;
constexpr std::uint8_t CONNECTION_FLAG_ENCRYPTED = 0x02;
constexpr std::uint8_t CONNECTION_FLAG_COMPLETED = 0x04;
constexpr std::uint8_t CONNECTION_FLAG_PARAMETERS_CHANGED = 0x08;

// Attribute client commands and events
constexpr std::uint8_t ATTCLIENT_READ_BY_GROUP_TYPE = 1;
constexpr std::uint8_t ATTCLIENT_READ_BY_TYPE = 2;
constexpr std::uint8_t ATTCLIENT_FIND_INFORMATION = 3;
constexpr std::uint8_t ATTCLIENT_READ_BY_HANDLE = 4;
constexpr std::uint8_t ATTCLIENT_ATTRIBUTE_WRITE = 5;
constexpr std::uint8_t ATTCLIENT_WRITE_COMMAND = 6;
constexpr std::uint8_t ATTCLIENT_EVT_PROCEDURE_COMPLETED = 1;
constexpr std::uint8_t ATTCLIENT_EVT_GROUP_FOUND = 2;
constexpr std::uint8_t ATTCLIENT_EVT_FIND_INFORMATION_FOUND = 4;
constexpr std::uint8_t ATTCLIENT_EVT_ATTRIBUTE_VALUE = 5;

constexpr std::uint8_t ATTRIBUTE_VALUE_READ = 0;
constexpr std::uint8_t ATTRIBUTE_VALUE_NOTIFY = 1;
constexpr std::uint8_t ATTRIBUTE_VALUE_INDICATE = 2;

/// Data bytes in one attribute write or notification (default ATT_MTU 23 less 3).
constexpr int MAX_ATTRIBUTE_DATA = 20;

// Result codes
constexpr std::uint16_t RESULT_OK = 0x0000;
constexpr std::uint16_t ERR_INVALID_PARAMETER = 0x0180;
constexpr std::uint16_t ERR_WRONG_STATE = 0x0181;
constexpr std::uint16_t ERR_OUT_OF_MEMORY = 0x0182;
constexpr std::uint16_t ERR_NOT_IMPLEMENTED = 0x0183;
constexpr std::uint16_t ERR_INVALID_COMMAND = 0x0184;
constexpr std::uint16_t ERR_TIMEOUT = 0x0185;
constexpr std::uint16_t ERR_NOT_CONNECTED = 0x0186;
constexpr std::uint16_t ERR_COMMAND_TOO_LONG = 0x018A;
constexpr std::uint16_t HCI_CONNECTION_TIMEOUT = 0x0208;
constexpr std::uint16_t HCI_REMOTE_USER_TERMINATED = 0x0213;
constexpr std::uint16_t HCI_LOCAL_HOST_TERMINATED = 0x0216;
constexpr std::uint16_t HCI_CONNECTION_FAILED_TO_BE_ESTABLISHED = 0x023E;
constexpr std::uint16_t ATT_ATTRIBUTE_NOT_FOUND = 0x040A;

// GATT UUIDs on the wire (16-bit, little-endian)
constexpr std::uint16_t UUID_PRIMARY_SERVICE = 0x2800;
constexpr std::uint16_t UUID_CHARACTERISTIC = 0x2803;
constexpr std::uint16_t UUID_CLIENT_CHARACTERISTIC_CONFIG = 0x2902;

constexpr std::uint8_t ADDRESS_PUBLIC = 0;
constexpr std::uint8_t ADDRESS_RANDOM = 1;

// Advertising data types
constexpr std::uint8_t AD_SHORTENED_LOCAL_NAME = 0x08;
constexpr std::uint8_t AD_COMPLETE_LOCAL_NAME = 0x09;

/// Packet types of a scan response event.
constexpr std::uint8_t PACKET_ADV_IND = 0;
constexpr std::uint8_t PACKET_SCAN_RSP = 4;

/// One BGAPI frame: a command, a response or an event.
struct Packet {
    bool event = false;
    std::uint8_t cls = 0;
    std::uint8_t id = 0;
    QByteArray payload;

    bool operator==(const Packet &o) const
    {
        return event == o.event && cls == o.cls && id == o.id && payload == o.payload;
    }
};

/**
 * Frames @p packet for the wire.
 * @return header and payload.
 * @throws std::length_error when the payload exceeds MAX_PAYLOAD.
 */
QByteArray encode(const Packet &packet);

/**
 * Incremental frame reassembler. Bytes arrive in arbitrary pieces; complete frames come out in
 * order. There is no start byte or checksum, so a header whose type byte is neither 0x00 nor
 * 0x80, or whose class is above 9, is taken for noise: one byte is dropped and the search goes
 * on from the next.
 */
class PacketReader {
public:
    /**
     * @param bytes the next bytes from the stream.
     * @return every frame completed by them, in order.
     */
    QList<Packet> feed(const QByteArray &bytes);
    /// Drops a partial frame, e.g. after a pause in the stream.
    void reset() { m_buffer.clear(); }
    /// @return true when bytes of an incomplete frame are held.
    bool hasPartial() const { return !m_buffer.isEmpty(); }
    /// @return how many bytes were dropped as noise so far.
    int droppedBytes() const { return m_dropped; }

private:
    QByteArray m_buffer;
    int m_dropped = 0;
};

// Little-endian helpers

void putU8(QByteArray &out, std::uint8_t v);
void putU16(QByteArray &out, std::uint16_t v);

/// Reads fields from a payload in order; every read is bounds-checked.
class PayloadReader {
public:
    explicit PayloadReader(const QByteArray &payload)
        : m_data(payload)
    {
    }
    /// @return false once a read ran past the end (all later reads give 0).
    bool ok() const { return m_ok; }
    int remaining() const { return m_ok ? m_data.size() - m_pos : 0; }
    std::uint8_t u8();
    std::int8_t i8() { return static_cast<std::int8_t>(u8()); }
    std::uint16_t u16();
    /// @return @p n bytes, or an empty array when fewer remain.
    QByteArray bytes(int n);
    /// A length byte followed by that many bytes (BGAPI uint8array).
    QByteArray array();
    /// Whatever remains.
    QByteArray rest();

private:
    QByteArray m_data;
    int m_pos = 0;
    bool m_ok = true;
};

/// A Bluetooth device address; `bytes[0]` is the least significant byte, as on the wire.
struct BdAddr {
    std::array<std::uint8_t, 6> bytes {};
    bool operator==(const BdAddr &o) const { return bytes == o.bytes; }
    bool operator!=(const BdAddr &o) const { return !(*this == o); }
    bool operator<(const BdAddr &o) const { return bytes < o.bytes; }
};

/// @return "AA:BB:CC:DD:EE:FF", most significant byte first, upper case.
QString addressText(const BdAddr &addr);
/// @return the address of a text like "aa:bb:cc:dd:ee:ff" (either case), or nullopt.
std::optional<BdAddr> parseAddress(const QString &text);

/**
 * @param uuid a 128-bit UUID in its usual text form.
 * @return its 16 bytes as they travel (reversed), or an empty array when it does not parse.
 */
QByteArray uuidWire(const QString &uuid);
/// @return the 2-byte wire form of a 16-bit UUID.
QByteArray uuid16Wire(std::uint16_t uuid);

/**
 * @param adData advertising or scan-response data (AD structures).
 * @return the complete or shortened local name, or nullopt when none is given. A structure
 * whose length runs past the end ends the walk.
 */
std::optional<QString> advertisedName(const QByteArray &adData);

/// @return "0x0181 (device in wrong state)" and the like, for error messages.
QString resultText(std::uint16_t code);

// Command builders (host to dongle)

Packet helloCommand();
Packet getConnectionsCommand();
Packet resetCommand();
Packet setModeCommand(std::uint8_t discoverable, std::uint8_t connectable);
Packet setScanParametersCommand(std::uint16_t interval, std::uint16_t window, bool active);
Packet discoverCommand(std::uint8_t mode);
Packet endProcedureCommand();
Packet connectDirectCommand(const BdAddr &addr, std::uint8_t addrType, std::uint16_t intervalMin,
    std::uint16_t intervalMax, std::uint16_t timeout, std::uint16_t latency);
Packet disconnectCommand(std::uint8_t connection);
Packet findInformationCommand(std::uint8_t connection, std::uint16_t start, std::uint16_t end);
Packet attributeWriteCommand(std::uint8_t connection, std::uint16_t handle, const QByteArray &data);
Packet writeCommandCommand(std::uint8_t connection, std::uint16_t handle, const QByteArray &data);

/// A response or event to the same (class, id) as @p packet with @p payload.
Packet reply(const Packet &packet, const QByteArray &payload);
Packet makeEvent(std::uint8_t cls, std::uint8_t id, const QByteArray &payload);

// Event and response parsers (dongle to host); nullopt when the payload is short.

struct ScanResponse {
    std::int8_t rssi = 0;
    std::uint8_t packetType = 0;
    BdAddr sender;
    std::uint8_t addressType = 0;
    std::uint8_t bond = 0xFF;
    QByteArray data;
};
std::optional<ScanResponse> parseScanResponse(const QByteArray &payload);
QByteArray scanResponsePayload(const ScanResponse &r);

struct ConnectionStatus {
    std::uint8_t connection = 0;
    std::uint8_t flags = 0;
    BdAddr address;
    std::uint8_t addressType = 0;
    std::uint16_t interval = 0;
    std::uint16_t timeout = 0;
    std::uint16_t latency = 0;
    std::uint8_t bonding = 0xFF;
};
std::optional<ConnectionStatus> parseConnectionStatus(const QByteArray &payload);
QByteArray connectionStatusPayload(const ConnectionStatus &s);

/// connection_disconnected (connection, reason) and attclient procedure_completed share a shape
/// with the first two fields.
struct Disconnected {
    std::uint8_t connection = 0;
    std::uint16_t reason = 0;
};
std::optional<Disconnected> parseDisconnected(const QByteArray &payload);

struct ProcedureCompleted {
    std::uint8_t connection = 0;
    std::uint16_t result = 0;
    std::uint16_t handle = 0;
};
std::optional<ProcedureCompleted> parseProcedureCompleted(const QByteArray &payload);

struct InformationFound {
    std::uint8_t connection = 0;
    std::uint16_t handle = 0;
    QByteArray uuid;
};
std::optional<InformationFound> parseInformationFound(const QByteArray &payload);

struct AttributeValue {
    std::uint8_t connection = 0;
    std::uint16_t handle = 0;
    std::uint8_t type = 0;
    QByteArray value;
};
std::optional<AttributeValue> parseAttributeValue(const QByteArray &payload);

/**
 * @return the result code of a response: a plain `result: u16` (system, gap) or, for connection
 * and attclient commands, the `result` after the leading connection byte; nullopt when short.
 */
std::optional<std::uint16_t> responseResult(const Packet &response);

} // namespace ble::bgapi
