#include "ble/bled112/bgapi.h"

#include <QRegularExpression>

#include <stdexcept>

namespace ble::bgapi {

QByteArray encode(const Packet &packet)
{
    // The length travels in one byte, so 256 would go out as 0 and the receiver would lose its
    // place in the stream. The throw comes before any byte is produced.
    if (packet.payload.size() > MAX_PAYLOAD)
        throw std::length_error("BGAPI payload of " + std::to_string(packet.payload.size()) + " bytes");
    QByteArray out;
    out.reserve(HEADER_SIZE + packet.payload.size());
    // Header order is type, length, class, id: a hello command becomes 00 00 00 01, and
    // disconnecting connection 2 becomes 00 01 03 00 02.
    putU8(out, packet.event ? TYPE_EVENT : TYPE_COMMAND);
    putU8(out, static_cast<std::uint8_t>(packet.payload.size()));
    putU8(out, packet.cls);
    putU8(out, packet.id);
    out.append(packet.payload);
    return out;
}

// Appends to the bytes kept from earlier calls and scans from their start, using pos as a cursor
// over what is already consumed or dropped. For FF 00 00 00 01 the FF is dropped and counted, then
// the remaining four bytes form a complete hello frame with an empty payload.
QList<Packet> PacketReader::feed(const QByteArray &bytes)
{
    QList<Packet> out;
    m_buffer.append(bytes);
    int pos = 0;
    for (;;) {
        const int avail = m_buffer.size() - pos;
        if (avail < 1)
            break;
        const auto type = static_cast<std::uint8_t>(m_buffer.at(pos));
        if (type != TYPE_COMMAND && type != TYPE_EVENT) {
            ++pos;
            ++m_dropped;
            continue;
        }
        // Tested as soon as the third byte is there, ahead of the full header and payload waits,
        // so that a false header is discarded before its meaningless length byte can hold up the
        // stream.
        if (avail >= 3 && static_cast<std::uint8_t>(m_buffer.at(pos + 2)) > MAX_CLASS) {
            ++pos;
            ++m_dropped;
            continue;
        }
        if (avail < HEADER_SIZE)
            break;
        const int length = static_cast<std::uint8_t>(m_buffer.at(pos + 1));
        // Neither wait moves pos, so an incomplete frame stays buffered whole and is examined
        // again from its type byte on the next call.
        if (avail < HEADER_SIZE + length)
            break;
        Packet p;
        p.event = type == TYPE_EVENT;
        p.cls = static_cast<std::uint8_t>(m_buffer.at(pos + 2));
        p.id = static_cast<std::uint8_t>(m_buffer.at(pos + 3));
        p.payload = m_buffer.mid(pos + HEADER_SIZE, length);
        out.append(p);
        pos += HEADER_SIZE + length;
    }
    // Consumed and dropped bytes go in one removal after the loop, which leaves the buffer empty
    // or starting at the type byte of a partial frame. hasPartial() relies on this.
    m_buffer.remove(0, pos);
    return out;
}

void putU8(QByteArray &out, std::uint8_t v)
{
    out.append(static_cast<char>(v));
}

void putU16(QByteArray &out, std::uint16_t v)
{
    out.append(static_cast<char>(v & 0xFF));
    out.append(static_cast<char>((v >> 8) & 0xFF));
}

// A failed read returns 0 and leaves the position alone. Since 0 is also a valid field value,
// callers must consult ok() before trusting a result.
std::uint8_t PayloadReader::u8()
{
    if (!m_ok || m_pos + 1 > m_data.size()) {
        m_ok = false;
        return 0;
    }
    return static_cast<std::uint8_t>(m_data.at(m_pos++));
}

// Needs both bytes: with one left it fails without consuming it, and later reads fail too. The
// bytes 81 01 give 0x0181.
std::uint16_t PayloadReader::u16()
{
    if (!m_ok || m_pos + 2 > m_data.size()) {
        m_ok = false;
        return 0;
    }
    const auto lo = static_cast<std::uint8_t>(m_data.at(m_pos));
    const auto hi = static_cast<std::uint8_t>(m_data.at(m_pos + 1));
    m_pos += 2;
    return static_cast<std::uint16_t>(lo | (hi << 8));
}

// Zero bytes at the very end is a valid read, so an empty result alone does not signal failure;
// ok() tells the two apart.
QByteArray PayloadReader::bytes(int n)
{
    if (!m_ok || n < 0 || m_pos + n > m_data.size()) {
        m_ok = false;
        return {};
    }
    QByteArray out = m_data.mid(m_pos, n);
    m_pos += n;
    return out;
}

QByteArray PayloadReader::array()
{
    // If the length byte is missing, u8() yields 0 and sets the failure flag, and bytes(0) then
    // returns empty because of that flag.
    const int n = u8();
    return bytes(n);
}

// Unlike the other reads, this cannot cause a failure: with nothing left it returns an empty array
// and ok() stays true.
QByteArray PayloadReader::rest()
{
    if (!m_ok)
        return {};
    QByteArray out = m_data.mid(m_pos);
    m_pos = m_data.size();
    return out;
}

namespace {

BdAddr readAddr(PayloadReader &r)
{
    BdAddr a;
    // Yields six bytes or none, so the loop cannot overrun the array; on a short payload the
    // address stays all zero and the parser's final ok() check rejects the message.
    const QByteArray b = r.bytes(6);
    for (int i = 0; i < b.size(); ++i)
        a.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b.at(i));
    return a;
}

void putAddr(QByteArray &out, const BdAddr &a)
{
    for (std::uint8_t b : a.bytes)
        putU8(out, b);
}

// The length byte holds only the low eight bits of the size. Data above 255 bytes also pushes the
// payload past MAX_PAYLOAD, so encode() refuses such a packet.
void putArray(QByteArray &out, const QByteArray &data)
{
    putU8(out, static_cast<std::uint8_t>(data.size()));
    out.append(data);
}

/// Both attribute writes, acknowledged or not, carry (connection, handle, data).
QByteArray attributeWritePayload(std::uint8_t connection, std::uint16_t handle, const QByteArray &data)
{
    // The fixed fields take four bytes (connection, two for the handle, length), so encode()
    // accepts up to 251 data bytes. MAX_ATTRIBUTE_DATA is not enforced here; keeping to it is up
    // to the caller.
    QByteArray p;
    putU8(p, connection);
    putU16(p, handle);
    putArray(p, data);
    return p;
}

Packet command(std::uint8_t cls, std::uint8_t id, const QByteArray &payload = {})
{
    return Packet { false, cls, id, payload };
}

} // namespace

QString addressText(const BdAddr &addr)
{
    QStringList parts;
    // Index 5 is the most significant byte, so counting down gives reading order. Zero padding
    // keeps two digits per byte, e.g. 0x0A as "0A".
    for (int i = 5; i >= 0; --i)
        parts << QStringLiteral("%1")
                     .arg(addr.bytes[static_cast<std::size_t>(i)], 2, 16, QLatin1Char('0'))
                     .toUpper();
    return parts.join(QLatin1Char(':'));
}

std::optional<BdAddr> parseAddress(const QString &text)
{
    // A match guarantees six two-digit parts, which makes the fixed indexing and the unchecked
    // toUInt() below valid.
    static const QRegularExpression re(QStringLiteral("^([0-9A-Fa-f]{2})(:[0-9A-Fa-f]{2}){5}$"));
    if (!re.match(text).hasMatch())
        return std::nullopt;
    const QStringList parts = text.split(QLatin1Char(':'));
    BdAddr a;
    for (int i = 0; i < 6; ++i)
        a.bytes[static_cast<std::size_t>(5 - i)] = static_cast<std::uint8_t>(parts.at(i).toUInt(nullptr, 16));
    return a;
}

QByteArray uuidWire(const QString &uuid)
{
    QString hex = uuid;
    hex.remove(QLatin1Char('-'));
    // Checked before decoding because QByteArray::fromHex() skips characters that are not hex
    // instead of reporting them. Hyphens are already gone, so 32 plain digits are accepted as
    // well.
    static const QRegularExpression re(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    if (!re.match(hex).hasMatch())
        return {};
    const QByteArray forward = QByteArray::fromHex(hex.toLatin1());
    QByteArray out;
    for (int i = forward.size() - 1; i >= 0; --i)
        out.append(forward.at(i));
    return out;
}

QByteArray uuid16Wire(std::uint16_t uuid)
{
    QByteArray out;
    putU16(out, uuid);
    return out;
}

// Walks structures of length, type, value, where the length counts the type byte but not itself.
// For 03 08 41 42 the value is the two bytes "AB" and the next structure starts at offset 4. A
// complete name returns at once; the first shortened one is held back in case a complete one
// follows.
std::optional<QString> advertisedName(const QByteArray &adData)
{
    std::optional<QString> shortened;
    int pos = 0;
    while (pos < adData.size()) {
        const int len = static_cast<std::uint8_t>(adData.at(pos));
        // A zero length leaves no room for a type byte and ends the walk; a shortened name found
        // earlier is still returned.
        if (len == 0 || pos + 1 + len > adData.size())
            break;
        const auto type = static_cast<std::uint8_t>(adData.at(pos + 1));
        const QByteArray value = adData.mid(pos + 2, len - 1);
        if (type == AD_COMPLETE_LOCAL_NAME)
            return QString::fromUtf8(value);
        if (type == AD_SHORTENED_LOCAL_NAME && !shortened)
            shortened = QString::fromUtf8(value);
        pos += 1 + len;
    }
    return shortened;
}

QString resultText(std::uint16_t code)
{
    const char *what = nullptr;
    switch (code) {
    case RESULT_OK:
        what = "success";
        break;
    case ERR_INVALID_PARAMETER:
        what = "invalid parameter";
        break;
    case ERR_WRONG_STATE:
        what = "device in wrong state";
        break;
    case ERR_OUT_OF_MEMORY:
        what = "out of memory";
        break;
    case ERR_NOT_IMPLEMENTED:
        what = "not implemented";
        break;
    case ERR_INVALID_COMMAND:
        what = "command not recognised";
        break;
    case ERR_TIMEOUT:
        what = "time-out";
        break;
    case ERR_NOT_CONNECTED:
        what = "not connected";
        break;
    case ERR_COMMAND_TOO_LONG:
        what = "command too long";
        break;
    case HCI_CONNECTION_TIMEOUT:
        what = "connection time-out";
        break;
    case HCI_REMOTE_USER_TERMINATED:
        what = "remote user terminated the connection";
        break;
    case HCI_LOCAL_HOST_TERMINATED:
        what = "connection terminated by the local host";
        break;
    case HCI_CONNECTION_FAILED_TO_BE_ESTABLISHED:
        what = "connection failed to be established";
        break;
    case ATT_ATTRIBUTE_NOT_FOUND:
        what = "attribute not found";
        break;
    default:
        break;
    }
    // Upper-casing applies to the digits only, so the prefix stays "0x". A code without a
    // description yields just the number, e.g. "0x0999".
    const QString hex
        = QStringLiteral("0x") + QStringLiteral("%1").arg(code, 4, 16, QLatin1Char('0')).toUpper();
    return what ? QStringLiteral("%1 (%2)").arg(hex, QLatin1String(what)) : hex;
}

Packet helloCommand()
{
    return command(CLASS_SYSTEM, SYSTEM_HELLO);
}

Packet getConnectionsCommand()
{
    return command(CLASS_SYSTEM, SYSTEM_GET_CONNECTIONS);
}

Packet resetCommand()
{
    QByteArray p;
    putU8(p, 0); // normal boot, never into DFU
    return command(CLASS_SYSTEM, SYSTEM_RESET, p);
}

Packet setModeCommand(std::uint8_t discoverable, std::uint8_t connectable)
{
    QByteArray p;
    putU8(p, discoverable);
    putU8(p, connectable);
    return command(CLASS_GAP, GAP_SET_MODE, p);
}

// Interval and window are sent as raw protocol values, with no unit conversion and no check of one
// against the other.
Packet setScanParametersCommand(std::uint16_t interval, std::uint16_t window, bool active)
{
    QByteArray p;
    putU16(p, interval);
    putU16(p, window);
    putU8(p, active ? 1 : 0);
    return command(CLASS_GAP, GAP_SET_SCAN_PARAMETERS, p);
}

Packet discoverCommand(std::uint8_t mode)
{
    QByteArray p;
    putU8(p, mode);
    return command(CLASS_GAP, GAP_DISCOVER, p);
}

Packet endProcedureCommand()
{
    return command(CLASS_GAP, GAP_END_PROCEDURE);
}

// Fields carry no tags, so their order alone gives them meaning; the payload is always 15 bytes.
Packet connectDirectCommand(const BdAddr &addr, std::uint8_t addrType, std::uint16_t intervalMin,
    std::uint16_t intervalMax, std::uint16_t timeout, std::uint16_t latency)
{
    QByteArray p;
    putAddr(p, addr);
    putU8(p, addrType);
    putU16(p, intervalMin);
    putU16(p, intervalMax);
    putU16(p, timeout); // time-out before latency here, unlike connection_update
    putU16(p, latency);
    return command(CLASS_GAP, GAP_CONNECT_DIRECT, p);
}

Packet disconnectCommand(std::uint8_t connection)
{
    QByteArray p;
    putU8(p, connection);
    return command(CLASS_CONNECTION, CONNECTION_DISCONNECT, p);
}

Packet findInformationCommand(std::uint8_t connection, std::uint16_t start, std::uint16_t end)
{
    QByteArray p;
    putU8(p, connection);
    putU16(p, start);
    putU16(p, end);
    return command(CLASS_ATTCLIENT, ATTCLIENT_FIND_INFORMATION, p);
}

Packet attributeWriteCommand(std::uint8_t connection, std::uint16_t handle, const QByteArray &data)
{
    return command(
        CLASS_ATTCLIENT, ATTCLIENT_ATTRIBUTE_WRITE, attributeWritePayload(connection, handle, data));
}

Packet writeCommandCommand(std::uint8_t connection, std::uint16_t handle, const QByteArray &data)
{
    return command(CLASS_ATTCLIENT, ATTCLIENT_WRITE_COMMAND, attributeWritePayload(connection, handle, data));
}

// Copies class and id so that the answer can be matched to its command. The event flag is always
// false, since responses share the command type byte.
Packet reply(const Packet &packet, const QByteArray &payload)
{
    return Packet { false, packet.cls, packet.id, payload };
}

// The event flag matters for dispatch because ids overlap: class 0, id 0 is a reset as a command
// but a boot notice as an event.
Packet makeEvent(std::uint8_t cls, std::uint8_t id, const QByteArray &payload)
{
    return Packet { true, cls, id, payload };
}

// Needs at least 11 bytes: ten of fixed fields plus the length byte of the advertising data, which
// may be empty. Bytes after that data are ignored.
std::optional<ScanResponse> parseScanResponse(const QByteArray &payload)
{
    PayloadReader r(payload);
    ScanResponse s;
    s.rssi = r.i8();
    s.packetType = r.u8();
    s.sender = readAddr(r);
    s.addressType = r.u8();
    s.bond = r.u8();
    s.data = r.array();
    if (!r.ok())
        return std::nullopt;
    return s;
}

// Must keep the field order of parseScanResponse(). The signed rssi travels as two's complement,
// so -60 becomes C4 and i8() restores it.
QByteArray scanResponsePayload(const ScanResponse &s)
{
    QByteArray p;
    putU8(p, static_cast<std::uint8_t>(s.rssi));
    putU8(p, s.packetType);
    putAddr(p, s.sender);
    putU8(p, s.addressType);
    putU8(p, s.bond);
    putArray(p, s.data);
    return p;
}

// Needs 16 bytes. Time-out precedes latency, and connectionStatusPayload() writes the same order;
// swapping them in one place would still parse, but with the values exchanged.
std::optional<ConnectionStatus> parseConnectionStatus(const QByteArray &payload)
{
    PayloadReader r(payload);
    ConnectionStatus s;
    s.connection = r.u8();
    s.flags = r.u8();
    s.address = readAddr(r);
    s.addressType = r.u8();
    s.interval = r.u16();
    s.timeout = r.u16();
    s.latency = r.u16();
    s.bonding = r.u8();
    if (!r.ok())
        return std::nullopt;
    return s;
}

QByteArray connectionStatusPayload(const ConnectionStatus &s)
{
    QByteArray p;
    putU8(p, s.connection);
    putU8(p, s.flags);
    putAddr(p, s.address);
    putU8(p, s.addressType);
    putU16(p, s.interval);
    putU16(p, s.timeout);
    putU16(p, s.latency);
    putU8(p, s.bonding);
    return p;
}

std::optional<Disconnected> parseDisconnected(const QByteArray &payload)
{
    PayloadReader r(payload);
    Disconnected d;
    d.connection = r.u8();
    d.reason = r.u16();
    if (!r.ok())
        return std::nullopt;
    return d;
}

// Five bytes are needed, so a three-byte disconnected payload fails here even though its first two
// fields have the same layout.
std::optional<ProcedureCompleted> parseProcedureCompleted(const QByteArray &payload)
{
    PayloadReader r(payload);
    ProcedureCompleted c;
    c.connection = r.u8();
    c.result = r.u16();
    c.handle = r.u16();
    if (!r.ok())
        return std::nullopt;
    return c;
}

std::optional<InformationFound> parseInformationFound(const QByteArray &payload)
{
    PayloadReader r(payload);
    InformationFound f;
    f.connection = r.u8();
    f.handle = r.u16();
    // Kept in wire order, so it compares directly with the output of uuid16Wire() or uuidWire();
    // its length tells a 2-byte UUID from a 16-byte one.
    f.uuid = r.array();
    if (!r.ok())
        return std::nullopt;
    return f;
}

std::optional<AttributeValue> parseAttributeValue(const QByteArray &payload)
{
    PayloadReader r(payload);
    AttributeValue v;
    v.connection = r.u8();
    v.handle = r.u16();
    v.type = r.u8();
    v.value = r.array();
    if (!r.ok())
        return std::nullopt;
    return v;
}

// Looks at class and id but not at the event flag, so the caller must pass a response. For class
// 4, payload 00 81 01 skips the connection byte and gives 0x0181; a gap response starts with the
// result itself.
std::optional<std::uint16_t> responseResult(const Packet &response)
{
    PayloadReader r(response.payload);
    switch (response.cls) {
    case CLASS_SYSTEM:
        // Returns success without looking at the payload, because reading its first two bytes as a
        // result would turn ordinary data into an error code.
        if (response.id == SYSTEM_HELLO || response.id == SYSTEM_GET_CONNECTIONS
            || response.id == SYSTEM_GET_INFO)
            return RESULT_OK; // these report data, not a result
        break;
    case CLASS_CONNECTION:
    case CLASS_ATTCLIENT:
        // The value is discarded, and a missing byte needs no check here because the failure
        // carries over to the u16() below.
        r.u8(); // connection
        break;
    default:
        break;
    }
    const std::uint16_t result = r.u16();
    if (!r.ok())
        return std::nullopt;
    return result;
}

} // namespace ble::bgapi
