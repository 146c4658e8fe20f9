#include "ble/systemble/worker_system_ble.h"

#include "ble/error_report.h"
#include "ble/errors.h"
#include "ble/systemble/event_loop_pacer.h"

#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <exception>

namespace ble {

namespace {

/// The link as a scope: connected on entry, closed on every way out.
class ScopedConnection {
public:
    ScopedConnection(Transport &transport, const QString &address, const ConsoleSink &console)
        : m_transport(transport)
        , m_console(console)
    {
        m_transport.connect(address, ConnectionParams {});
    }
    ~ScopedConnection()
    {
        try {
            m_transport.disconnect();
        } catch (const std::exception &e) {
            writeConsoleLine(m_console,
                QStringLiteral("Warning: disconnect failed: %1").arg(QString::fromStdString(e.what())));
        }
    }
    ScopedConnection(const ScopedConnection &) = delete;
    ScopedConnection &operator=(const ScopedConnection &) = delete;

private:
    Transport &m_transport;
    ConsoleSink m_console;
};

} // namespace

WorkerSystemBle::WorkerSystemBle(const QString &job_type, const QString &address)
    : WorkerSystemBle(job_type, address, Options {})
{
}

WorkerSystemBle::WorkerSystemBle(const QString &job_type, const QString &address, Options options)
    : finished(new WorkSignals)
    , dataChanged(new WorkSignals)
    , msgChanged(new WorkSignals)
    , progressChanged(new WorkSignals)
    , job_type(job_type)
    , address(address)
    , m_options(std::move(options))
    , m_pacer(std::make_unique<systemble::EventLoopPacer>())
{
}

WorkerSystemBle::~WorkerSystemBle()
{
    // The holders belong to the window thread, where queued results may still wait for
    // delivery; deleting them there, after those results, keeps every emission.
    finished->deleteLater();
    dataChanged->deleteLater();
    msgChanged->deleteLater();
    progressChanged->deleteLater();
}

void WorkerSystemBle::console(const QString &line) const
{
    writeConsoleLine(m_options.console, line);
}

void WorkerSystemBle::emitData(const DataPair &pair)
{
    Q_EMIT dataChanged->result(pair.toVariant());
}

std::unique_ptr<Transport> WorkerSystemBle::makeTransport() const
{
    if (m_options.makeTransport)
        return m_options.makeTransport();
    return std::make_unique<systemble::SystemBleTransport>(m_options.timeouts);
}

void WorkerSystemBle::run()
{
    // Nothing may leave a pool thread's runnable, not even a failing console at the very end.
    try {
        runToEnd();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "system-stack worker: %s\n", e.what());
    }
}

void WorkerSystemBle::runToEnd()
{
    // Every failure of the operation becomes the error report.
    try {
        runOnOwnLoop();
    } catch (const std::exception &e) {
        emitErrorReport(QStringLiteral("%1, raised in %2")
                            .arg(describeError(e), m_stage.isEmpty() ? QStringLiteral("run()") : m_stage),
            QString::fromLocal8Bit(e.what()), dataChanged, m_options.console);
    } catch (...) {
        emitErrorReport(QStringLiteral("a failure that is no std::exception raised in %1").arg(m_stage),
            QStringLiteral("unknown failure"), dataChanged, m_options.console);
    }
    // Jobs queued for this connection would wait for ever: they go with it, and later ones are refused.
    instQueue().retire(m_options.queueTag);
    Q_EMIT finished->result(QVariant(1));
    console(QStringLiteral("thread quit"));
}

void WorkerSystemBle::runOnOwnLoop()
{
    // This worker's own loop, made on its pool thread; no other worker runs it.
    QEventLoop loop;

    std::function<void()> operation;
    if (job_type == QLatin1String(type_scan)) {
        operation = [this] { scan(); };
    } else if (job_type == QLatin1String(type_connect)) {
        operation = [this] { test_connect(address); };
    } else {
        m_stage = QStringLiteral("run()");
        throw JobError(QStringLiteral("No operation for the job type \"%1\"").arg(job_type).toStdString());
    }

    std::exception_ptr failure;
    QTimer::singleShot(0, &loop, [&] {
        // The failure is carried out of the loop and raised again below.
        try {
            operation();
        } catch (...) {
            failure = std::current_exception();
        }
        loop.quit();
    });
    loop.exec();
    if (failure)
        std::rethrow_exception(failure);
}

void WorkerSystemBle::scan()
{
    m_stage = QStringLiteral("scan()");
    std::unique_ptr<Transport> transport = makeTransport();
    std::vector<ScanReport> reports;
    transport->scan(0, [&reports](const ScanReport &report) { reports.push_back(report); });
    // Rows go out only once the whole discovery is done, in the stack's order.
    for (const ScanReport &report : reports)
        emitData(DataPair::scanReport(report.name, report.address, report.rssi));
}

void WorkerSystemBle::test_connect(const QString &address)
{
    m_stage = QStringLiteral("test_connect(\"%1\")").arg(address);
    std::unique_ptr<Transport> transport = makeTransport();
    ScopedConnection link(*transport, address, m_options.console);

    if (!transport->isConnected()) {
        console(QStringLiteral("is_un connected()    "));
        return;
    }
    emitData(DataPair::connected(address));

    RunJobOutput output;
    output.message = [this](const QString &text) { Q_EMIT msgChanged->result(QVariant(text)); };
    output.progress = [this](int percent) { Q_EMIT progressChanged->result(QVariant(percent)); };
    output.console = m_options.console;

    for (;;) {
        m_stage = QStringLiteral("test_connect(\"%1\"), job loop").arg(address);
        m_pacer->sleepMs(m_options.jobLoopPauseMs);
        if (qthreadQuit().load() != 0)
            return;
        // Only this connection's own items, and never a blocking take: an empty queue is looked
        // at again after the next pause.
        std::optional<QueueItem> item = instQueue().tryTake(m_options.queueTag);
        if (!item)
            continue;
        if (item->isEventLoop())
            throw JobError("The job loop took an event-loop object instead of a job tuple");
        const QVariantList &job = item->job();
        if (job.size() != 4) {
            throw JobError(QStringLiteral("A job tuple of %1 members where 4 were expected")
                               .arg(job.size())
                               .toStdString());
        }
        const QString type = job.at(0).toString();
        if (type == QLatin1String(type_disconnect)) {
            // The window hears of it before the link closes.
            emitData(DataPair::disconnected());
            return;
        }
        const QString operation = job.at(2).toString();
        const QString filePath = job.at(3).toString();
        m_stage = QStringLiteral("test_connect(\"%1\"), run job \"%2\"").arg(address, operation);
        transport->subscribe([this](const Bytes &value) {
            notification_handler(QLatin1String(RESPONSE_CHARACTERISTIC), value);
        });
        RunJobs jobs(
            *transport, response, TransportVariant::SystemStack, *m_pacer, output, m_options.timings);
        // A stop ends it quietly: the loop goes on with the disconnect or the stop flag.
        jobs.runSequenceFor(m_options.queueTag, operation, filePath);
    }
}

void WorkerSystemBle::notification_handler(const QString &, const Bytes &value)
{
    response.set(value);
}

} // namespace ble
