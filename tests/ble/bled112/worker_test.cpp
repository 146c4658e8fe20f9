/*
 * Runs a Worker on its own thread against an emulated dongle and checks what it reports. Jobs go
 * in through the shared instQueue(); data pairs, messages, progress, console lines and finished
 * codes come back through the recorder, and the emulated dongle and device show what reached them.
 * A served job adds a 0 to the finished codes and the worker's end adds a 1, so a job that fails
 * leaves only the 1. Faults are set before the worker starts, and hooks on the pacer let a test
 * act at a chosen pause inside a job.
 */
#include "dongle_fixture.h"

#include "ble/ota_image.h"
#include "ble/support/fs_writer.h"

#include <QTemporaryDir>

namespace ble::testing {
namespace {

// The address of the peripheral that default DongleOptions already hold, so a test reaches it
// without configuring one.
const QString kAddress = QStringLiteral("C0:FF:EE:00:00:01");
const QString kType = QString::fromLatin1(JobTypes::type_connect);

class WorkerTest : public DongleWorkerFixture {
protected:
    // The base fixture is set up first. A fatal failure here makes gtest skip the test body, so no
    // test goes on without a directory for its image.
    void SetUp() override
    {
        DongleWorkerFixture::SetUp();
        ASSERT_TRUE(m_dir.isValid());
    }

    // Writes an image file and returns its path. The name is fixed, so a second call in the same
    // test would reuse the same path. The check is an EXPECT because the ASSERT macros return
    // without a value and cannot be used in a function that returns one.
    QString writeFs(std::size_t bytes)
    {
        const QString path = m_dir.filePath(QStringLiteral("image.fs"));
        EXPECT_TRUE(fixtures::writeFsFile(path, fixtures::patternBytes(bytes, 7)));
        return path;
    }

    // Queues the job without a tag, which files it under UNTAGGED. A worker given its own queueTag
    // does not see jobs put this way.
    static void put(const QVariantList &job) { instQueue().put(QueueItem(job)); }

    QList<DataPair> pairsOf(const char *type) const
    {
        QList<DataPair> out;
        for (const DataPair &p : m_rec.data())
            if (p.jobType == QLatin1String(type))
                out << p;
        return out;
    }

    /// Connects, runs @p operation on @p file and ends the worker.
    void runJob(const char *operation, const QString &file = QString())
    {
        makeDongle();
        put(makeConnectJob(kAddress));
        put(makeRunJob(kAddress, QString::fromLatin1(operation), file));
        startWorker();
        // Two jobs were queued, so the worker is ended once two finished codes are in; on success
        // the list reads { 0, 0, 1 }. Tests that need a fault or a hook queue their jobs by hand,
        // as those have to be in place before startWorker().
        finishAfter(2);
    }

    // Error pairs are looked up under the job type "any", not under the type of the job that
    // failed. On failure the second value of the first such pair is printed.
    void expectNoErrorReport() const
    {
        EXPECT_TRUE(pairsOf("any").isEmpty())
            << pairsOf("any").value(0).values.value(1).toString().toStdString();
    }

    // Removes the directory and the image in it when the fixture is destroyed, so tests do not
    // share files.
    QTemporaryDir m_dir;
};

TEST_F(WorkerTest, ScanReportsEveryAdvertisementOfEveryDevice)
{
    emu::DongleOptions o;
    // Appends to the default list, so two devices advertise: the default one and "Other".
    o.peripherals << emu::PeripheralConfig { QStringLiteral("Other"), QStringLiteral("C0:FF:EE:00:00:02"),
        bgapi::ADDRESS_RANDOM, -75, false };
    makeDongle(o);
    put(makeScanJob());
    startWorker();
    finishAfter(1);
    const auto scans = pairsOf(JobTypes::type_scan);
    ASSERT_GE(scans.size(), 2);
    EXPECT_TRUE(scans.contains(DataPair::scanReport(QStringLiteral("VX1PRF OTA"), kAddress, -60)));
    EXPECT_TRUE(scans.contains(
        DataPair::scanReport(QStringLiteral("Other"), QStringLiteral("C0:FF:EE:00:00:02"), -75)));
    // A device heard again is reported again; the window merges the rows.
    EXPECT_GE(scans.count(DataPair::scanReport(QStringLiteral("VX1PRF OTA"), kAddress, -60)), 2);
    // The third value has to be text, although scanReport() is given the signal strength as a
    // number.
    for (const DataPair &p : scans)
        EXPECT_EQ(p.values.value(2).type(), QVariant::String);
    // The scan counts as one job however many reports it made: one 0, then the 1 of the worker's
    // end.
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 1 }));
    EXPECT_EQ(m_rec.lines().mid(m_rec.lines().size() - 2), (QStringList { "adapter.stop", "thread quit" }));
}

TEST_F(WorkerTest, ScanThatHearsNothingOnlyFinishes)
{
    emu::DongleOptions o;
    // Without the default peripheral nothing advertises. Hearing nothing is no error: the job
    // still gets its 0 and no data pair is emitted.
    o.peripherals.clear();
    makeDongle(o);
    put(makeScanJob());
    startWorker();
    finishAfter(1);
    EXPECT_TRUE(m_rec.data().isEmpty());
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 1 }));
}

TEST_F(WorkerTest, ConnectThenDisconnectEmitTheirPairs)
{
    makeDongle();
    put(makeConnectJob(kAddress));
    put(makeDisconnectJob());
    startWorker();
    finishAfter(2);
    // Compares the whole list, so an extra pair, a missing one or the wrong order fails the test.
    EXPECT_EQ(m_rec.data(), (QList<DataPair> { DataPair::connected(kAddress), DataPair::disconnected() }));
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 0, 1 }));
    EXPECT_FALSE(m_dongle->isConnected());
}

TEST_F(WorkerTest, ReadIdCodeShowsTheAnswer)
{
    runJob(vx::READ_ID_CODE);
    expectNoErrorReport();
    // The answer is shown as the notified bytes in the order they arrive: 01 00 48 1B becomes
    // 0x0100481b, with no byte swap.
    EXPECT_EQ(m_rec.messages(), (QStringList { "Process: Read ID Code.", "read back: 0x0100481b" }));
    // notifications were switched on before the command went out
    bool cccdWritten = false;
    // The payload reads as connection 00, attribute handle 0F 00 (0x000F, low byte first), length
    // 02 and value 01 00, which is 0x0001 and turns notifications on.
    for (const emu::CommandRecord &c : m_dongle->commands())
        cccdWritten = cccdWritten
            || (c.id == bgapi::ATTCLIENT_ATTRIBUTE_WRITE && c.payload == QByteArray::fromHex("000F00020100"));
    EXPECT_TRUE(cccdWritten);
}

// Pairs an operation's name with the single byte that must reach the device for it.
struct SingleCase {
    const char *operation;
    std::uint8_t command;
};

class SingleCommandTest : public WorkerTest, public ::testing::WithParamInterface<SingleCase> { };

// Each operation must cause exactly one write, of one byte and without response, and exactly two
// messages: its process line and the answer. The answer's value is left open here; only its prefix
// is checked.
TEST_P(SingleCommandTest, SendsItsCommandAndShowsAnAnswer)
{
    runJob(GetParam().operation);
    expectNoErrorReport();
    const QStringList msgs = m_rec.messages();
    ASSERT_EQ(msgs.size(), 2) << msgs.join(" | ").toStdString();
    EXPECT_EQ(msgs[0], QStringLiteral("Process: %1.").arg(QLatin1String(GetParam().operation)));
    EXPECT_TRUE(msgs[1].startsWith(QStringLiteral("read back: 0x"))) << msgs[1].toStdString();
    const auto writes = m_dongle->device()->writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].data, Bytes { GetParam().command });
    EXPECT_FALSE(writes[0].withResponse);
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 0, 1 }));
}

// The test body runs once per entry. An operation belongs here only if it sends a single one-byte
// command and shows one answer; the erase and program operations report in other ways and have
// tests of their own.
INSTANTIATE_TEST_SUITE_P(Operations, SingleCommandTest,
    ::testing::Values(SingleCase { vx::READ_ID_CODE, 0x11 }, SingleCase { vx::READ_USER_CODE, 0x13 },
        SingleCase { vx::READ_STATUS_REGISTER, 0x41 }, SingleCase { vx::REPROGRAM, 0x3C },
        SingleCase { vx::SRAM_ERASE, 0x23 }));

TEST_F(WorkerTest, SramProgramConfiguresTheImage)
{
    const QString file = writeFs(700);
    runJob(vx::SRAM_PROGRAM, file);
    expectNoErrorReport();
    // Compares with what getBitstream() takes from the file, not with the 700 bytes passed to
    // writeFs(), so the expectation follows the same file parsing as the page count below.
    EXPECT_EQ(m_dongle->device()->sramImage(), getBitstream(file));
    EXPECT_TRUE(m_rec.messages().contains(QStringLiteral("Process: Programmed Successfully")));
    // Progress comes once per 256-byte page and starts at 0. The division counts whole pages only.
    const int pages = int(getBitstream(file).size() / 256);
    EXPECT_EQ(m_rec.progress().size(), pages); // the dongle emits no 100 at the end
    EXPECT_EQ(m_rec.progress().value(0), 0);
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 0, 1 }));
}

TEST_F(WorkerTest, FlashEraseAndProgramWritesEveryPage)
{
    const QString file = writeFs(600);
    runJob(vx::EMBEDED_FLASH_ERASE_PROGRAM, file);
    expectNoErrorReport();
    const auto dev = m_dongle->device();
    EXPECT_EQ(dev->flashImage(), getBitstream(file));
    // One erase and one reprogram for the whole image: the erase is not repeated for each page,
    // and the device is told to reprogram once.
    EXPECT_EQ(dev->eraseCount(), 1);
    EXPECT_EQ(dev->reprogramCount(), 1);
    EXPECT_EQ(dev->crcErrors(), 0);
    const QStringList msgs = m_rec.messages();
    for (const char *m : { "Process: Erasing ...", "Process: Erased Successfully...",
             "Process: Programming ...", "Process: Finished..." })
        EXPECT_TRUE(msgs.contains(QLatin1String(m))) << m;
    // 0x100 is 256, the address where the second page starts, so this line shows that the address
    // moves on by a page.
    EXPECT_TRUE(m_rec.lines().contains(QStringLiteral("Address: 0x00000100")));
}

TEST_F(WorkerTest, FlashEraseOnlyErasesAndSendsNoPage)
{
    runJob(vx::EMBEDED_FLASH_ERASE_ONLY);
    expectNoErrorReport();
    const auto dev = m_dongle->device();
    EXPECT_EQ(dev->eraseCount(), 1);
    // No reprogram, an empty flash image and no progress together show that the job ended after
    // the erase instead of going on to program.
    EXPECT_EQ(dev->reprogramCount(), 0);
    EXPECT_TRUE(dev->flashImage().empty());
    EXPECT_TRUE(m_rec.messages().contains(QStringLiteral("Process: Erased Successfully...")));
    EXPECT_TRUE(m_rec.progress().isEmpty());
}

TEST_F(WorkerTest, FlashProgramGoesThroughFullBuffers)
{
    const QString file = writeFs(300);
    makeDongle();
    emu::DongleFaults f;
    // The first 20 writes without response are turned down as if the dongle's buffers were full.
    // The transport repeats a refused write, so the image must still arrive complete, with no page
    // lost or doubled. The fault is set before the worker starts so that it meets the job's first
    // writes.
    f.buffersFullWrites = 20;
    m_dongle->setFaults(f);
    put(makeConnectJob(kAddress));
    put(makeRunJob(kAddress, QString::fromLatin1(vx::EMBEDED_FLASH_ERASE_PROGRAM), file));
    startWorker();
    finishAfter(2);
    expectNoErrorReport();
    EXPECT_EQ(m_dongle->device()->flashImage(), getBitstream(file));
}

TEST_F(WorkerTest, UnknownOperationGivesOnlyItsProcessLine)
{
    // An operation the worker does not know is no failure: the process line is shown, no answer
    // follows, and the job still gets its 0.
    runJob("Blink");
    EXPECT_EQ(m_rec.messages(), QStringList { "Process: Blink." });
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 0, 1 }));
}

TEST_F(WorkerTest, UnknownJobTypeMakesNoTransportCall)
{
    makeDongle();
    put(QVariantList { QStringLiteral("polish the dongle") });
    startWorker();
    ASSERT_TRUE(m_rec.waitFinished(1));
    // Counted only after the job's finished code, so the commands sent while starting the
    // transport are already in the figure and only those of the shutdown can add to it.
    const int before = m_dongle->commands().size();
    requestQuit();
    ASSERT_TRUE(m_rec.waitFinished(2));
    m_thread.join();
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 1 }));
    // only the stop's own end_procedure followed
    EXPECT_LE(m_dongle->commands().size() - before, 1);
}

TEST_F(WorkerTest, QuitWhileIdleEndsAtTheNextCycleAndDropsItsQueuedJobs)
{
    makeDongle();
    // A job of unknown type makes no transport call but still gives a finished code. Waiting for
    // that code shows that the worker is past its start and back to idling before the hook is set.
    put(QVariantList { QStringLiteral("noop") });
    startWorker();
    ASSERT_TRUE(m_rec.waitFinished(1));
    // raise the flag and queue a job inside the next pause: the cycle sees the flag first
    m_pacer->setHook([](int) {
        put(makeScanJob());
        requestQuit();
    });
    ASSERT_TRUE(m_rec.waitFinished(2));
    m_thread.join();
    // The scan queued by the hook adds no 0: the quit request is honoured before the queue is
    // looked at again.
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 1 }));
    // Nobody would serve them: what was queued for the worker went with it.
    EXPECT_TRUE(instQueue().isEmpty());
    EXPECT_EQ(m_rec.lines().mid(m_rec.lines().size() - 2), (QStringList { "adapter.stop", "thread quit" }));
}

TEST_F(WorkerTest, QuitDuringAJobLetsTheJobFinish)
{
    const QString file = writeFs(300);
    makeDongle();
    put(makeConnectJob(kAddress));
    put(makeRunJob(kAddress, QString::fromLatin1(vx::SRAM_PROGRAM), file));
    // The program job pauses for 100 ms more than once, so the hook can match again; exchange()
    // lets only the first match ask for the quit.
    std::atomic<bool> raised { false };
    m_pacer->setHook([&](int ms) {
        // the setup pause of the run job
        if (ms == 100 && m_rec.messages().contains(QStringLiteral("Process: SRAM Program."))
            && !raised.exchange(true))
            requestQuit();
    });
    startWorker();
    endWorker();
    ASSERT_TRUE(m_rec.waitFinished(3));
    // The run job has its own 0 before the final 1, so a quit raised while it was running did not
    // cut it short.
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 0, 1 }));
    EXPECT_TRUE(m_rec.messages().contains(QStringLiteral("Process: Programmed Successfully")));
}

// A stop differs from a quit: it ends only the running job, which still gets a 0 and no error
// report, and the worker stays to serve what is queued next.
TEST_F(WorkerTest, AStopEndsTheRunJobAndTheWorkerServesTheNextJob)
{
    const QString file = writeFs(3000);
    makeDongle();
    put(makeConnectJob(kAddress));
    put(makeRunJob(kAddress, QString::fromLatin1(vx::SRAM_PROGRAM), file));
    std::atomic<bool> asked { false };
    m_pacer->setHook([&](int ms) {
        // Back during the setup pause of the run job: a stop, then the disconnect.
        if (ms == 100 && m_rec.messages().contains(QStringLiteral("Process: SRAM Program."))
            && !asked.exchange(true)) {
            // The stop is addressed by tag. The jobs here were put without one, so it has to name
            // UNTAGGED to reach the run job.
            instQueue().requestStop(UNTAGGED);
            put(makeDisconnectJob());
        }
    });
    startWorker();
    finishAfter(3);
    EXPECT_TRUE(asked.load());
    expectNoErrorReport();
    // One 0 each for the connect, the stopped run and the disconnect, then the 1 of the worker's
    // end.
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 0, 0, 1 }));
    EXPECT_EQ(pairsOf(JobTypes::type_disconnect), (QList<DataPair> { DataPair::disconnected() }));
    EXPECT_TRUE(m_rec.lines().contains(QStringLiteral("job stopped: SRAM Program")));
    EXPECT_FALSE(m_rec.messages().contains(QStringLiteral("Process: Programmed Successfully")));
    EXPECT_FALSE(m_dongle->device()->sramConfigured());
    EXPECT_FALSE(instQueue().stopRequested(UNTAGGED)) << "the stop outlived its job";
}

// Failure paths: each ends in the error report, finished 1 and the stopped dongle.

void expectErrorReport(const Recorder &rec, const QString &messagePart)
{
    const QStringList lines = rec.lines();
    int tb = -1;
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].startsWith(QStringLiteral("traceback: ")) && tb < 0)
            tb = i;
    ASSERT_GE(tb, 0) << lines.join(" | ").toStdString();
    // Four lines are needed from the traceback on: itself, the error line and the two ending
    // lines. This also keeps the index tb + 1 below within the list.
    ASSERT_LT(tb + 3, lines.size() + 0) << lines.join(" | ").toStdString();
    EXPECT_TRUE(lines[tb + 1].startsWith(QStringLiteral("Error: "))) << lines[tb + 1].toStdString();
    EXPECT_TRUE(lines[tb + 1].contains(messagePart)) << lines[tb + 1].toStdString();
    EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList { "adapter.stop", "thread quit" }));
    const QList<DataPair> data = rec.data();
    ASSERT_FALSE(data.isEmpty());
    // mid(7) cuts off "Error: ", which is seven characters long, leaving the bare message that the
    // pair carries.
    EXPECT_EQ(data.last(), DataPair::error(lines[tb + 1].mid(7)));
    EXPECT_EQ(rec.finished().last(), 1);
}

TEST_F(WorkerTest, NoDongleEndsInTheErrorReportAndDropsItsJobs)
{
    // No dongle is made, so opening the port fails before a job is served. The queued scan gets no
    // 0 and is dropped with the worker.
    put(makeScanJob());
    startWorker();
    endWorker();
    expectErrorReport(m_rec, QStringLiteral("cannot be opened"));
    EXPECT_EQ(m_rec.finished(), QList<int> { 1 });
    EXPECT_TRUE(instQueue().isEmpty());
}

TEST_F(WorkerTest, TakesOnlyTheJobsPutForItsTag)
{
    makeDongle();
    const WorkerTag mine = instQueue().newTag();
    const WorkerTag other = instQueue().newTag();
    // Jobs of another worker, and untagged ones, are never this worker's.
    instQueue().put(QueueItem(makeRunJob(kAddress, QLatin1String(vx::READ_ID_CODE), QString()), other));
    instQueue().put(QueueItem(makeDisconnectJob()));
    instQueue().put(QueueItem(makeConnectJob(kAddress), mine));
    instQueue().put(QueueItem(makeRunJob(kAddress, QLatin1String(vx::READ_USER_CODE), QString()), mine));
    Worker::Options o = options();
    o.queueTag = mine;
    startWorker(o);
    finishAfter(2);
    expectNoErrorReport();
    // Only the user code is read. Its four zero bytes show as 0x00000000, while the ID code job of
    // the other tag leaves no message.
    EXPECT_EQ(m_rec.messages(), (QStringList { "Process: Read User Code.", "read back: 0x00000000" }));
    EXPECT_EQ(instQueue().size(other), 1u);
    EXPECT_EQ(instQueue().size(UNTAGGED), 1u);
    // Ended, it takes its tag with it: a later job for it is refused rather than left waiting.
    EXPECT_FALSE(instQueue().isOpen(mine));
    EXPECT_FALSE(instQueue().put(QueueItem(makeScanJob(), mine)));
    EXPECT_TRUE(instQueue().isOpen(other));
}

TEST_F(WorkerTest, AFailingConsoleNeverLeavesTheWorker)
{
    put(makeScanJob());
    Worker::Options o = options();
    o.console = [](const QString &line) {
        // Throws on a line written during the worker's ending. An exception that left the thread's
        // function would end the whole process through std::terminate, so reaching the check below
        // already shows that it was caught; the final 1 must still be sent.
        if (line == QLatin1String("adapter.stop"))
            throw std::runtime_error("console gone");
    };
    startWorker(o);
    endWorker();
    EXPECT_EQ(m_rec.finished(), QList<int> { 1 });
}

TEST_F(WorkerTest, ConnectThatNeverCompletesEndsInTheErrorReport)
{
    makeDongle();
    emu::DongleFaults f;
    f.connectNeverCompletes = true;
    m_dongle->setFaults(f);
    put(makeConnectJob(kAddress));
    startWorker();
    endWorker();
    expectErrorReport(m_rec, QStringLiteral("No connection to C0:FF:EE:00:00:01"));
    EXPECT_EQ(m_rec.finished(), QList<int> { 1 });
    // The connected pair is emitted only for a connection that came up; a failed attempt leaves
    // just the error pair.
    EXPECT_TRUE(pairsOf(JobTypes::type_connect).isEmpty());
}

TEST_F(WorkerTest, UnpluggedDuringARunJobEndsInTheErrorReport)
{
    const QString file = writeFs(2000);
    makeDongle();
    put(makeConnectJob(kAddress));
    put(makeRunJob(kAddress, QString::fromLatin1(vx::SRAM_PROGRAM), file));
    std::atomic<bool> pulled { false };
    m_pacer->setHook([&](int ms) {
        // The message check picks out the pause after the bitstream was read, not the earlier
        // setup pause of the same length, so the dongle goes while the program job is already
        // under way.
        if (ms == 100 && m_rec.messages().contains(QStringLiteral("Process: Reading bitstream."))
            && !pulled.exchange(true))
            m_dongle->unplug(); // during the pause after CMD_SRAM_BEGIN
    });
    startWorker();
    endWorker();
    ASSERT_TRUE(m_rec.waitFinished(2));
    expectErrorReport(m_rec, QStringLiteral("BLED112 dongle"));
    // The 0 belongs to the connect. The interrupted run job gets none, only the worker's final 1.
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 1 }));
}

TEST_F(WorkerTest, EraseTimeoutEndsInTheErrorReport)
{
    makeDongle();
    emu::SimFaults sf;
    // The device takes the erase command but never answers it, so the job's wait has to run out.
    sf.noEraseAnswer = true;
    m_dongle->device()->setFaults(sf);
    put(makeConnectJob(kAddress));
    put(makeRunJob(kAddress, QString::fromLatin1(vx::EMBEDED_FLASH_ERASE_ONLY), QString()));
    startWorker();
    ASSERT_TRUE(m_rec.waitFinished(2));
    m_thread.join();
    expectErrorReport(m_rec, QStringLiteral("Error, Erasing timeout"));
    EXPECT_EQ(m_rec.data().last(), DataPair::error(QStringLiteral("Error, Erasing timeout")));
    // the report's two lines, to the letter, straight before the ending lines
    EXPECT_EQ(m_rec.lines().mid(m_rec.lines().size() - 4),
        (QStringList { "traceback: ble::TimeoutError: Error, Erasing timeout (while serving \"config a "
                       "bluetooth device\")",
            "Error: Error, Erasing timeout", "adapter.stop", "thread quit" }));
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 1 }));
    // The time-out leaves the job as an exception, so it shows in the report and not as a process
    // message.
    EXPECT_FALSE(m_rec.messages().contains(QStringLiteral("Process: Erased Failed...")));
}

TEST_F(WorkerTest, RefusedNotificationsEndTheJobInAReportThatSaysSo)
{
    makeDongle();
    emu::SimFaults sf;
    // The refusal does not surface when the worker subscribes but at the next write, which then
    // throws before sending anything. That is why the device has seen no write at the end.
    sf.refuseNotifications = true;
    m_dongle->device()->setFaults(sf);
    put(makeConnectJob(kAddress));
    put(makeRunJob(kAddress, QString::fromLatin1(vx::READ_ID_CODE), QString()));
    startWorker();
    ASSERT_TRUE(m_rec.waitFinished(2));
    m_thread.join();
    expectErrorReport(m_rec, QStringLiteral("Notifications refused by the device"));
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 1 }));
    // Nothing went to a device that would not have answered, and no time-out stood in for it.
    EXPECT_TRUE(m_dongle->device()->writes().empty());
    EXPECT_FALSE(m_rec.lines().join(QLatin1Char('\n')).contains(QLatin1String("timeout")));
}

TEST_F(WorkerTest, RemoteDisconnectFailsTheNextRunJob)
{
    makeDongle();
    put(makeConnectJob(kAddress));
    startWorker();
    // Waits until the connection is up, so the remote disconnect falls between two jobs and the
    // run job is queued on a link that is already lost.
    ASSERT_TRUE(m_rec.waitFinished(1));
    m_dongle->disconnectFromRemote(bgapi::HCI_CONNECTION_TIMEOUT);
    put(makeRunJob(kAddress, QString::fromLatin1(vx::READ_ID_CODE), QString()));
    ASSERT_TRUE(m_rec.waitFinished(2));
    m_thread.join();
    // The error text is left open because it can vary: the disconnect event may have been read
    // before the job's first write, or that write may be refused by the dongle itself.
    expectErrorReport(m_rec, QString());
    EXPECT_EQ(m_rec.finished(), (QList<int> { 0, 1 }));
}

struct BadItemCase {
    const char *name;
    // A function rather than a finished item, so the item is built in the test body, just before
    // it is queued.
    std::function<QueueItem()> item;
};

class BadItemTest : public WorkerTest, public ::testing::WithParamInterface<BadItemCase> { };

// A malformed item, or a job that needs a connection when there is none, ends the worker instead
// of being skipped: the error report comes and the only finished code is the 1.
TEST_P(BadItemTest, EndsInTheErrorReport)
{
    makeDongle();
    instQueue().put(GetParam().item());
    startWorker();
    endWorker();
    expectErrorReport(m_rec, QString());
    EXPECT_EQ(m_rec.finished(), QList<int> { 1 });
}

// The two_values cases carry a type and two values, which fits neither a connect nor a run job.
// The unconnected cases are well formed but come without a connect before them. The names become
// part of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Items, BadItemTest,
    ::testing::Values(
        BadItemCase { "event_loop", [] { return QueueItem(std::make_shared<EventLoopObject>()); } },
        BadItemCase { "empty", [] { return QueueItem(QVariantList {}); } },
        BadItemCase { "connect_two_values",
            [] {
                return QueueItem(QVariantList { kType, kAddress, 1 });
            } },
        BadItemCase { "run_two_values",
            [] {
                return QueueItem(QVariantList { QLatin1String(JobTypes::type_run), kAddress, 1 });
            } },
        BadItemCase { "disconnect_unconnected", [] { return QueueItem(makeDisconnectJob()); } },
        BadItemCase { "run_unconnected",
            [] { return QueueItem(makeRunJob(kAddress, QLatin1String(vx::READ_ID_CODE), QString())); } }),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace ble::testing

namespace ble::testing {
namespace {

// The emulated program's set-up: a dongle on real time and a worker with default pacing.
TEST(EmulatedProgram, RealTimeDongleServesAConnectAndARead)
{
    ensureApplication();
    resetForTests();
    const auto dongle = emu::startEmulatedDongle();
    Worker::Options o = Worker::defaultOptions();
    o.portPath = dongle->portPath();
    o.timeouts = shortTimeouts();
    o.scanMs = 100;
    Recorder rec;
    o.console = rec.sink();
    // The worker below is built without arguments and takes its options from these defaults, so
    // they have to be set before it is constructed.
    Worker::setDefaultOptions(o);
    Worker worker;
    rec.attach(worker);
    instQueue().put(QueueItem(makeScanJob()));
    instQueue().put(QueueItem(makeConnectJob(kAddress)));
    instQueue().put(QueueItem(makeRunJob(kAddress, QLatin1String(vx::READ_USER_CODE), QString())));
    std::thread t([&] { worker.run(); });
    // The result is kept and asserted only after the join and the resets. An ASSERT that returned
    // here would destroy a thread still joinable, which ends the process, and would leave the
    // changed defaults to later tests.
    const bool served = rec.waitFinished(3);
    requestQuit();
    t.join();
    Worker::setDefaultOptions(Worker::Options {});
    resetForTests();
    ASSERT_TRUE(served);
    EXPECT_EQ(rec.finished(), (QList<int> { 0, 0, 0, 1 }));
    EXPECT_TRUE(rec.data().contains(DataPair::connected(kAddress)));
    EXPECT_EQ(rec.messages(), (QStringList { "Process: Read User Code.", "read back: 0x00000000" }));
}

} // namespace
} // namespace ble::testing
