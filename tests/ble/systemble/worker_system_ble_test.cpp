// The system-stack worker and transport end to end: Qt Bluetooth talking to a fake BlueZ on a
// private bus, the device played by the simulated OTA device.
#include "fake_bluez.h"

#include "ble/errors.h"
#include "ble/ota_image.h"
#include "ble/ota_protocol.h"
#include "ble/shared_state.h"
#include "ble/support/fs_writer.h"
#include "ble/systemble/event_loop_pacer.h"
#include "ble/systemble/system_ble_transport.h"
#include "ble/systemble/worker_system_ble.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>

// Readable failures: texts print as texts.
void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

using namespace ble;
using ble::test::fakeBluez;
using ble::test::FakeBluez;

namespace {

// The pair texts further down are built from this address at start-up. Namespace-scope objects in
// one source file are initialised in the order of their definitions, so it has to stay above them.
const QString BOARD = QStringLiteral("C0:FF:EE:00:00:01");
/// Only a guard against a hang; no test measures time.
constexpr int RUN_BOUND_MS = 120000;

/// Everything a worker did, in the order it happened, from whichever thread.
class EventLog {
public:
    // Called from the pool thread by the signal handlers and the transport probe. The inner block
    // releases the mutex before the notify, so a woken waiter does not run straight into a lock
    // that is still held.
    void add(const QString &entry)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries << entry;
        }
        m_cond.notify_all();
    }
    // Hands out a copy taken under the lock, so a caller can go through it while the worker is
    // still adding entries.
    QStringList entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // Filters a snapshot, so the order of the log is kept and the mutex is not held during the
    // search. Results keep their prefix: asking for "msg:" gives "msg:read back: 0x0100481b". Do
    // not call it with the mutex held, because entries() locks it and it is not recursive.
    QStringList matching(const QString &prefix) const
    {
        QStringList out;
        for (const QString &e : entries())
            if (e.startsWith(prefix))
                out << e;
        return out;
    }
    // Finds the first entry equal to the whole text, and gives -1 when there is none. As -1 is
    // less than any real index, an order check also needs something that proves the entry is
    // there.
    int indexOf(const QString &entry) const { return entries().indexOf(entry); }
    /// Waits, with the test thread's events going, until @p entry or the worker's end is logged.
    bool waitFor(const QString &entry, int boundMs)
    {
        QElapsedTimer elapsed;
        elapsed.start();
        while (elapsed.elapsed() < boundMs) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                const auto seen = [&] {
                    return m_entries.contains(entry) || m_entries.contains(QStringLiteral("finished:1"));
                };
                // Waits in slices of 10 ms so that events get their turn between them. The end of
                // the worker also satisfies the predicate: if it fails before logging the entry,
                // the answer is false at once and not only after the whole bound.
                if (m_cond.wait_for(lock, std::chrono::milliseconds(10), seen))
                    return m_entries.contains(entry);
            }
            // The lock has gone out of scope here, so a handler run by these events may itself add
            // to the log without a deadlock.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return false;
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    QStringList m_entries;
};

// Flattens a result into one line that can be compared as text: the job type first, then each
// value, joined by '|'. A scan row with the values Board, an address and -42 becomes "data:scan
// bluetooth devices|Board|<address>|-42".
QString pairText(const QVariant &value)
{
    const DataPair pair = value.value<DataPair>();
    QStringList parts { pair.jobType };
    for (const QVariant &v : pair.values)
        parts << v.toString();
    return QStringLiteral("data:") + parts.join(QLatin1Char('|'));
}

// These two are whole lines as pairText() writes them, so a change in the job type, in a value or
// in the order of the values fails the comparison.
const QString CONNECT_PAIR = QStringLiteral("data:connect to a bluetooth device|0|") + BOARD;
const QString DISCONNECT_PAIR = QStringLiteral("data:disconnect to a bluetooth device|1|Device disconnected");

/// The real Qt transport, with every call the worker makes written to the log.
class ProbeTransport : public Transport {
public:
    using Hook = std::function<void(systemble::SystemBleTransport &)>;

    // Keeps a reference to the log, which must therefore outlive the transport. Both hooks may be
    // empty; they are tested before each call.
    ProbeTransport(EventLog &log, systemble::SystemBleTimeouts timeouts, Hook afterConnect,
        std::function<void()> beforeSubscribe = {})
        : m_log(log)
        , m_real(timeouts)
        , m_afterConnect(std::move(afterConnect))
        , m_beforeSubscribe(std::move(beforeSubscribe))
    {
    }
    void scan(int durationMs, const ScanCallback &onReport) override
    {
        // The report is logged before it is passed on, so its place in the log comes before
        // anything the worker does in answer to it. The scan call itself leaves no entry, only the
        // devices found do.
        m_real.scan(durationMs, [&](const ScanReport &report) {
            m_log.add(QStringLiteral("report:") + report.address);
            onReport(report);
        });
    }
    void connect(const QString &address, const ConnectionParams &params) override
    {
        // Logged before the attempt, so a connection that fails still leaves its trace. The hook
        // runs only if the attempt did not throw, and it runs before the worker gets control back,
        // so the worker first sees the link in whatever state the hook left it.
        m_log.add(QStringLiteral("transport:connect"));
        m_real.connect(address, params);
        if (m_afterConnect)
            m_afterConnect(m_real);
    }
    void subscribe(const NotificationCallback &onNotification) override
    {
        m_log.add(QStringLiteral("transport:subscribe"));
        // Runs on the worker's thread, before notifications are on and so before the job has sent
        // a command. That gives the tests a fixed point at which to raise the stop flag or change
        // the queue while a job is under way.
        if (m_beforeSubscribe)
            m_beforeSubscribe();
        m_real.subscribe(onNotification);
    }
    // Passes straight through and leaves no log entry; the tests read the writes and their modes
    // from the simulated device's own record.
    void write(const Bytes &data, WriteMode mode) override { m_real.write(data, mode); }
    void disconnect() override
    {
        // The state has to be read before the call below, since afterwards the link is closed in
        // either case. The suffix tells a worker that closed a live link from one that cleaned up
        // after a lost one.
        m_log.add(m_real.isConnected() ? QStringLiteral("transport:disconnect:open")
                                       : QStringLiteral("transport:disconnect:closed"));
        m_real.disconnect();
    }
    bool isConnected() const override { return m_real.isConnected(); }

private:
    EventLog &m_log;
    systemble::SystemBleTransport m_real;
    Hook m_afterConnect;
    std::function<void()> m_beforeSubscribe;
};

// Lets the tests write byte strings as plain integer literals. Each value is cut to its low eight
// bits, so only 0 to 255 come through unchanged.
Bytes asBytes(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(std::uint8_t(v));
    return out;
}

// Common ground of the worker tests: a test sets up devices and queued jobs, builds a worker, runs
// it on the global thread pool and then judges the log. The handlers and the transport capture
// this fixture, so the worker must have ended before the fixture goes; waitForEnd() sees to that.
class SystemBleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The job queue and the stop flag are shared by the whole process, and tests here raise
        // the flag and leave jobs behind. The reset is therefore done both before and after each
        // test.
        resetForTests();
        // Leaves the fake with an adapter and no devices, which is what the scan that finds
        // nothing relies on. Each test adds the devices it needs.
        fakeBluez().reset();
        // These limits are far below the bound for a hang. A device that does not answer a
        // connection must run into the 3000 ms here long before the 120000 ms after which the
        // process is ended.
        m_timeouts.scanMs = 300;
        m_timeouts.connectMs = 3000;
        m_timeouts.operationMs = 5000;
    }
    void TearDown() override { resetForTests(); }

    // Builds a worker whose signals, console lines and transport calls all end in m_log. The
    // timeouts and timings are copied here, so a test must change those members before the call.
    std::unique_ptr<WorkerSystemBle> makeWorker(
        const QString &jobType, const QString &address = QString(), ProbeTransport::Hook afterConnect = {})
    {
        WorkerSystemBle::Options options;
        options.timeouts = m_timeouts;
        options.timings = m_timings;
        // Console lines share the log with the signals, so the tests can check the order between
        // the two kinds.
        options.console = [this](const QString &line) { m_log.add(QStringLiteral("console:") + line); };
        const systemble::SystemBleTimeouts timeouts = m_timeouts;
        // The timeouts and the connect hook are captured by value, but m_beforeSubscribe is read
        // through the fixture when the worker asks for its transport. It must be set before the
        // worker is started and left alone while it runs.
        options.makeTransport = [this, timeouts, afterConnect] {
            return std::make_unique<ProbeTransport>(m_log, timeouts, afterConnect, m_beforeSubscribe);
        };
        auto worker = std::make_unique<WorkerSystemBle>(jobType, address, options);
        // The unique_ptr owns the worker. With auto-delete left on, the pool would delete it after
        // run() and the pointer would delete it a second time. This must be set before the worker
        // is started.
        worker->setAutoDelete(false);
        // A direct connection runs the handler on the emitting thread, inside the emit, so the log
        // shows the true order and needs no event loop. A queued one would arrive later and mix up
        // the order. The signal object is its own context, so the connection ends with it.
        QObject::connect(
            worker->dataChanged, &WorkSignals::result, worker->dataChanged,
            [this](const QVariant &v) { m_log.add(pairText(v)); }, Qt::DirectConnection);
        QObject::connect(
            worker->finished, &WorkSignals::result, worker->finished,
            [this](const QVariant &v) { m_log.add(QStringLiteral("finished:") + v.toString()); },
            Qt::DirectConnection);
        QObject::connect(
            worker->msgChanged, &WorkSignals::result, worker->msgChanged,
            [this](const QVariant &v) { m_log.add(QStringLiteral("msg:") + v.toString()); },
            Qt::DirectConnection);
        QObject::connect(
            worker->progressChanged, &WorkSignals::result, worker->progressChanged,
            [this](const QVariant &v) { m_log.add(QStringLiteral("progress:") + v.toString()); },
            Qt::DirectConnection);
        return worker;
    }

    // Returns at once. The pool holds a plain pointer, so the caller must keep the worker alive
    // until waitForEnd() has returned.
    static void start(WorkerSystemBle &worker) { QThreadPool::globalInstance()->start(&worker); }

    static void waitForEnd()
    {
        // The test thread keeps its events going while it waits, as the window thread would.
        QElapsedTimer elapsed;
        elapsed.start();
        bool done = false;
        while (!done && elapsed.elapsed() < RUN_BOUND_MS) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // Turns true once the whole pool is idle, not just one worker. After that nothing
            // writes to the log any more, so the checks see its final state.
            done = QThreadPool::globalInstance()->waitForDone(10);
        }
        if (!done) {
            // A worker that never ends would keep this process alive for ever; leave at once
            // (the fake cleans itself up when our pipe to it closes).
            std::fprintf(stderr, "a system-stack worker did not end\n");
            // Leaves without running destructors, which matters because a thread pool's destructor
            // waits for its running threads and would hang here too. Status 3 also differs from
            // the 1 that failed tests give.
            std::_Exit(3);
        }
    }

    // On return the worker has left run() and the log is complete, so the checks that follow need
    // no further waiting.
    void runToEnd(WorkerSystemBle &worker)
    {
        start(worker);
        waitForEnd();
    }

    /// The worker's last two steps, on every path.
    void expectEnded()
    {
        // The size check comes first because the lines below index from the end. Exactly one
        // "finished:1" is allowed, and the console's "thread quit" must follow it directly as the
        // last entry, so nothing may be logged after that, including a late transport call.
        const QStringList all = m_log.entries();
        ASSERT_GE(all.size(), 2);
        EXPECT_EQ(all.at(all.size() - 2), QStringLiteral("finished:1"));
        EXPECT_EQ(all.last(), QStringLiteral("console:thread quit"));
        EXPECT_EQ(m_log.matching(QStringLiteral("finished:")).size(), 1);
    }

    /// An error report with @p fragment in its message, and no other data pair but @p others.
    void expectErrorReport(const QString &fragment, const QStringList &others = {})
    {
        // The pairs in others must come first and in their order, with the error pair last. The
        // size check also keeps last() from being called on an empty list, and it prints the pairs
        // found when it fails.
        const QStringList data = m_log.matching(QStringLiteral("data:"));
        ASSERT_EQ(data.size(), others.size() + 1) << data.join(QLatin1Char('\n')).toStdString();
        for (int i = 0; i < others.size(); ++i)
            EXPECT_EQ(data.at(i), others.at(i));
        EXPECT_TRUE(data.last().startsWith(QStringLiteral("data:any|1|Error: ")))
            << data.last().toStdString();
        EXPECT_TRUE(data.last().contains(fragment)) << data.last().toStdString();
        // Strips the fixed start to get the message alone: "data:any|1|Error: Error, Erasing
        // timeout" leaves "Error: Error, Erasing timeout". The console must show the same text on
        // the line right after its traceback line.
        const QString message = data.last().mid(QStringLiteral("data:any|1|").size());
        const QStringList console = m_log.matching(QStringLiteral("console:"));
        // A search by regular expression in a string list matches whole entries, so the ".+"
        // demands that some text follows "traceback: ".
        const int traceback = console.indexOf(QRegExp(QStringLiteral("console:traceback: .+")));
        ASSERT_GE(traceback, 0);
        ASSERT_LT(traceback + 1, console.size());
        EXPECT_EQ(console.at(traceback + 1), QStringLiteral("console:") + message);
        expectEnded();
    }

    QString writeImageFile(std::size_t bitstreamBytes)
    {
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(m_dir.isValid());
        const QString path = m_dir.filePath(QStringLiteral("design.fs"));
        EXPECT_TRUE(fixtures::writeFsFile(path, fixtures::patternBytes(bitstreamBytes, 7)));
        return path;
    }

    EventLog m_log;
    systemble::SystemBleTimeouts m_timeouts;
    RunTimings m_timings;
    /// Called on the pool thread as each run job switches notifications on.
    std::function<void()> m_beforeSubscribe;
    // Removes the directory and the image file in it when the fixture is destroyed, which is after
    // the worker has ended.
    QTemporaryDir m_dir;
};

// --- scan -------------------------------------------------------------------------------------

TEST_F(SystemBleTest, ScanEmitsOnePairPerDeviceAfterTheDiscoveryInTheStacksOrder)
{
    // Keyed by address with "name|rssi" as the value, so the row expected for a device can be
    // built from whatever order the stack reported. The test fixes no order of its own; it asks
    // that rows follow reports.
    const std::map<QString, QString> devices
        = { { QStringLiteral("C0:FF:EE:00:00:03"), QStringLiteral("Gamma|-70") },
              { QStringLiteral("C0:FF:EE:00:00:01"), QStringLiteral("Alpha|-40") },
              { QStringLiteral("C0:FF:EE:00:00:02"), QStringLiteral("Beta|-55") } };
    fakeBluez().addOtaDevice(QStringLiteral("C0:FF:EE:00:00:03"), QStringLiteral("Gamma"), -70);
    fakeBluez().addOtaDevice(QStringLiteral("C0:FF:EE:00:00:01"), QStringLiteral("Alpha"), -40);
    fakeBluez().addOtaDevice(QStringLiteral("C0:FF:EE:00:00:02"), QStringLiteral("Beta"), -55);

    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_scan));
    runToEnd(*worker);

    const QStringList reports = m_log.matching(QStringLiteral("report:"));
    const QStringList data = m_log.matching(QStringLiteral("data:"));
    ASSERT_EQ(reports.size(), 3);
    ASSERT_EQ(data.size(), 3);
    QSet<QString> seen;
    for (int i = 0; i < 3; ++i) {
        // Seven is the length of "report:", so this leaves the bare address.
        const QString addr = reports.at(i).mid(7);
        seen.insert(addr);
        // at() throws for an address that was not added, so a stray device fails the test instead
        // of comparing against an empty entry.
        const QStringList nameRssi = devices.at(addr).split(QLatin1Char('|'));
        EXPECT_EQ(data.at(i),
            QStringLiteral("data:scan bluetooth devices|%1|%2|%3").arg(nameRssi.at(0), addr, nameRssi.at(1)));
    }
    // Repeated addresses fall together in the set, so three reports of which two were for the same
    // device would give 2 here.
    EXPECT_EQ(seen.size(), 3);
    // No row before the discovery has ended.
    EXPECT_LT(m_log.indexOf(reports.last()), m_log.indexOf(data.first()));
    expectEnded();
}

TEST_F(SystemBleTest, ScanThatFindsNothingOnlyFinishes)
{
    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_scan));
    runToEnd(*worker);
    // Compares the whole log, so a stray report, pair, message or transport call would fail the
    // test as well.
    EXPECT_EQ(m_log.entries(),
        (QStringList { QStringLiteral("finished:1"), QStringLiteral("console:thread quit") }));
}

TEST_F(SystemBleTest, ScanWithoutAdapterEndsInTheErrorReport)
{
    // Replaces the state made in SetUp() by one without an adapter, so that the scan fails and
    // does not merely come back empty.
    fakeBluez().reset(false);
    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_scan));
    runToEnd(*worker);
    expectErrorReport(QStringLiteral("Scan failed"));
}

TEST_F(SystemBleTest, AFailingConsoleNeverLeavesTheWorker)
{
    // Set up by hand because makeWorker() installs a console that logs. This one throws on the
    // line that comes after the finished signal, the last thing a worker does, so no later step
    // could hide the exception.
    WorkerSystemBle::Options options;
    options.timeouts = m_timeouts;
    options.console = [](const QString &line) {
        if (line == QLatin1String("thread quit"))
            throw std::runtime_error("console gone");
    };
    WorkerSystemBle worker(QLatin1String(WorkerSystemBle::type_scan), QString(), options);
    worker.setAutoDelete(false);
    QObject::connect(
        worker.finished, &WorkSignals::result, worker.finished,
        [this](const QVariant &v) { m_log.add(QStringLiteral("finished:") + v.toString()); },
        Qt::DirectConnection);
    runToEnd(worker); // a failure leaving run() would end this process
    EXPECT_EQ(m_log.entries(), QStringList { QStringLiteral("finished:1") });
}

// --- the connection ---------------------------------------------------------------------------

TEST_F(SystemBleTest, ConnectServesTwoRunJobsOnOneConnectionThenDisconnects)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    // All jobs are queued before the worker exists, so it finds them in this order once the
    // connection is up and the test needs no timing.
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(vx::READ_ID_CODE), QString())));
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(vx::READ_USER_CODE), QString())));
    instQueue().put(QueueItem(makeDisconnectJob()));

    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_connect), BOARD);
    runToEnd(*worker);

    EXPECT_EQ(m_log.matching(QStringLiteral("data:")), (QStringList { CONNECT_PAIR, DISCONNECT_PAIR }));
    EXPECT_EQ(m_log.matching(QStringLiteral("msg:")),
        (QStringList { QStringLiteral("msg:Process: Read ID Code."),
            QStringLiteral("msg:read back: 0x0100481b"), QStringLiteral("msg:Process: Read User Code."),
            QStringLiteral("msg:read back: 0x00000000") }));
    // Notifications are switched on again before each job's first command.
    const QStringList all = m_log.entries();
    const int firstSubscribe = all.indexOf(QStringLiteral("transport:subscribe"));
    // The search starts one past the first hit; otherwise it would find the same entry again.
    const int secondSubscribe = all.indexOf(QStringLiteral("transport:subscribe"), firstSubscribe + 1);
    ASSERT_GE(firstSubscribe, 0);
    ASSERT_GE(secondSubscribe, 0);
    EXPECT_LT(all.indexOf(CONNECT_PAIR), firstSubscribe);
    EXPECT_LT(firstSubscribe, all.indexOf(QStringLiteral("msg:Process: Read ID Code.")));
    EXPECT_LT(all.indexOf(QStringLiteral("msg:read back: 0x0100481b")), secondSubscribe);
    EXPECT_LT(secondSubscribe, all.indexOf(QStringLiteral("msg:Process: Read User Code.")));
    // The pair goes out while the link is still open.
    EXPECT_LT(all.indexOf(DISCONNECT_PAIR), all.indexOf(QStringLiteral("transport:disconnect:open")));
    expectEnded();

    // Counted on the fake's side: one Connect and one Disconnect for two jobs shows that the link
    // was kept between them and not opened again.
    EXPECT_EQ(fakeBluez().methodCalls(FakeBluez::devicePath(BOARD), QStringLiteral("Connect")), 1);
    EXPECT_EQ(fakeBluez().methodCalls(FakeBluez::devicePath(BOARD), QStringLiteral("Disconnect")), 1);
    EXPECT_EQ(fakeBluez().methodCalls(FakeBluez::responsePath(BOARD), QStringLiteral("StartNotify")), 2);
    EXPECT_EQ(fakeBluez().methodCalls(FakeBluez::responsePath(BOARD), QStringLiteral("StopNotify")), 1);
    const auto writes = fakeBluez().bridge().device(BOARD).writes();
    // Must stop the test on a mismatch, since the next lines index into the list. Each read job
    // sends a single command: 0x11 for the ID code and 0x13 for the user code.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].data, asBytes({ 0x11 }));
    EXPECT_FALSE(writes[0].withResponse);
    EXPECT_EQ(writes[1].data, asBytes({ 0x13 }));
    EXPECT_TRUE(instQueue().isEmpty());
}

TEST_F(SystemBleTest, DeviceNotConnectedAfterEnteringGivesTheConsoleLineAndNoPair)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    instQueue().put(QueueItem(makeDisconnectJob()));
    auto worker = makeWorker(
        QLatin1String(WorkerSystemBle::type_connect), BOARD, [](systemble::SystemBleTransport &real) {
            // The device drops the link right after the connection was made.
            fakeBluez().dropDevice(BOARD);
            // The loss reaches the transport as an event on this thread, and the pacer's sleeps
            // let such events through. The wait ends as soon as the link is seen as closed, or
            // after 500 sleeps of 10 ms, about five seconds, so a missed event cannot hang the
            // worker.
            systemble::EventLoopPacer pacer;
            for (int i = 0; i < 500 && real.isConnected(); ++i)
                pacer.sleepMs(10);
        });
    runToEnd(*worker);

    EXPECT_TRUE(m_log.matching(QStringLiteral("data:")).isEmpty());
    // contains() on the list compares whole entries, so the trailing spaces count.
    EXPECT_TRUE(m_log.entries().contains(QStringLiteral("console:is_un connected()    ")));
    expectEnded();
    // The job was not served, and went with the worker: no later worker takes it.
    EXPECT_TRUE(instQueue().isEmpty());
}

TEST_F(SystemBleTest, StopFlagEndsTheJobLoopAndClosesTheLink)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_connect), BOARD);
    // Started without waiting, because the flag has to be raised from this thread while the worker
    // sits in its job loop with an empty queue.
    start(*worker);
    // The result is only kept here and asserted after waitForEnd(). An ASSERT at this point would
    // leave the test and destroy the worker while the pool is still running it. The flag is raised
    // in either case, so that the worker ends.
    const bool connected = m_log.waitFor(CONNECT_PAIR, RUN_BOUND_MS);
    requestQuit();
    waitForEnd();
    ASSERT_TRUE(connected);

    EXPECT_EQ(m_log.matching(QStringLiteral("data:")), QStringList { CONNECT_PAIR });
    EXPECT_TRUE(m_log.entries().contains(QStringLiteral("transport:disconnect:open")));
    EXPECT_EQ(fakeBluez().methodCalls(FakeBluez::devicePath(BOARD), QStringLiteral("Disconnect")), 1);
    expectEnded();
}

TEST_F(SystemBleTest, JobTupleOfTheWrongShapeEndsInTheErrorReport)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    // A connect job has no place in the queue of an open connection. The connection itself
    // succeeds first, so its pair precedes the error report, and the link must still be closed on
    // the way out.
    instQueue().put(QueueItem(makeConnectJob(BOARD)));
    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_connect), BOARD);
    runToEnd(*worker);
    expectErrorReport(QStringLiteral("2 members"), { CONNECT_PAIR });
    EXPECT_TRUE(m_log.entries().contains(QStringLiteral("transport:disconnect:open")));
}

TEST_F(SystemBleTest, UnknownJobTypeEndsInTheErrorReport)
{
    auto worker = makeWorker(QStringLiteral("no such job"));
    runToEnd(*worker);
    expectErrorReport(QStringLiteral("no such job"));
}

TEST_F(SystemBleTest, StopFlagDuringARunJobLetsTheJobFinishThenEndsWithoutAPair)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    const QString file = writeImageFile(600);
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(vx::SRAM_PROGRAM), file)));
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(vx::READ_ID_CODE), QString())));
    instQueue().put(QueueItem(makeDisconnectJob()));
    // The window closes as the first job begins.
    m_beforeSubscribe = [] { requestQuit(); };
    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_connect), BOARD);
    runToEnd(*worker);

    EXPECT_TRUE(m_log.entries().contains(QStringLiteral("msg:Process: Programmed Successfully")));
    EXPECT_TRUE(fakeBluez().bridge().device(BOARD).sramConfigured());
    // The next cycle saw the flag: no second job, no disconnect pair, the link closed all the same.
    EXPECT_EQ(m_log.matching(QStringLiteral("transport:subscribe")).size(), 1);
    EXPECT_EQ(m_log.matching(QStringLiteral("data:")), QStringList { CONNECT_PAIR });
    EXPECT_TRUE(m_log.entries().contains(QStringLiteral("transport:disconnect:open")));
    // The two jobs left went with the worker.
    EXPECT_TRUE(instQueue().isEmpty());
    expectEnded();
}

TEST_F(SystemBleTest, AStopEndsTheRunJobAndTheLoopServesTheDisconnect)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    // Images are padded to pages of 256 bytes, so 3000 bytes make 12 pages. The job still has all
    // of them ahead of it when the stop is asked for.
    const QString file = writeImageFile(3000);
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(vx::SRAM_PROGRAM), file)));
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(vx::READ_ID_CODE), QString())));
    // Back as the job begins: the run not begun goes, the one under way is asked to stop.
    m_beforeSubscribe = [] {
        // Without the drop, the loop would go on to the ID code job after the stopped one and
        // switch notifications on a second time. The jobs were put without a tag, so both calls
        // name UNTAGGED. The disconnect is put last and is the only job left for the loop.
        instQueue().dropJobs(UNTAGGED, QLatin1String(WorkerSystemBle::type_run));
        instQueue().requestStop(UNTAGGED);
        instQueue().put(QueueItem(makeDisconnectJob()));
    };
    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_connect), BOARD);
    runToEnd(*worker);

    EXPECT_TRUE(m_log.entries().contains(QStringLiteral("console:job stopped: SRAM Program")));
    EXPECT_TRUE(m_log.matching(QStringLiteral("msg:Process: Programmed")).isEmpty());
    EXPECT_FALSE(fakeBluez().bridge().device(BOARD).sramConfigured());
    EXPECT_EQ(m_log.matching(QStringLiteral("transport:subscribe")).size(), 1);
    EXPECT_EQ(m_log.matching(QStringLiteral("data:")), (QStringList { CONNECT_PAIR, DISCONNECT_PAIR }));
    EXPECT_TRUE(m_log.entries().contains(QStringLiteral("transport:disconnect:open")));
    expectEnded();
}

TEST_F(SystemBleTest, EraseTimeoutEndsInTheErrorReportAndClosesTheLink)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    emu::SimFaults faults;
    faults.noEraseAnswer = true;
    fakeBluez().bridge().device(BOARD).setFaults(faults);
    // The device will not answer the erase, so the job ends only when its polls run out; a small
    // number keeps that short. It is set before makeWorker(), which copies the timings.
    m_timings.eraseWaitPolls = 20;
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(vx::EMBEDED_FLASH_ERASE_ONLY), QString())));
    instQueue().put(QueueItem(makeDisconnectJob()));
    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_connect), BOARD);
    runToEnd(*worker);

    expectErrorReport(QStringLiteral("Error, Erasing timeout"), { CONNECT_PAIR });
    // The doubled word is expected: the report puts "Error: " in front of a message that itself
    // begins with "Error, ".
    EXPECT_EQ(m_log.matching(QStringLiteral("data:")).last(),
        QStringLiteral("data:any|1|Error: Error, Erasing timeout"));
    // The report's lines to the letter, then the end.
    const QStringList console = m_log.matching(QStringLiteral("console:"));
    ASSERT_GE(console.size(), 3);
    // Takes the last three console lines. The size check above keeps the start from going
    // negative.
    EXPECT_EQ(console.mid(console.size() - 3),
        (QStringList {
            QStringLiteral("console:traceback: ble::TimeoutError: Error, Erasing timeout, raised in "
                           "test_connect(\"")
                + BOARD + QStringLiteral("\"), run job \"embFlash Erase Only\""),
            QStringLiteral("console:Error: Error, Erasing timeout"),
            QStringLiteral("console:thread quit") }));
    // The timeout must reach the user as the error report, not as an ordinary progress message.
    EXPECT_FALSE(m_log.entries().contains(QStringLiteral("msg:Process: Erased Failed...")));
    EXPECT_TRUE(m_log.entries().contains(QStringLiteral("transport:disconnect:open")));
    // The worker serves nothing after the failure, and its last job went with it.
    EXPECT_TRUE(instQueue().isEmpty());
}

// --- failures of the link ---------------------------------------------------------------------

struct ConnectFailureCase {
    const char *behaviour; ///< nullptr: the device is not known at all
    // Text that must appear somewhere in the error message; the rest of the message is left open.
    const char *fragment;
};

void PrintTo(const ConnectFailureCase &c, std::ostream *os)
{
    *os << (c.behaviour ? c.behaviour : "unknown device");
}

class ConnectFailureTest : public SystemBleTest, public ::testing::WithParamInterface<ConnectFailureCase> { };

TEST_P(ConnectFailureTest, EndsInTheErrorReportWithoutAConnectPair)
{
    const ConnectFailureCase c = GetParam();
    // A null behaviour adds no device, so the fake does not know the address at all. The signal
    // strength is spelled out only because the behaviour comes after it in the argument list.
    if (c.behaviour)
        fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"), -60, QLatin1String(c.behaviour));
    // Queued to show that a job meant for a connection that fails is thrown away with it and does
    // not wait for a later worker.
    instQueue().put(QueueItem(makeDisconnectJob()));
    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_connect), BOARD);
    runToEnd(*worker);
    expectErrorReport(QLatin1String(c.fragment));
    // Nothing was served on a connection that never came up, and nothing waits for it either.
    EXPECT_TRUE(instQueue().isEmpty());
}

// The "hang" case runs until the connect timeout of 3000 ms from SetUp(), so it is slower than the
// others.
INSTANTIATE_TEST_SUITE_P(Devices, ConnectFailureTest,
    ::testing::Values(ConnectFailureCase { "refuse", "failed" }, ConnectFailureCase { "hang", "timed out" },
        ConnectFailureCase { "nogatt", "has no service" }, ConnectFailureCase { nullptr, "was not found" }),
    [](const ::testing::TestParamInfo<ConnectFailureCase> &info) {
        // The name becomes part of the test's name, so it must be unique and made of letters and
        // digits. A std::string must not be built from a null pointer, hence the replacement text.
        return std::string(info.param.behaviour ? info.param.behaviour : "unknown");
    });

TEST_F(SystemBleTest, DeviceVanishingMidJobEndsInTheErrorReport)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    // The SRAM job sends 0x11, 0x20 and 0x12 and then 16 data packets for the first page, so the
    // sixth write falls among those packets and the link is lost in the middle of a page.
    fakeBluez().bridge().vanishAtWrite(BOARD, 6);
    const QString file = writeImageFile(600);
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(vx::SRAM_PROGRAM), file)));
    instQueue().put(QueueItem(makeDisconnectJob()));
    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_connect), BOARD);
    runToEnd(*worker);

    // The address serves as the fragment: the message must name the device that was lost. The
    // connect pair had gone out before.
    expectErrorReport(BOARD, { CONNECT_PAIR });
    EXPECT_TRUE(m_log.matching(QStringLiteral("msg:Process: Programmed")).isEmpty());
    EXPECT_FALSE(fakeBluez().bridge().device(BOARD).sramConfigured());
    // The disconnect job was never reached; it went with the worker.
    EXPECT_TRUE(instQueue().isEmpty());
}

TEST_F(SystemBleTest, RefusedWriteEndsInTheErrorReport)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    emu::SimFaults faults;
    faults.refuseWrites = true;
    fakeBluez().bridge().device(BOARD).setFaults(faults);
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(vx::SRAM_PROGRAM), writeImageFile(100))));
    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_connect), BOARD);
    runToEnd(*worker);
    expectErrorReport(QStringLiteral("refused"), { CONNECT_PAIR });
}

TEST_F(SystemBleTest, RefusedNotificationsEndTheJobWithAReportThatSaysSo)
{
    // This device connects as usual and refuses only when notifications are switched on, so the
    // failure belongs to the job and comes after the connect pair.
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"), -60, QStringLiteral("nonotify"));
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(vx::READ_ID_CODE), QString())));
    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_connect), BOARD);
    runToEnd(*worker);
    expectErrorReport(QStringLiteral("Notifications refused by the device ") + BOARD, { CONNECT_PAIR });
    // Nothing was written to a device that would not have answered.
    EXPECT_TRUE(fakeBluez().bridge().device(BOARD).writes().empty());
    EXPECT_TRUE(m_log.matching(QStringLiteral("msg:")).isEmpty());
}

TEST_F(SystemBleTest, AConnectionTakesOnlyTheJobsPutForItsTag)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    const WorkerTag mine = instQueue().newTag();
    const WorkerTag other = instQueue().newTag();
    // The two foreign jobs, one for another tag and one with none, are put ahead of the worker's
    // own. A worker that ignored tags would take a disconnect first and end without reading the
    // user code.
    instQueue().put(QueueItem(makeDisconnectJob(), other));
    instQueue().put(QueueItem(makeDisconnectJob()));
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(vx::READ_USER_CODE), QString()), mine));
    instQueue().put(QueueItem(makeDisconnectJob(), mine));
    // Set up by hand because makeWorker() takes no tag. No transport factory is given and the
    // finished signal is not logged, so the checks for transport entries and expectEnded() cannot
    // be used here.
    WorkerSystemBle::Options options;
    options.timeouts = m_timeouts;
    options.queueTag = mine;
    options.console = [this](const QString &line) { m_log.add(QStringLiteral("console:") + line); };
    WorkerSystemBle worker(QLatin1String(WorkerSystemBle::type_connect), BOARD, options);
    worker.setAutoDelete(false);
    QObject::connect(
        worker.dataChanged, &WorkSignals::result, worker.dataChanged,
        [this](const QVariant &v) { m_log.add(pairText(v)); }, Qt::DirectConnection);
    QObject::connect(
        worker.msgChanged, &WorkSignals::result, worker.msgChanged,
        [this](const QVariant &v) { m_log.add(QStringLiteral("msg:") + v.toString()); },
        Qt::DirectConnection);
    runToEnd(worker);
    EXPECT_EQ(m_log.matching(QStringLiteral("data:")), (QStringList { CONNECT_PAIR, DISCONNECT_PAIR }));
    EXPECT_EQ(m_log.matching(QStringLiteral("msg:")),
        (QStringList {
            QStringLiteral("msg:Process: Read User Code."), QStringLiteral("msg:read back: 0x00000000") }));
    // The foreign jobs must still be waiting, one under each tag, for whoever serves them.
    EXPECT_EQ(instQueue().size(other), 1u);
    EXPECT_EQ(instQueue().size(UNTAGGED), 1u);
    // Once its worker has ended, a tag accepts no more jobs and put() says so by returning false,
    // so a job cannot wait for a worker that is gone.
    EXPECT_FALSE(instQueue().put(QueueItem(makeDisconnectJob(), mine)));
}

// --- the eight run jobs -----------------------------------------------------------------------

struct RunCase {
    const char *name;
    const char *operation;
    // The complete list of message texts in order, without the "msg:" prefix, which the test adds.
    QStringList messages;
    // Called after the worker has ended, with the simulated device and the padded image. An ASSERT
    // inside it leaves only the check, not the test around it.
    std::function<void(emu::SimDevice &device, const Bytes &image)> check;
};

void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.operation;
}

class RunJobTest : public SystemBleTest, public ::testing::WithParamInterface<RunCase> { };

TEST_P(RunJobTest, RunsEndToEndOverTheStack)
{
    const RunCase c = GetParam();
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    fakeBluez().bridge().device(BOARD).setEraseTimeMs(300);
    const QString file = writeImageFile(600); // three pages
    // Read back the way the job reads it: 600 bytes are padded to 3 pages of 256, that is 768. The
    // device must end up with this padded image, not with the 600 bytes that went into the file.
    const Bytes image = getBitstream(file);
    ASSERT_EQ(image.size(), 3u * 256u);

    // The file goes to every operation, including those that only read a register or erase.
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(c.operation), file)));
    instQueue().put(QueueItem(makeDisconnectJob()));
    auto worker = makeWorker(QLatin1String(WorkerSystemBle::type_connect), BOARD);
    runToEnd(*worker);

    QStringList expected;
    for (const QString &m : c.messages)
        expected << QStringLiteral("msg:") + m;
    EXPECT_EQ(m_log.matching(QStringLiteral("msg:")), expected);
    EXPECT_EQ(m_log.matching(QStringLiteral("data:")), (QStringList { CONNECT_PAIR, DISCONNECT_PAIR }));
    expectEnded();
    c.check(fakeBluez().bridge().device(BOARD), image);
    // Made a std::string so that the texts are compared and not the addresses of two literals.
    // With three pages the progress is 0, then 1/3 as 33, 2/3 rounded down to 66, and 100.
    if (std::string(c.operation) == vx::SRAM_PROGRAM) {
        EXPECT_EQ(m_log.matching(QStringLiteral("progress:")),
            (QStringList { QStringLiteral("progress:0"), QStringLiteral("progress:33"),
                QStringLiteral("progress:66"), QStringLiteral("progress:100") }));
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, RunJobTest,
    ::testing::Values(
        RunCase { "ReadIdCode", vx::READ_ID_CODE,
            { QStringLiteral("Process: Read ID Code."), QStringLiteral("read back: 0x0100481b") },
            [](emu::SimDevice &d, const Bytes &) {
                ASSERT_EQ(d.writes().size(), 1u);
                EXPECT_EQ(d.writes()[0].data, asBytes({ 0x11 }));
            } },
        RunCase { "ReadUserCode", vx::READ_USER_CODE,
            { QStringLiteral("Process: Read User Code."), QStringLiteral("read back: 0x00000000") },
            [](emu::SimDevice &d, const Bytes &) { EXPECT_EQ(d.writes().at(0).data, asBytes({ 0x13 })); } },
        RunCase { "ReadStatusRegister", vx::READ_STATUS_REGISTER,
            { QStringLiteral("Process: Read Status Register."), QStringLiteral("read back: 0x00010000") },
            [](emu::SimDevice &d, const Bytes &) { EXPECT_EQ(d.writes().at(0).data, asBytes({ 0x41 })); } },
        RunCase { "Reprogram", vx::REPROGRAM,
            { QStringLiteral("Process: Reprogram."), QStringLiteral("read back: 0x3c01") },
            [](emu::SimDevice &d, const Bytes &) { EXPECT_EQ(d.reprogramCount(), 1); } },
        RunCase { "SramErase", vx::SRAM_ERASE,
            { QStringLiteral("Process: SRAM Erase."), QStringLiteral("read back: 0x2301") },
            [](emu::SimDevice &d, const Bytes &) { EXPECT_EQ(d.writes().at(0).data, asBytes({ 0x23 })); } },
        RunCase { "SramProgram", vx::SRAM_PROGRAM,
            { QStringLiteral("Process: SRAM Program."), QStringLiteral("Process: Setup JTAG pins."),
                QStringLiteral("Process: Reading bitstream."),
                QStringLiteral("Process: Programmed Successfully") },
            [](emu::SimDevice &d, const Bytes &image) {
                EXPECT_TRUE(d.sramConfigured());
                EXPECT_EQ(d.sramImage(), image);
                EXPECT_EQ(d.crcErrors(), 0);
                // Write modes as the mock saw them: 11 and 20 without response, then per
                // page 12 with, 16 packets without, 21 with; 22 and 41 with response.
                const auto w = d.writes();
                // Two opening commands, 18 writes for each of the three pages and two closing ones
                // make 58. The lines below index by this layout, so a mismatch must stop the
                // check.
                ASSERT_EQ(w.size(), 2u + 3u * 18u + 2u);
                EXPECT_EQ(w[0].data, asBytes({ 0x11 }));
                EXPECT_FALSE(w[0].withResponse);
                EXPECT_EQ(w[1].data, asBytes({ 0x20 }));
                EXPECT_FALSE(w[1].withResponse);
                for (int page = 0; page < 3; ++page) {
                    // Pages start at writes 2, 20 and 38; the last ends at 55, which leaves 56 and
                    // 57 for the closing commands.
                    const std::size_t at = 2 + std::size_t(page) * 18;
                    EXPECT_EQ(w[at].data, asBytes({ 0x12 }));
                    EXPECT_TRUE(w[at].withResponse);
                    for (std::size_t k = 1; k <= 16; ++k)
                        EXPECT_FALSE(w[at + k].withResponse);
                    EXPECT_EQ(w[at + 17].data, asBytes({ 0x21 }));
                    EXPECT_TRUE(w[at + 17].withResponse);
                }
                EXPECT_EQ(w[w.size() - 2].data, asBytes({ 0x22 }));
                EXPECT_TRUE(w[w.size() - 2].withResponse);
                EXPECT_EQ(w.back().data, asBytes({ 0x41 }));
                EXPECT_TRUE(w.back().withResponse);
            } },
        RunCase { "FlashEraseProgram", vx::EMBEDED_FLASH_ERASE_PROGRAM,
            { QStringLiteral("Process: embFlash Erase,Program."), QStringLiteral("Process: Setup JTAG pins."),
                QStringLiteral("Process: Reading bitstream."), QStringLiteral("Process: Erasing ..."),
                QStringLiteral("Process: Erased Successfully..."), QStringLiteral("Process: Programming ..."),
                QStringLiteral("Process: Finished...") },
            [](emu::SimDevice &d, const Bytes &image) {
                EXPECT_EQ(d.eraseCount(), 1);
                EXPECT_EQ(d.flashImage(), image);
                // Programming the flash ends with one reprogram of the device; the erase-only job
                // below must cause none.
                EXPECT_EQ(d.reprogramCount(), 1);
                // The erase goes in the stack's default mode, with response.
                bool eraseSeen = false;
                // The erase is looked up by its bytes and not by its position. The flag is needed
                // because the loop would pass without having checked anything if no write matched.
                for (const auto &w : d.writes()) {
                    if (w.data == ota::encodeFlashErase()) {
                        eraseSeen = true;
                        EXPECT_TRUE(w.withResponse);
                    }
                }
                EXPECT_TRUE(eraseSeen);
            } },
        RunCase { "FlashEraseOnly", vx::EMBEDED_FLASH_ERASE_ONLY,
            { QStringLiteral("Process: embFlash Erase Only."), QStringLiteral("Process: Setup JTAG pins."),
                QStringLiteral("Process: Erasing ..."), QStringLiteral("Process: Erased Successfully...") },
            [](emu::SimDevice &d, const Bytes &) {
                EXPECT_EQ(d.eraseCount(), 1);
                EXPECT_EQ(d.reprogramCount(), 0);
                EXPECT_TRUE(d.flashImage().empty());
                const auto w = d.writes();
                // Only the opening 0x11 and one more write. That 0x11 goes with response here,
                // while the SRAM job sends the same command without.
                ASSERT_EQ(w.size(), 2u);
                EXPECT_EQ(w[0].data, asBytes({ 0x11 }));
                EXPECT_TRUE(w[0].withResponse); // the default mode
            } }),
    [](const ::testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

TEST_F(SystemBleTest, QueuedResultsReachTheTestThreadAfterThePoolDeletedTheWorker)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"), -42);
    WorkerSystemBle::Options options;
    options.timeouts = m_timeouts;
    options.console = [](const QString &) {};
    // A bare pointer, as auto-delete is left on and the pool owns the worker once it is started.
    // The connections have to be made before that, and the pointer must not be used afterwards.
    auto *worker = new WorkerSystemBle(QLatin1String(WorkerSystemBle::type_scan), QString(), options);
    QStringList received;
    // Lives on the test thread, so queued results are posted there and handled by its event loop.
    // They belong to the receiver, which is why they outlive the sender. Declared after the list
    // it fills, so it is destroyed first.
    QObject receiver;
    QObject::connect(
        worker->dataChanged, &WorkSignals::result, &receiver,
        [&](const QVariant &v) { received << pairText(v); }, Qt::QueuedConnection);
    QObject::connect(
        worker->finished, &WorkSignals::result, &receiver,
        [&](const QVariant &v) { received << QStringLiteral("finished:") + v.toString(); },
        Qt::QueuedConnection);
    QThreadPool::globalInstance()->start(worker); // the pool deletes it when run() returns
    waitForEnd();
    QElapsedTimer elapsed;
    elapsed.start();
    // The last results can be posted after waitForEnd() has handled events for the last time, so
    // they are fetched here. Waiting for "finished:1" is enough because it is emitted last.
    while (!received.contains(QStringLiteral("finished:1")) && elapsed.elapsed() < RUN_BOUND_MS)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(received,
        (QStringList { QStringLiteral("data:scan bluetooth devices|Board|") + BOARD + QStringLiteral("|-42"),
            QStringLiteral("finished:1") }));
}

TEST_F(SystemBleTest, ScanAndConnectWorkAfterThePoolThreadOfAnEarlierWorkerEnded)
{
    // Qt Bluetooth keeps some objects of its own on the thread that first used it; a later
    // worker must not depend on that thread still being there.
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    QThreadPool *pool = QThreadPool::globalInstance();
    // The pool belongs to the whole process, so its setting is kept and put back once the last
    // worker has ended. With 1 ms an idle thread ends almost at once, and the next worker gets a
    // new one.
    const int expiry = pool->expiryTimeout();
    pool->setExpiryTimeout(1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto scanWorker = makeWorker(QLatin1String(WorkerSystemBle::type_scan));
        runToEnd(*scanWorker);
        while (pool->activeThreadCount() > 0)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(50); // lets the idle pool thread expire
    }
    instQueue().put(QueueItem(makeRunJob(BOARD, QLatin1String(vx::READ_ID_CODE), QString())));
    instQueue().put(QueueItem(makeDisconnectJob()));
    auto connectWorker = makeWorker(QLatin1String(WorkerSystemBle::type_connect), BOARD);
    runToEnd(*connectWorker);
    pool->setExpiryTimeout(expiry);

    // Both scans must give the same row, and the log runs on across all three workers, so the row
    // appears twice before the connection's pairs. The -60 is the strength the fake gives when
    // none is passed.
    const QString row = QStringLiteral("data:scan bluetooth devices|Board|") + BOARD + QStringLiteral("|-60");
    EXPECT_EQ(
        m_log.matching(QStringLiteral("data:")), (QStringList { row, row, CONNECT_PAIR, DISCONNECT_PAIR }));
    EXPECT_TRUE(m_log.entries().contains(QStringLiteral("msg:read back: 0x0100481b")));
}

// --- the transport alone ----------------------------------------------------------------------

TEST_F(SystemBleTest, NotificationsArriveWhileThePacerSleepsAfterTheWriteReturned)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    // Used directly on the test thread with no worker in between, so it is this thread's events
    // that bring the notifications.
    systemble::SystemBleTransport transport(m_timeouts);
    transport.connect(BOARD, ConnectionParams {});
    ASSERT_TRUE(transport.isConnected());
    systemble::EventLoopPacer pacer;
    for (const WriteMode mode : { WriteMode::WithoutResponse, WriteMode::WithResponse }) {
        SCOPED_TRACE(mode == WriteMode::WithResponse ? "with response" : "without response");
        // Each subscription replaces the one before and keeps notifications coming.
        std::vector<Bytes> received;
        transport.subscribe([&](const Bytes &value) { received.push_back(value); });
        transport.write(asBytes({ 0x11 }), mode);
        // WriteValue has returned (or was handed over) and the device has not answered yet: the
        // stack sends its notification at least a connection interval later.
        EXPECT_TRUE(received.empty());
        // Counted so that the test can tell an answer that came during the sleeps from one that
        // was already there. The limit of 500 sleeps of 10 ms is about five seconds.
        int sleeps = 0;
        for (; sleeps < 500 && received.empty(); ++sleeps)
            pacer.sleepMs(10);
        // It came during the pacer's sleeps, which keep the thread's events going.
        EXPECT_GE(sleeps, 1);
        ASSERT_EQ(received.size(), 1u);
        // The ID code with its most significant byte first: 01 00 48 1B is what the worker prints
        // as 0x0100481b.
        EXPECT_EQ(received[0], asBytes({ 0x01, 0x00, 0x48, 0x1B }));
    }
    transport.disconnect();
    EXPECT_FALSE(transport.isConnected());
    EXPECT_EQ(fakeBluez().methodCalls(FakeBluez::devicePath(BOARD), QStringLiteral("Disconnect")), 1);
}

TEST_F(SystemBleTest, WritesFailOnceTheLinkIsLost)
{
    fakeBluez().addOtaDevice(BOARD, QStringLiteral("Board"));
    systemble::SystemBleTransport transport(m_timeouts);
    transport.connect(BOARD, ConnectionParams {});
    fakeBluez().dropDevice(BOARD);
    systemble::EventLoopPacer pacer;
    // The drop happens on the fake's side and is known here only after this thread has handled the
    // event for it. Writing before that would test a link the transport still takes to be open.
    for (int i = 0; i < 500 && transport.isConnected(); ++i)
        pacer.sleepMs(10);
    EXPECT_FALSE(transport.isConnected());
    // Both calls must fail with the transport's own exception type and not return quietly, because
    // that is how a worker learns in the middle of a job that the device is gone.
    EXPECT_THROW(transport.write(asBytes({ 0x11 }), WriteMode::WithoutResponse), TransportError);
    EXPECT_THROW(transport.subscribe([](const Bytes &) {}), TransportError);
}

} // namespace
