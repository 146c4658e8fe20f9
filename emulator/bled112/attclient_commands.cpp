/*
 * Answers the host's attribute client commands on behalf of the simulated device on the link.
 * handle reads the connection handle and passes the rest of the payload to one method per command;
 * most of these read their fields and give procedure a lambda, which sends the result events once
 * the peer's answer is due. Writes without response bypass procedure and take air time directly.
 * The methods share the link's state: the procedure flag, the prepared writes and the notification
 * configuration. Writes for the device end in writeAttribute.
 */
#include "emulator/bled112/attclient_commands.h"

#include "emulator/bled112/dongle_core.h"

#include <map>

namespace ble::emu::dongle {

using namespace wire;

/**
 * An attribute procedure: the response now, then @p results when the peer's answer comes
 * over the air, in the connection event after the one that carried the request (queued
 * behind the writes without response before it). One at a time per link, as the dongle
 * runs them. On virtual time the devices' clock moves on to that event at once.
 */
template <typename F> void AttclientCommands::procedure(const Message &cmd, std::uint8_t h, F results)
{
    Link &link = m_core.link;
    if (!m_core.connected(h))
        return m_core.respond(cmd, Fields().u8(h).u16(NOT_CONNECTED));
    // A second procedure is refused, not queued. The flag is cleared in finish, or by the core
    // when the link opens or goes, so a procedure cut off by a lost link does not block the next
    // link.
    if (link.procedure)
        return m_core.respond(cmd, Fields().u8(h).u16(WRONG_STATE));
    m_core.respond(cmd, Fields().u8(h).u16(OK));
    link.procedure = true;
    const qint64 now = m_core.linkNowUs();
    const qint64 answeredUs = link.air.sendAcknowledged(link.air.roomAt(now));
    // The answer comes one interval after the request, so stepping back one interval gives the
    // event in which the device received it. A write is stamped with that time, not with the time
    // of the answer.
    const qint64 requestUs = answeredUs - link.air.intervalUs();
    // The flag falls and the request time is stored before results runs, because the write lambdas
    // read m_requestEventUs. It belongs to the procedure that is just ending.
    const auto finish = [this, results, requestUs] {
        m_core.link.procedure = false;
        m_requestEventUs = requestUs;
        results();
    };
    if (m_core.options().realTimeDevices)
        return m_core.onLinkAfter(int(ceilMs(answeredUs - now)), finish);
    // Moving the clock lets the devices send what falls due before the answer, so their
    // notifications reach the host after the response but ahead of the results. The link is
    // checked again afterwards.
    m_core.moveDevicesTo(answeredUs);
    if (link.up)
        finish();
}

/// group_found for every service that starts within [@p start, @p end] and is @p wanted,
/// then the completion.
template <typename P>
void AttclientCommands::reportGroups(std::uint8_t h, std::uint16_t start, std::uint16_t end, P wanted)
{
    bool any = false;
    std::uint16_t last = start;
    for (const ServiceGroup &g : GattTable::services()) {
        // Only the start of a service has to lie in the range. With a range of 1 to 5, a service
        // spanning 4 to 9 is reported with its real end, and the completion then carries 9. With
        // no match it carries the start of the range.
        if (g.start < start || g.start > end || !wanted(g))
            continue;
        m_core.event(ATTCLIENT, att::EVT_GROUP_FOUND, Fields().u8(h).u16(g.start).u16(g.end).array(g.uuid));
        last = g.end;
        any = true;
    }
    completed(h, any ? OK : ATT_ATTRIBUTE_NOT_FOUND, last);
}

void AttclientCommands::completed(std::uint8_t h, std::uint16_t result, std::uint16_t handle)
{
    m_core.event(ATTCLIENT, att::EVT_PROCEDURE_COMPLETED, Fields().u8(h).u16(result).u16(handle));
}

void AttclientCommands::handle(const Command &command, const Message &cmd, Reader &r)
{
    // The handle is the first payload field of the commands here, so each method below finds the
    // reader at the second field.
    const std::uint8_t h = r.u8();
    switch (cmd.id) {
    case att::FIND_INFORMATION:
        return findInformation(cmd, h, r);
    case att::READ_BY_GROUP_TYPE:
        return readByGroupType(cmd, h, r);
    case att::FIND_BY_TYPE_VALUE:
        return findByTypeValue(cmd, h, r);
    case att::READ_BY_TYPE:
        return readByType(cmd, h, r);
    case att::READ_BY_HANDLE:
        return read(cmd, h, r, false);
    case att::READ_LONG:
        return read(cmd, h, r, true);
    case att::READ_MULTIPLE:
        return readMultiple(cmd, h, r);
    case att::ATTRIBUTE_WRITE:
        return attributeWrite(cmd, h, r);
    case att::PREPARE_WRITE:
        return prepareWrite(cmd, h, r);
    case att::EXECUTE_WRITE:
        return executeWrite(cmd, h, r);
    case att::WRITE_COMMAND:
        return writeCommand(cmd, h, r);
    case att::INDICATE_CONFIRM:
        // Unlike the other responses here, this one carries the result without the connection
        // handle in front.
        return m_core.respond(cmd, Fields().u16(m_core.connected(h) ? OK : NOT_CONNECTED));
    default:
        return m_core.respond(
            cmd, plainResponse(command, cmd.payload, m_core.connected(h) ? OK : NOT_CONNECTED));
    }
}

void AttclientCommands::findInformation(const Message &cmd, std::uint8_t h, Reader &r)
{
    // The fields are read now because the lambda may run from a timer, when the reader is gone; it
    // captures copies. Declarators are initialised left to right, so the reads follow the
    // payload's order.
    const std::uint16_t start = r.u16(), end = r.u16();
    procedure(cmd, h, [this, h, start, end] {
        std::uint16_t last = start;
        bool any = false;
        // The table is kept in a local for the length of the loop. Before C++23 a range-for over
        // table().attributes() would not keep the temporary table alive.
        const GattTable attributes = table();
        for (const Attribute &a : attributes.attributes()) {
            if (a.handle < start || a.handle > end)
                continue;
            m_core.event(
                ATTCLIENT, att::EVT_FIND_INFORMATION_FOUND, Fields().u8(h).u16(a.handle).array(a.type));
            last = a.handle;
            any = true;
        }
        completed(h, any ? OK : ATT_ATTRIBUTE_NOT_FOUND, last);
    });
}

void AttclientCommands::readByGroupType(const Message &cmd, std::uint8_t h, Reader &r)
{
    const std::uint16_t start = r.u16(), end = r.u16();
    const QByteArray type = r.array();
    procedure(cmd, h, [this, h, start, end, type] {
        // The group type is judged only when the answer is due, so the immediate response is still
        // OK and the error arrives in the completion event.
        if (type != primaryServiceType() && type != secondaryServiceType())
            return completed(h, ATT_UNSUPPORTED_GROUP_TYPE, start);
        // Every service here is a primary one.
        const bool primary = type == primaryServiceType();
        // A request for secondary services matches no group and so completes with attribute not
        // found.
        reportGroups(h, start, end, [primary](const ServiceGroup &) { return primary; });
    });
}

void AttclientCommands::findByTypeValue(const Message &cmd, std::uint8_t h, Reader &r)
{
    const std::uint16_t start = r.u16(), end = r.u16(), type = r.u16();
    const QByteArray value = r.array();
    procedure(cmd, h, [this, h, start, end, type, value] {
        // The type arrives as a number but the service types are kept as bytes, so it is encoded
        // the way the wire has it before comparing. A type other than primary service completes
        // with attribute not found.
        const bool primary = Fields().u16(type).bytes() == primaryServiceType();
        reportGroups(
            h, start, end, [primary, value](const ServiceGroup &g) { return primary && g.uuid == value; });
    });
}

void AttclientCommands::readByType(const Message &cmd, std::uint8_t h, Reader &r)
{
    const std::uint16_t start = r.u16(), end = r.u16();
    const QByteArray type = r.array();
    procedure(cmd, h, [this, h, start, end, type] {
        std::uint16_t last = start;
        bool any = false;
        const GattTable attributes = table();
        for (const Attribute &a : attributes.attributes()) {
            if (a.handle < start || a.handle > end || a.type != type)
                continue;
            // An unreadable match is an error only when it comes first. If handles 3 and 7 match
            // and 7 is unreadable, 3 is reported and the procedure completes OK with 3; if 3 is
            // the unreadable one, it completes with read not permitted and handle 3.
            if (!a.readable) {
                if (!any)
                    return completed(h, ATT_READ_NOT_PERMITTED, a.handle);
                break;
            }
            m_core.event(ATTCLIENT, att::EVT_ATTRIBUTE_VALUE,
                Fields().u8(h).u16(a.handle).u8(att::VALUE_READ_BY_TYPE).array(a.value));
            last = a.handle;
            any = true;
        }
        completed(h, any ? OK : ATT_ATTRIBUTE_NOT_FOUND, last);
    });
}

void AttclientCommands::read(const Message &cmd, std::uint8_t h, Reader &r, bool blob)
{
    const std::uint16_t handle = r.u16();
    procedure(cmd, h, [this, h, handle, blob] {
        const auto a = table().find(handle);
        // On an error both kinds of read send a completion, since there is no value event to end
        // them.
        if (!a)
            return completed(h, ATT_INVALID_HANDLE, handle);
        if (!a->readable)
            return completed(h, ATT_READ_NOT_PERMITTED, handle);
        m_core.event(ATTCLIENT, att::EVT_ATTRIBUTE_VALUE,
            Fields().u8(h).u16(handle).u8(blob ? att::VALUE_READ_BLOB : att::VALUE_READ).array(a->value));
        // A plain read ends with its value; a long read tells when it has all of it.
        if (blob)
            completed(h, OK, handle);
    });
}

void AttclientCommands::readMultiple(const Message &cmd, std::uint8_t h, Reader &r)
{
    const QByteArray handles = r.array();
    procedure(cmd, h, [this, h, handles] {
        QByteArray values;
        Reader each(Fields().array(handles));
        // Fields::array puts a length byte ahead of the handles; it is skipped here so that the
        // following reads fall on whole handles.
        each.u8();
        // Handles are two bytes each and a trailing odd byte is ignored: 5 bytes give 2 handles.
        for (int i = 0; i + 1 < handles.size(); i += 2) {
            const auto a = table().find(each.u16());
            // One bad handle fails the whole request. The values gathered so far are dropped and
            // only the completion is sent.
            if (!a || !a->readable)
                return completed(h, a ? ATT_READ_NOT_PERMITTED : ATT_INVALID_HANDLE, 0);
            values += a->value;
        }
        m_core.event(ATTCLIENT, att::EVT_READ_MULTIPLE_RESPONSE, Fields().u8(h).array(values));
        completed(h, OK, 0);
    });
}

void AttclientCommands::attributeWrite(const Message &cmd, std::uint8_t h, Reader &r)
{
    const std::uint16_t handle = r.u16();
    const QByteArray data = r.array();
    // The length is checked only on a live link, so that without one procedure gives the not
    // connected answer. On a live link, data that is too long is reported even while another
    // procedure runs.
    if (m_core.connected(h) && data.size() > att::MAX_DATA)
        return m_core.respond(cmd, Fields().u8(h).u16(COMMAND_TOO_LONG));
    procedure(cmd, h, [this, h, handle, data] {
        completed(h, writeAttribute(handle, data, true, m_requestEventUs), handle);
    });
}

void AttclientCommands::prepareWrite(const Message &cmd, std::uint8_t h, Reader &r)
{
    const std::uint16_t handle = r.u16(), offset = r.u16();
    const QByteArray data = r.array();
    procedure(cmd, h, [this, h, handle, offset, data] {
        // Only the existence of the handle is checked here. Whether it takes a write, and of what
        // length, is decided by writeAttribute at the execute.
        if (!table().find(handle))
            return completed(h, ATT_INVALID_HANDLE, handle);
        m_core.link.prepared.push_back({ handle, offset, data });
        completed(h, OK, handle);
    });
}

void AttclientCommands::executeWrite(const Message &cmd, std::uint8_t h, Reader &r)
{
    const bool commit = r.u8() != 0;
    procedure(cmd, h, [this, h, commit] {
        // The pieces are joined per handle before anything is written, so the device sees one
        // whole value. Pieces of 18 bytes at offset 0 and 4 bytes at offset 18 make one value of
        // 22 bytes; where pieces overlap, the later one wins.
        std::map<std::uint16_t, QByteArray> values;
        for (const PreparedWrite &p : m_core.link.prepared) {
            QByteArray &v = values[p.handle];
            if (v.size() < p.offset + p.data.size())
                v.resize(p.offset + p.data.size());
            v.replace(p.offset, p.data.size(), p.data);
        }
        // The queue is emptied for a commit and a cancel alike. A cancel writes nothing and
        // completes OK with handle 0.
        m_core.link.prepared.clear();
        std::uint16_t result = OK;
        std::uint16_t last = 0;
        if (commit)
            for (const auto &kv : values) {
                last = kv.first;
                // Handles are written in ascending order, the order of the map. After the first
                // failure no further value is written, and that result is the one reported.
                if (result == OK)
                    result = writeAttribute(kv.first, kv.second, true, m_requestEventUs);
            }
        completed(h, result, last);
    });
}

// Answers at once and has no completion event. It does not look at the procedure flag, so it is
// accepted while a procedure is under way.
void AttclientCommands::writeCommand(const Message &cmd, std::uint8_t h, Reader &r)
{
    const std::uint16_t handle = r.u16();
    const QByteArray data = r.array();
    if (!m_core.connected(h))
        return m_core.respond(cmd, Fields().u8(h).u16(NOT_CONNECTED));
    if (data.size() > att::MAX_DATA)
        return m_core.respond(cmd, Fields().u8(h).u16(COMMAND_TOO_LONG));
    // An armed fault uses up one count per refused write. Writes already refused for a missing
    // link or for their length leave the count alone.
    if (m_core.faults.buffersFullWrites > 0) {
        --m_core.faults.buffersFullWrites;
        return m_core.respond(cmd, Fields().u8(h).u16(OUT_OF_MEMORY));
    }
    // Queued for the next connection events; with the buffers full the dongle takes none.
    LinkTiming &air = m_core.link.air;
    const qint64 now = m_core.linkNowUs();
    // A time later than now means that there is no room yet, so the host has to try again. The
    // refused write takes no air time.
    if (air.roomAt(now) > now)
        return m_core.respond(cmd, Fields().u8(h).u16(OUT_OF_MEMORY));
    const qint64 eventUs = air.send(now);
    // Not acknowledged over the air: a write to a handle that takes none is simply lost.
    if (handle == H_COMMAND)
        writeAttribute(handle, data, false, eventUs);
    m_core.respond(cmd, Fields().u8(h).u16(OK));
}

/**
 * The device takes a write of @p handle that reached it over the air at @p arrivalUs;
 * @return the ATT result for the host.
 */
std::uint16_t AttclientCommands::writeAttribute(
    std::uint16_t handle, const QByteArray &data, bool withResponse, qint64 arrivalUs)
{
    SimDevice &device = m_core.device(m_core.link.peer);
    if (handle == H_COMMAND)
        return device.write(Bytes(data.begin(), data.end()), withResponse, ceilMs(arrivalUs))
            ? OK
            : ATT_APPLICATION_ERROR;
    if (handle == H_CCCD) {
        // The configuration is exactly two bytes, low byte first: 01 00 gives 0x0001.
        if (data.size() != 2)
            return ATT_INVALID_VALUE_LENGTH;
        const auto value = std::uint16_t(std::uint8_t(data.at(0)) | std::uint8_t(data.at(1)) << 8);
        // A refusal leaves the stored configuration as it was. Writing a value without the notify
        // bit needs no consent from the device.
        if ((value & CCCD_NOTIFY) && !device.acceptsNotifications())
            return ATT_WRITE_NOT_PERMITTED;
        // DongleCore::notify tests this value before it passes on anything the device sends, and
        // table() puts it into the next table it builds.
        m_core.link.cccd = value;
        return OK;
    }
    return table().find(handle) ? ATT_WRITE_NOT_PERMITTED : ATT_INVALID_HANDLE;
}

GattTable AttclientCommands::table() const
{
    return GattTable(m_core.peripheral(m_core.link.peer).name, m_core.link.cccd);
}

} // namespace ble::emu::dongle
