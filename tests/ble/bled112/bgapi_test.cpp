/*
 * Pins the byte format of the BGAPI codec in both directions. encode() turns a Packet into a frame
 * of four header bytes and a payload: type, payload length, class and id, with type 00 for
 * commands and responses and 80 for events. PacketReader takes bytes in pieces, keeps what is not
 * yet a whole frame and skips noise; the parse functions then read the payloads and give no value
 * for one that is cut short. Expected bytes come from literals here and from the session in
 * reference_frames.h.
 */
#include "ble/bled112/bgapi.h"

#include "reference_frames.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace ble::bgapi;

namespace {

// fromHex() skips characters that are not hex digits without an error, so a slip in a literal
// shows up as wrong bytes and not as a failure here.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

BdAddr sampleAddr()
{
    return *parseAddress(QStringLiteral("C0:FF:EE:00:00:01"));
}

struct EncodeCase {
    const char *name;
    Packet packet;
    const char *wire;
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> { };

TEST_P(EncodeTest, MatchesTheDocumentedFrame)
{
    const EncodeCase &c = GetParam();
    EXPECT_EQ(encode(c.packet).toHex(' '), hex(c.wire).toHex(' '));
}

// Two-byte values go low byte first, so 0x4B is sent as 4B 00. In connect_direct the length 0F is
// 15: six address bytes, one address type and four two-byte numbers. In the writes a count stands
// before the data, as in 02 01 00.
INSTANTIATE_TEST_SUITE_P(Commands, EncodeTest,
    ::testing::Values(EncodeCase { "hello", helloCommand(), "00 00 00 01" },
        EncodeCase { "get_connections", getConnectionsCommand(), "00 00 00 06" },
        EncodeCase { "end_procedure", endProcedureCommand(), "00 00 06 04" },
        EncodeCase { "set_mode", setModeCommand(0, 0), "00 02 06 01 00 00" },
        EncodeCase {
            "set_scan_parameters", setScanParametersCommand(0x4B, 0x32, true), "00 05 06 07 4B 00 32 00 01" },
        EncodeCase { "discover", discoverCommand(DISCOVER_OBSERVATION), "00 01 06 02 02" },
        // address reversed; time-out (150 = 0x96) comes before latency
        EncodeCase { "connect_direct", connectDirectCommand(sampleAddr(), ADDRESS_RANDOM, 6, 10, 150, 0),
            "00 0F 06 03 01 00 00 EE FF C0 01 06 00 0A 00 96 00 00 00" },
        EncodeCase {
            "find_information", findInformationCommand(0, 0x0001, 0xFFFF), "00 05 04 03 00 01 00 FF FF" },
        EncodeCase {
            "write CCCD", attributeWriteCommand(0, 0x000F, hex("01 00")), "00 06 04 05 00 0F 00 02 01 00" },
        EncodeCase {
            "write_command", writeCommandCommand(2, 0x000C, hex("11")), "00 05 04 06 02 0C 00 01 11" },
        EncodeCase { "disconnect", disconnectCommand(0), "00 01 03 00 00" },
        EncodeCase { "reset", resetCommand(), "00 01 00 00 00" },
        EncodeCase { "event", makeEvent(CLASS_CONNECTION, CONNECTION_EVT_DISCONNECTED, hex("00 16 02")),
            "80 03 03 04 00 16 02" }),
    [](const auto &info) {
        // Test names take letters, digits and underscores, so the blank in "write CCCD" is
        // replaced. Names must still differ afterwards. The cast is needed because isalnum() is
        // undefined for negative char values.
        std::string n = info.param.name;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

// The codec against the session written by hand: what the host sends is what it builds, and
// every frame the dongle sends comes out of the reader whole and means what the reference says.
TEST(ReferenceSession, TheHostBuildsItsCommandsByteForByte)
{
    // The keys are names of exchanges in the reference session and have to match them letter for
    // letter.
    const std::map<std::string, Packet> built = {
        { "system_hello", helloCommand() },
        { "gap_end_procedure idle", endProcedureCommand() },
        { "system_get_connections", getConnectionsCommand() },
        { "gap_set_scan_parameters", setScanParametersCommand(0x4B, 0x32, true) },
        { "gap_connect_direct", connectDirectCommand(sampleAddr(), ADDRESS_RANDOM, 6, 10, 150, 0) },
        { "attclient_find_information", findInformationCommand(0, 0x000E, 0x000F) },
        { "attclient_attribute_write CCCD", attributeWriteCommand(0, 0x000F, hex("01 00")) },
        { "attclient_write_command", writeCommandCommand(0, 0x000C, hex("11")) },
        { "connection_disconnect", disconnectCommand(0) },
    };
    int compared = 0;
    for (const auto &x : ble::testing::reference::session()) {
        const auto it = built.find(x.name);
        if (it == built.end())
            continue;
        SCOPED_TRACE(x.name);
        EXPECT_EQ(encode(it->second).toHex(' '), ble::testing::reference::bytes(x.command).toHex(' '));
        ++compared;
    }
    // Exchanges without a builder here are skipped above, so this count is what notices a key that
    // matches nothing, for example after a rename.
    EXPECT_EQ(compared, int(built.size()));
    EXPECT_EQ(encode(resetCommand()), ble::testing::reference::bytes(ble::testing::reference::RESET));
}

TEST(ReferenceSession, TheReaderTakesEveryReplyWholeAndInOrder)
{
    QByteArray wire;
    QList<QByteArray> frames;
    for (const auto &x : ble::testing::reference::session())
        for (const char *reply : x.replies) {
            frames << ble::testing::reference::bytes(reply);
            wire += frames.last();
        }
    PacketReader reader;
    QList<Packet> got;
    for (char b : wire)
        got += reader.feed(QByteArray(1, b));
    ASSERT_EQ(got.size(), frames.size());
    for (int i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(frames.at(i).toHex(' ').toStdString());
        EXPECT_EQ(encode(got.at(i)), frames.at(i));
    }
    EXPECT_EQ(reader.droppedBytes(), 0);
}

TEST(ReferenceSession, TheParsersReadWhatTheReferenceSays)
{
    // Picks a reply by exchange name and position, counted from 0, and decodes it with a new
    // reader. An unknown name adds a failure and returns an empty Packet, so the checks that
    // follow still have something to run on.
    const auto frame = [](const char *name, int reply) {
        for (const auto &x : ble::testing::reference::session())
            if (std::string(x.name) == name) {
                const QList<Packet> p
                    = PacketReader().feed(ble::testing::reference::bytes(x.replies.at(std::size_t(reply))));
                return p.value(0);
            }
        ADD_FAILURE() << "no exchange " << name;
        return Packet {};
    };
    EXPECT_EQ(responseResult(frame("gap_end_procedure idle", 0)), ERR_WRONG_STATE);
    EXPECT_EQ(responseResult(frame("attclient_read_by_handle unconnected", 0)), ERR_NOT_CONNECTED);
    EXPECT_EQ(responseResult(frame("attclient_write_command", 0)), RESULT_OK);

    const Packet connected = frame("gap_connect_direct", 1);
    EXPECT_TRUE(connected.event);
    const auto status = parseConnectionStatus(connected.payload);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->flags, CONNECTION_FLAG_CONNECTED | CONNECTION_FLAG_COMPLETED);
    EXPECT_EQ(addressText(status->address), QStringLiteral("C0:FF:EE:00:00:01"));
    EXPECT_EQ(status->interval, 10);
    EXPECT_EQ(status->timeout, 150);

    const auto updated = parseConnectionStatus(frame("connection_update", 1).payload);
    ASSERT_TRUE(updated);
    // Flags are compared as a whole: an update carries PARAMETERS_CHANGED where the new connection
    // carried COMPLETED.
    EXPECT_EQ(updated->flags, CONNECTION_FLAG_CONNECTED | CONNECTION_FLAG_PARAMETERS_CHANGED);
    EXPECT_EQ(updated->interval, 8);
    EXPECT_EQ(updated->timeout, 100);

    const auto found = parseInformationFound(frame("attclient_find_information", 2).payload);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->handle, 0x000F);
    EXPECT_EQ(found->uuid, uuid16Wire(UUID_CLIENT_CHARACTERISTIC_CONFIG));
    const auto response = parseInformationFound(frame("attclient_find_information", 1).payload);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->uuid, uuidWire(QStringLiteral("00005303-0000-0041-4c50-574953450000")));

    const auto done = parseProcedureCompleted(frame("attclient_attribute_write CCCD", 1).payload);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->result, RESULT_OK);
    EXPECT_EQ(done->handle, 0x000F);

    const auto note = parseAttributeValue(frame("attclient_write_command", 1).payload);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->handle, 0x000E);
    EXPECT_EQ(note->type, ATTRIBUTE_VALUE_NOTIFY);
    EXPECT_EQ(note->value, hex("01 00 48 1B"));

    const auto gone = parseDisconnected(frame("connection_disconnect", 1).payload);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->reason, HCI_LOCAL_HOST_TERMINATED);

    // An unknown command gets no response of its own; the answer is a system event with the error
    // code as its payload.
    const Packet refused = frame("unknown command", 0);
    EXPECT_TRUE(refused.event);
    EXPECT_EQ(refused.cls, CLASS_SYSTEM);
    EXPECT_EQ(refused.id, SYSTEM_EVT_PROTOCOL_ERROR);
    EXPECT_EQ(PayloadReader(refused.payload).u16(), ERR_INVALID_COMMAND);
}

TEST(Encode, RefusesAnOversizedPayload)
{
    // 256 is one more than the single length byte can express.
    Packet p { false, CLASS_ATTCLIENT, ATTCLIENT_ATTRIBUTE_WRITE, QByteArray(256, 'x') };
    EXPECT_THROW(encode(p), std::length_error);
}

// A response, then a connection_status event: the second half of the documented session.
const char *const kSession = "00 03 06 03 00 00 00 "
                             "80 10 03 00 00 05 01 00 00 EE FF C0 01 08 00 96 00 00 00 FF "
                             "00 03 04 03 00 00 00";

void expectSession(const QList<Packet> &got)
{
    // ASSERT_EQ leaves this helper and not the calling test, but it keeps got[0] to got[2] in
    // range.
    ASSERT_EQ(got.size(), 3);
    EXPECT_FALSE(got[0].event);
    EXPECT_EQ(got[0].cls, CLASS_GAP);
    EXPECT_EQ(got[0].id, GAP_CONNECT_DIRECT);
    EXPECT_EQ(got[0].payload, hex("00 00 00"));
    EXPECT_TRUE(got[1].event);
    EXPECT_EQ(got[1].cls, CLASS_CONNECTION);
    EXPECT_EQ(got[1].id, CONNECTION_EVT_STATUS);
    EXPECT_EQ(got[1].payload.size(), 16);
    EXPECT_FALSE(got[2].event);
    EXPECT_EQ(got[2].cls, CLASS_ATTCLIENT);
    EXPECT_EQ(got[2].id, ATTCLIENT_FIND_INFORMATION);
}

TEST(PacketReader, SplitsOneReadHoldingSeveralFrames)
{
    PacketReader r;
    expectSession(r.feed(hex(kSession)));
    EXPECT_FALSE(r.hasPartial());
}

TEST(PacketReader, ReassemblesEveryPossibleSplit)
{
    const QByteArray wire = hex(kSession);
    // The session is 34 bytes in frames of 7, 20 and 7, so the 33 cuts fall inside headers, inside
    // payloads and exactly between frames.
    for (int cut = 1; cut < wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        PacketReader r;
        QList<Packet> got = r.feed(wire.left(cut));
        got += r.feed(wire.mid(cut));
        expectSession(got);
    }
}

TEST(PacketReader, ReassemblesByteByByte)
{
    const QByteArray wire = hex(kSession);
    PacketReader r;
    QList<Packet> got;
    for (char b : wire)
        got += r.feed(QByteArray(1, b));
    expectSession(got);
}

TEST(PacketReader, CommandAndEventWithTheSameIdsStayApart)
{
    // attclient id 5 is attribute_write as a response and attribute_value as an event
    PacketReader r;
    // Both frames carry class 04 and id 05; the type byte, 00 or 80, tells them apart. The event
    // payload is connection 00, handle 0E 00, type 01, count 02 and the value F1 00.
    const auto got = r.feed(hex("00 03 04 05 00 00 00 80 07 04 05 00 0E 00 01 02 F1 00"));
    ASSERT_EQ(got.size(), 2);
    EXPECT_FALSE(got[0].event);
    EXPECT_TRUE(got[1].event);
    const auto v = parseAttributeValue(got[1].payload);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->handle, 0x000E);
    EXPECT_EQ(v->type, ATTRIBUTE_VALUE_NOTIFY);
    EXPECT_EQ(v->value, hex("F1 00"));
}

struct NoiseCase {
    const char *name;
    const char *wire;
    int dropped;
};

class NoiseTest : public ::testing::TestWithParam<NoiseCase> { };

TEST_P(NoiseTest, DropsNoiseAndFindsTheNextFrame)
{
    PacketReader r;
    const auto got = r.feed(hex(GetParam().wire));
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0], (Packet { false, CLASS_SYSTEM, SYSTEM_HELLO, {} }));
    EXPECT_EQ(r.droppedBytes(), GetParam().dropped);
}

// In class_above_nine the first four bytes look like a header with 5 payload bytes. That frame
// would need 9 bytes and 8 are there, so unless class 0C is refused the reader would wait and not
// see the hello.
INSTANTIATE_TEST_SUITE_P(Resync, NoiseTest,
    ::testing::Values(NoiseCase { "bad_type_bytes", "FF 13 37 00 00 00 01", 3 },
        NoiseCase { "class_above_nine", "00 05 0C FF 00 00 00 01", 4 },
        NoiseCase { "mangled_line_ending", "0D 0A 5E 40 00 00 00 01", 4 }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PacketReader, ResetDropsAHalfFrame)
{
    PacketReader r;
    EXPECT_TRUE(r.feed(hex("80 10 03 00 00 05")).isEmpty());
    EXPECT_TRUE(r.hasPartial());
    // The header announced 16 payload bytes and 2 have come. Without the reset the next four bytes
    // would be taken as more of that payload.
    r.reset();
    const auto got = r.feed(hex("00 00 00 01"));
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].id, SYSTEM_HELLO);
}

TEST(Parsers, ConnectionStatusOfTheDocumentedSession)
{
    // Read in order: connection 00, flags 05, six address bytes with the last text pair first,
    // address type 01, interval 08 00, time-out 96 00 = 150, latency 00 00 and one closing byte.
    const auto s = parseConnectionStatus(hex("00 05 01 00 00 EE FF C0 01 08 00 96 00 00 00 FF"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->connection, 0);
    EXPECT_EQ(s->flags, CONNECTION_FLAG_CONNECTED | CONNECTION_FLAG_COMPLETED);
    EXPECT_EQ(addressText(s->address), QStringLiteral("C0:FF:EE:00:00:01"));
    EXPECT_EQ(s->addressType, ADDRESS_RANDOM);
    EXPECT_EQ(s->interval, 8);
    EXPECT_EQ(s->timeout, 150);
    EXPECT_EQ(s->latency, 0);
    EXPECT_EQ(connectionStatusPayload(*s), hex("00 05 01 00 00 EE FF C0 01 08 00 96 00 00 00 FF"));
    EXPECT_FALSE(parseConnectionStatus(hex("00 05 01 00")));
}

TEST(Parsers, ScanResponseRoundTripsAndRejectsAnOverrunningArray)
{
    // C4 is a signed byte, 196 - 256 = -60. The 05 counts the advertising data behind it. In the
    // rejected payload further down that count is 09 with 3 bytes left.
    const QByteArray payload = hex("C4 04 01 00 00 EE FF C0 01 FF 05 04 09 41 42 43");
    const auto s = parseScanResponse(payload);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->rssi, -60);
    EXPECT_EQ(s->packetType, PACKET_SCAN_RSP);
    EXPECT_EQ(addressText(s->sender), QStringLiteral("C0:FF:EE:00:00:01"));
    EXPECT_EQ(advertisedName(s->data), QStringLiteral("ABC"));
    EXPECT_EQ(scanResponsePayload(*s), payload);
    EXPECT_FALSE(parseScanResponse(hex("C4 04 01 00 00 EE FF C0 01 FF 09 04 09 41")));
}

struct NameCase {
    const char *name;
    const char *ad;
    std::optional<QString> expected;
};

class AdvertisedNameTest : public ::testing::TestWithParam<NameCase> { };

TEST_P(AdvertisedNameTest, ReadsTheName)
{
    EXPECT_EQ(advertisedName(hex(GetParam().ad)), GetParam().expected);
}

// Each entry is a length, a type and data, and the length counts the type byte: 04 09 56 58 31 is
// a complete name of three letters. Type 09 wins over 08 even when it comes later. A length past
// the end yields no name, and a zero length ends the data, so the name behind it is not read.
INSTANTIATE_TEST_SUITE_P(AdData, AdvertisedNameTest,
    ::testing::Values(NameCase { "complete", "02 01 06 04 09 56 58 31", QStringLiteral("VX1") },
        NameCase { "shortened", "02 01 06 03 08 56 58", QStringLiteral("VX") },
        NameCase { "complete_wins", "03 08 56 58 04 09 56 58 31", QStringLiteral("VX1") },
        NameCase { "flags_only", "02 01 06", std::nullopt },
        NameCase { "length_past_end", "02 01 06 09 09 56 58", std::nullopt },
        NameCase { "zero_length_ends", "02 01 06 00 04 09 56 58 31", std::nullopt },
        NameCase { "empty", "", std::nullopt }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Addresses, TextRoundTripsAndRejectsBadForms)
{
    const auto a = parseAddress(QStringLiteral("c0:ff:ee:00:00:01"));
    ASSERT_TRUE(a);
    // Bytes are kept in wire order, so index 0 is the last pair of the text and index 5 the first.
    EXPECT_EQ(a->bytes[0], 0x01);
    EXPECT_EQ(a->bytes[5], 0xC0);
    EXPECT_EQ(addressText(*a), QStringLiteral("C0:FF:EE:00:00:01"));
    for (const char *bad :
        { "", "C0:FF:EE:00:00", "C0:FF:EE:00:00:01:02", "C0-FF-EE-00-00-01", "G0:FF:EE:00:00:01" })
        EXPECT_FALSE(parseAddress(QString::fromLatin1(bad))) << bad;
}

TEST(Uuids, WireFormIsReversed)
{
    // All 16 bytes are reversed as one run, across the dashes. Text that is no UUID gives an empty
    // array, not an exception.
    EXPECT_EQ(uuidWire(QStringLiteral("00005302-0000-0041-4c50-574953450000")),
        hex("00 00 45 53 49 57 50 4C 41 00 00 00 02 53 00 00"));
    EXPECT_TRUE(uuidWire(QStringLiteral("not-a-uuid")).isEmpty());
    EXPECT_EQ(uuid16Wire(UUID_CLIENT_CHARACTERISTIC_CONFIG), hex("02 29"));
}

TEST(Responses, ResultSitsAfterTheConnectionByteWhereThereIsOne)
{
    // The result is two bytes, low first, so 81 01 is 0x0181. It starts at offset 0 here and at
    // offset 1, behind the connection byte, in the next two.
    EXPECT_EQ(responseResult(Packet { false, CLASS_GAP, GAP_END_PROCEDURE, hex("81 01") }), ERR_WRONG_STATE);
    EXPECT_EQ(responseResult(Packet { false, CLASS_ATTCLIENT, ATTCLIENT_WRITE_COMMAND, hex("00 82 01") }),
        ERR_OUT_OF_MEMORY);
    EXPECT_EQ(responseResult(Packet { false, CLASS_CONNECTION, CONNECTION_DISCONNECT, hex("00 86 01") }),
        ERR_NOT_CONNECTED);
    // system_hello has no result field and counts as OK, whereas a response cut off inside its
    // result gives no value.
    EXPECT_EQ(responseResult(Packet { false, CLASS_SYSTEM, SYSTEM_HELLO, {} }), RESULT_OK);
    EXPECT_FALSE(responseResult(Packet { false, CLASS_ATTCLIENT, ATTCLIENT_WRITE_COMMAND, hex("00 82") }));
}

TEST(Responses, ResultTextNamesTheCode)
{
    EXPECT_EQ(resultText(0x0181), QStringLiteral("0x0181 (device in wrong state)"));
    EXPECT_EQ(resultText(0x04FE), QStringLiteral("0x04FE"));
}

} // namespace
