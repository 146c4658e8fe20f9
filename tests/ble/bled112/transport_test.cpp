#include "dongle_fixture.h"

#include "ble/errors.h"
#include "emulator/ble/link_timing.h"

namespace ble::testing {
namespace {

using bled112::Bled112Transport;
using namespace bgapi;

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override { ensureApplication(); }

    // Stop the transport before calling this a second time: the pacer it was given is destroyed
    // before the transport itself is replaced. The byte counter reads m_transport at each call, so
    // it gives 0 until the transport exists.
    void make(emu::DongleOptions options = {}, bled112::Timeouts timeouts = shortTimeouts())
    {
        m_dongle = std::make_unique<emu::EmulatedBled112>(std::move(options));
        m_pacer = std::make_unique<emu::LinkedPacer>(
            *m_dongle, [this]() -> std::uint64_t { return m_transport ? m_transport->bytesReceived() : 0; });
        m_transport = std::make_unique<Bled112Transport>(m_dongle->portPath(), timeouts, m_pacer.get());
    }

    // Counts over the dongle's whole log, including what start() sent and attempts that were
    // refused, so expected values must allow for both.
    int count(std::uint8_t cls, std::uint8_t id) const
    {
        int n = 0;
        for (const emu::CommandRecord &c : m_dongle->commands())
            n += c.cls == cls && c.id == id;
        return n;
    }

    // The default address is that of the device a default PeripheralConfig describes. Tests that
    // need a fault between start and connect call the two steps themselves.
    void connect(const QString &address = QStringLiteral("C0:FF:EE:00:00:01"))
    {
        m_transport->start();
        m_transport->connect(address, ConnectionParams {});
    }

    // Reverse destruction order matters: the transport goes first, then the pacer it uses, then
    // the dongle the pacer refers to.
    std::unique_ptr<emu::EmulatedBled112> m_dongle;
    std::unique_ptr<emu::LinkedPacer> m_pacer;
    std::unique_ptr<Bled112Transport> m_transport;
};

TEST_F(TransportTest, ScanFillsTheTableWithNameAddressAndRssi)
{
    emu::DongleOptions o;
    // Assigning the list replaces the default one, so the first device has to be listed again with
    // its default settings.
    o.peripherals = { emu::PeripheralConfig {},
        emu::PeripheralConfig {
            QStringLiteral("Second"), QStringLiteral("C0:FF:EE:00:00:02"), ADDRESS_RANDOM, -71, true } };
    make(o);
    m_transport->start();
    QStringList heard;
    const auto table = m_transport->scanDevices(
        150, [&](const bled112::DeviceTable &, const QString &address, int) { heard << address; });
    // The size is asserted first because at() throws on a missing address, which would hide how
    // many devices were found.
    ASSERT_EQ(table.size(), 2u);
    const auto &first = table.at(QStringLiteral("C0:FF:EE:00:00:01"));
    EXPECT_EQ(first.name, QStringLiteral("VX1PRF OTA"));
    EXPECT_EQ(first.rssi, -60);
    // the second device names itself only in its scan response, heard thanks to active scanning
    EXPECT_EQ(table.at(QStringLiteral("C0:FF:EE:00:00:02")).name, QStringLiteral("Second"));
    EXPECT_TRUE(heard.contains(QStringLiteral("C0:FF:EE:00:00:02")));
    EXPECT_EQ(count(CLASS_GAP, GAP_DISCOVER), 1);
    EXPECT_GE(count(CLASS_GAP, GAP_END_PROCEDURE), 2); // soft reset and the end of the scan
}

TEST_F(TransportTest, StartClosesAConnectionLeftFromAnEarlierRun)
{
    emu::DongleOptions o;
    o.leftOver = emu::LeftOver::Connected;
    make(o);
    // Checks the starting state, so that the opposite result below can only come from start().
    ASSERT_TRUE(m_dongle->isConnected());
    m_transport->start();
    EXPECT_FALSE(m_dongle->isConnected());
    // freed, the device advertises again
    EXPECT_EQ(m_transport->scanDevices(100, nullptr).size(), 1u);
}

TEST_F(TransportTest, StartEndsAScanLeftFromAnEarlierRun)
{
    emu::DongleOptions o;
    o.leftOver = emu::LeftOver::Scanning;
    make(o);
    ASSERT_TRUE(m_dongle->isScanning());
    m_transport->start();
    EXPECT_FALSE(m_dongle->isScanning());
    // end_procedure went first, before anything the stale scan would have refused.
    const auto log = m_dongle->commands();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.first().cls, CLASS_GAP);
    EXPECT_EQ(log.first().id, GAP_END_PROCEDURE);
    // The scan parameters of the start were taken, and a scan of its own hears the device.
    EXPECT_EQ(count(CLASS_GAP, GAP_SET_SCAN_PARAMETERS), 1);
    // The scan returns only after it has ended discovery, as the check after it shows; the default
    // dongle has one device in range.
    EXPECT_EQ(m_transport->scanDevices(100, nullptr).size(), 1u);
    EXPECT_FALSE(m_dongle->isScanning());
}

TEST_F(TransportTest, ConnectFindsTheHandlesAndNotificationsArrive)
{
    make();
    connect();
    EXPECT_TRUE(m_transport->isConnected());
    QList<Bytes> got;
    m_transport->subscribe([&](const Bytes &v) { got << v; });
    m_transport->write(Bytes { 0x11 }, WriteMode::WithoutResponse);
    EXPECT_EQ(m_dongle->cccd(), 0x0001);
    // The write's response came first; the write goes in the next connection event and the
    // device answers an interval after that.
    EXPECT_TRUE(got.isEmpty());
    m_pacer->sleepMs(2 * emu::DEFAULT_LINK_INTERVAL_MS);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0], (Bytes { 0x01, 0x00, 0x48, 0x1B }));

    // the CCCD write had completed before the first write to the command characteristic
    const auto log = m_dongle->commands();
    int cccd = -1, firstCommand = -1;
    for (int i = 0; i < log.size(); ++i) {
        if (log[i].cls == CLASS_ATTCLIENT && log[i].id == ATTCLIENT_ATTRIBUTE_WRITE && cccd < 0)
            cccd = i;
        if (log[i].cls == CLASS_ATTCLIENT && log[i].id == ATTCLIENT_WRITE_COMMAND && firstCommand < 0)
            firstCommand = i;
    }
    EXPECT_GE(cccd, 0);
    EXPECT_LT(cccd, firstCommand);
    EXPECT_EQ(log[cccd].payload, QByteArray::fromHex("000F00020100"));

    m_transport->disconnect();
    EXPECT_FALSE(m_transport->isConnected());
    EXPECT_FALSE(m_dongle->isConnected());
}

TEST_F(TransportTest, NotificationComesAnIntervalAfterTheWritesEvent)
{
    const struct {
        const char *name;
        int intervalUnits;
        WriteMode mode;
    } cases[] = {
        { "without response, 7.5 ms", 6, WriteMode::WithoutResponse },
        { "with response, 7.5 ms", 6, WriteMode::WithResponse },
        { "with response, 50 ms", 40, WriteMode::WithResponse },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make();
        m_transport->start();
        ConnectionParams params;
        params.intervalMin = 6;
        params.intervalMax = c.intervalUnits;
        m_transport->connect(QStringLiteral("C0:FF:EE:00:00:01"), params);
        QList<Bytes> got;
        m_transport->subscribe([&](const Bytes &v) { got << v; });
        // An acknowledged write returns with its completion; still no notification.
        m_transport->write(Bytes { 0x13 }, c.mode);
        EXPECT_TRUE(got.isEmpty());
        // The interval the connect asked for paces the device: it answers an interval after the
        // event that carried the write. Without response, that event is at most an interval
        // away; with response, the write returned an interval after it, so the answer is due.
        const int interval = emu::linkIntervalMs(c.intervalUnits);
        const qint64 returned = m_pacer->nowMs();
        while (got.isEmpty() && m_pacer->nowMs() - returned <= 3 * interval)
            m_pacer->sleepMs(1);
        const qint64 took = m_pacer->nowMs() - returned;
        if (c.mode == WriteMode::WithoutResponse) {
            EXPECT_GE(took, interval);
            EXPECT_LE(took, 2 * interval);
        } else {
            EXPECT_LE(took, 1);
        }
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got[0], (Bytes { 0, 0, 0, 0 }));
        m_transport->stop();
    }
}

TEST_F(TransportTest, RefusedNotificationsFailTheNextProcedureAsSuch)
{
    make();
    connect();
    emu::SimFaults f;
    f.refuseNotifications = true;
    m_dongle->device()->setFaults(f);
    // subscribe() itself does not throw on the refusal; the error surfaces at the next write,
    // which must then not go out.
    m_transport->subscribe([](const Bytes &) {});
    try {
        m_transport->write(Bytes { 0x11 }, WriteMode::WithoutResponse);
        ADD_FAILURE() << "a write went out after notifications were refused";
    } catch (const TransportError &e) {
        EXPECT_NE(
            std::string(e.what()).find("Notifications refused by the device: 0x0403"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(m_dongle->cccd(), 0);
    // The emulated device logs writes that reach it, so an empty log shows that the command was
    // held back, not merely reported as failed.
    EXPECT_TRUE(m_dongle->device()->writes().empty());
    // Asked again once the device takes them, notifications come on.
    m_dongle->device()->setFaults({});
    m_transport->subscribe([](const Bytes &) {});
    m_transport->write(Bytes { 0x11 }, WriteMode::WithoutResponse);
    EXPECT_EQ(m_dongle->cccd(), 1);
    // One refused CCCD write and one accepted. The command writes went without response, under
    // another id, and are not counted.
    EXPECT_EQ(count(CLASS_ATTCLIENT, ATTCLIENT_ATTRIBUTE_WRITE), 2);
}

TEST_F(TransportTest, WriteWithResponseWaitsForTheDevice)
{
    make();
    connect();
    m_transport->subscribe([](const Bytes &) {});
    m_transport->write(Bytes { 0x12 }, WriteMode::WithResponse);
    // Default resolves to an acknowledged write on this characteristic, as withResponse shows
    // below.
    m_transport->write(Bytes { 0x30, 0x00 }, WriteMode::Default);
    EXPECT_EQ(count(CLASS_ATTCLIENT, ATTCLIENT_ATTRIBUTE_WRITE), 3); // CCCD, then the two writes
    const auto writes = m_dongle->device()->writes();
    // Two here against three in the dongle's log: the device's list leaves out the CCCD write.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(writes[0].withResponse);
    EXPECT_TRUE(writes[1].withResponse);
}

TEST_F(TransportTest, RefusedAcknowledgedWriteFails)
{
    make();
    connect();
    emu::SimFaults f;
    // Armed after connecting, so only the write meets the refusal.
    f.refuseWrites = true;
    m_dongle->device()->setFaults(f);
    EXPECT_THROW(m_transport->write(Bytes { 0x12 }, WriteMode::WithResponse), TransportError);
}

TEST_F(TransportTest, FullBuffersAreRetriedUntilTheWriteGoesThrough)
{
    make();
    connect();
    emu::DongleFaults f;
    // Five attempts are refused and the sixth goes through: six commands at the dongle, but a
    // single write at the device. The default retry limit must therefore be at least 5.
    f.buffersFullWrites = 5;
    m_dongle->setFaults(f);
    m_transport->write(Bytes { 0x11 }, WriteMode::WithoutResponse);
    EXPECT_EQ(count(CLASS_ATTCLIENT, ATTCLIENT_WRITE_COMMAND), 6);
    EXPECT_EQ(m_dongle->device()->writes().size(), 1u);
}

TEST_F(TransportTest, WritesWithoutResponseFillTheDonglesBuffersAndWaitForTheAir)
{
    make();
    connect();
    const emu::LinkFigures figures = emu::DONGLE_LINK;
    const int packets = 2 * figures.bufferPackets + 4;
    const qint64 start = m_pacer->nowMs();
    for (int i = 0; i < packets; ++i)
        m_transport->write(Bytes(20, std::uint8_t(i)), WriteMode::WithoutResponse);
    // Each write the full buffers turned down was retried; the device got every packet once,
    // in order.
    EXPECT_GT(count(CLASS_ATTCLIENT, ATTCLIENT_WRITE_COMMAND), packets);
    const auto writes = m_dongle->device()->writes();
    ASSERT_EQ(int(writes.size()), packets);
    for (int i = 0; i < packets; ++i)
        EXPECT_EQ(writes[std::size_t(i)].data, Bytes(20, std::uint8_t(i)));
    // The last packet found a place only once the events had carried all but a bufferful.
    const int events
        = (packets - figures.bufferPackets + figures.packetsPerEvent - 1) / figures.packetsPerEvent;
    EXPECT_GE(m_pacer->nowMs() - start, qint64(events * 12.5));
}

TEST_F(TransportTest, AnAcknowledgedWriteTakesItsEventAndTheNextOnTheDonglesClock)
{
    make();
    connect();
    const qint64 start = m_pacer->nowMs();
    m_transport->write(Bytes { 0x12 }, WriteMode::WithResponse);
    const qint64 took = m_pacer->nowMs() - start;
    EXPECT_GE(took, 12); // 12.5 ms: the answer's event after the one that carried the request
    EXPECT_LE(took, 25);
}

TEST_F(TransportTest, BuffersThatStayFullEndInAnError)
{
    bled112::Timeouts t = shortTimeouts();
    // Retries come on top of the first attempt: 1 + 3 = 4 commands before the error. The fault's
    // 100 refusals outlast them.
    t.writeRetries = 3;
    make({}, t);
    connect();
    emu::DongleFaults f;
    f.buffersFullWrites = 100;
    m_dongle->setFaults(f);
    EXPECT_THROW(m_transport->write(Bytes { 0x11 }, WriteMode::WithoutResponse), TransportError);
    EXPECT_EQ(count(CLASS_ATTCLIENT, ATTCLIENT_WRITE_COMMAND), 4);
}

TEST_F(TransportTest, ConnectThatNeverCompletesIsCancelled)
{
    make();
    m_transport->start();
    emu::DongleFaults f;
    // The dongle never reports the link as up, so the attempt ends on the connect bound, 300 ms in
    // shortTimeouts().
    f.connectNeverCompletes = true;
    m_dongle->setFaults(f);
    try {
        m_transport->connect(QStringLiteral("C0:FF:EE:00:00:01"), ConnectionParams {});
        FAIL() << "connect returned";
    } catch (const TransportError &e) {
        EXPECT_NE(std::string(e.what()).find("No connection to C0:FF:EE:00:00:01"), std::string::npos)
            << e.what();
    }
    const auto log = m_dongle->commands();
    // Guards last() below, which must not be called on an empty log.
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log.last().id, GAP_END_PROCEDURE); // the pending attempt was ended
    EXPECT_FALSE(m_transport->isConnected());
}

TEST_F(TransportTest, WrongAddressTypeNeverConnects)
{
    make();
    m_transport->start();
    ConnectionParams p;
    // The device advertises under a random address. The same digits as a public address name a
    // different device, so nothing answers.
    p.addressType = AddressType::Public;
    EXPECT_THROW(m_transport->connect(QStringLiteral("C0:FF:EE:00:00:01"), p), TransportError);
}

TEST_F(TransportTest, EarlyDisconnectIsRetried)
{
    make();
    m_transport->start();
    emu::DongleFaults f;
    // The first link drops early and the second holds, hence two connect commands. The caller sees
    // only a connect that succeeded.
    f.earlyDisconnects = 1;
    m_dongle->setFaults(f);
    m_transport->connect(QStringLiteral("C0:FF:EE:00:00:01"), ConnectionParams {});
    EXPECT_TRUE(m_transport->isConnected());
    EXPECT_EQ(count(CLASS_GAP, GAP_CONNECT_DIRECT), 2);
}

TEST_F(TransportTest, BadAddressTextIsRefusedBeforeAnyTraffic)
{
    make();
    m_transport->start();
    // Taken after start(), which sends commands of its own; from here on the log must not grow.
    const int before = m_dongle->commands().size();
    EXPECT_THROW(m_transport->connect(QStringLiteral("not an address"), ConnectionParams {}), TransportError);
    EXPECT_EQ(m_dongle->commands().size(), before);
}

TEST_F(TransportTest, NoiseBeforeAResponseIsSkipped)
{
    make();
    connect();
    emu::DongleFaults f;
    // Armed after connecting, so the bytes land in front of the response to the write below.
    f.noiseBeforeNextResponse = QByteArray::fromHex("FF1337AA");
    m_dongle->setFaults(f);
    // The response, found behind the noise, ends the write; a lost one would end it in an error.
    m_transport->write(Bytes { 0x11 }, WriteMode::WithoutResponse);
    ASSERT_EQ(m_dongle->device()->writes().size(), 1u);
    // Exactly one write with its data intact: the noise neither altered it nor made the transport
    // send it twice.
    EXPECT_EQ(m_dongle->device()->writes()[0].data, Bytes { 0x11 });
    EXPECT_TRUE(m_transport->isConnected());
    // The stream is in step again: the next command is answered as usual.
    m_transport->write(Bytes { 0x13 }, WriteMode::WithResponse);
    EXPECT_EQ(m_dongle->device()->writes().size(), 2u);
}

TEST_F(TransportTest, LostResponseTimesOutAndTheNextCommandWorks)
{
    make();
    connect();
    emu::DongleFaults f;
    // Only the first write loses its response. The second sends the same command and must get its
    // own answer, so a time-out may leave no wait behind that would upset the next exchange.
    f.dropResponseAfter = 1;
    m_dongle->setFaults(f);
    EXPECT_THROW(m_transport->write(Bytes { 0x11 }, WriteMode::WithoutResponse), TransportError);
    EXPECT_NO_THROW(m_transport->write(Bytes { 0x11 }, WriteMode::WithoutResponse));
}

TEST_F(TransportTest, RemoteDisconnectFailsTheNextWrite)
{
    make();
    connect();
    m_dongle->disconnectFromRemote(HCI_REMOTE_USER_TERMINATED);
    // the event arrives on the reader thread; a write before it still fails, at the dongle
    EXPECT_THROW(m_transport->write(Bytes { 0x11 }, WriteMode::WithoutResponse), TransportError);
    // Checked only after the failed write, since before it the disconnect event may still be on
    // its way. Disconnecting a link that is already gone must not throw.
    EXPECT_FALSE(m_transport->isConnected());
    EXPECT_NO_THROW(m_transport->disconnect());
}

TEST_F(TransportTest, UnpluggedDongleEndsTheWaitInAnError)
{
    // Bounds far longer than the test: the wait must end on the loss itself, not a time-out.
    bled112::Timeouts patient = shortTimeouts();
    patient.responseMs = 60000;
    patient.procedureMs = 60000;
    make({}, patient);
    connect();
    // The port vanishes while the transport believes it is connected, so the write runs into the
    // loss.
    m_dongle->unplug();
    try {
        m_transport->write(Bytes { 0x12 }, WriteMode::WithResponse);
        ADD_FAILURE() << "write to an unplugged dongle succeeded";
    } catch (const TransportError &e) {
        const std::string what = e.what();
        // The error must name the dongle and not contain "within", the word that would mark an
        // expired bound. With bounds of 60 s, a wait that ignored the loss would also stall the
        // test visibly.
        EXPECT_EQ(what.find("within"), std::string::npos) << what;
        EXPECT_NE(what.find("BLED112 dongle"), std::string::npos) << what;
    }
    // Stopping has to work without a port, since cleanup follows a loss as well.
    EXPECT_NO_THROW(m_transport->stop());
}

TEST_F(TransportTest, MissingPortFailsToStart)
{
    // Built outside the try block: the constructor accepts any path, and only start() opens the
    // port. No emulated dongle is needed.
    Bled112Transport t(QStringLiteral("/nonexistent/ttyACM9"), shortTimeouts());
    try {
        t.start();
        FAIL() << "started";
    } catch (const TransportError &e) {
        EXPECT_NE(std::string(e.what()).find("cannot be opened"), std::string::npos) << e.what();
    }
    // A failed start must leave the transport in a state that stop() accepts.
    EXPECT_NO_THROW(t.stop());
}

TEST_F(TransportTest, StopReleasesThePortForTheNextTransport)
{
    make();
    connect();
    m_transport->stop();
    // stop() also ends the link, so the next host does not find the device still taken.
    EXPECT_FALSE(m_dongle->isConnected());
    // The first transport still exists here, so the port has to be released by stop() and not by
    // its destructor.
    Bled112Transport again(m_dongle->portPath(), shortTimeouts(), m_pacer.get());
    EXPECT_NO_THROW(again.start());
    again.stop();
}

} // namespace
} // namespace ble::testing
