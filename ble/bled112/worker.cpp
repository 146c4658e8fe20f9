/*
 * Runs the BLED112 dongle's whole life on a pool thread: start the adapter, take jobs from
 * instQueue by tag, serve them one after another, then retire the tag and stop the adapter.
 * Control goes from run() through runUntilEnd() to serve(), and an exception thrown while serving
 * travels back the same way, ending the loop and not just the job. Notifications land in
 * `response`, where RunJobs polls for them. The connected address sits behind a mutex because
 * device() is open to other threads, while the default options sit behind a process-wide one.
 */
#include "ble/bled112/worker.h"

#include "ble/error_report.h"
#include "ble/errors.h"

#include <QVariant>

#include <cstdio>
#include <exception>

namespace ble {

namespace {

// Function-local statics are built on first use, and that is thread-safe, so a Worker made during
// static initialisation elsewhere still finds both the mutex and the options ready.
std::mutex &defaultsMutex()
{
    static std::mutex m;
    return m;
}

Worker::Options &defaults()
{
    static Worker::Options o;
    return o;
}

} // namespace

Worker::Options Worker::defaultOptions()
{
    std::lock_guard<std::mutex> lock(defaultsMutex());
    return defaults();
}

// Reaches only workers built with Worker() afterwards; an existing one keeps its own copy in
// m_options.
void Worker::setDefaultOptions(const Options &options)
{
    std::lock_guard<std::mutex> lock(defaultsMutex());
    defaults() = options;
}

Worker::Worker()
    : Worker(defaultOptions())
{
}

// A QObject belongs to the thread that creates it, so the constructing thread is the one whose
// event loop later carries out the destructor's deferred deletes.
Worker::Worker(Options options)
    : finished(new WorkSignals)
    , dataChanged(new WorkSignals)
    , msgChanged(new WorkSignals)
    , progressChanged(new WorkSignals)
    , m_options(std::move(options))
{
}

Worker::~Worker()
{
    // The holders belong to the window thread, where queued results may still wait for
    // delivery; deleting them there, after those results, keeps every emission.
    finished->deleteLater();
    dataChanged->deleteLater();
    msgChanged->deleteLater();
    progressChanged->deleteLater();
}

std::optional<QString> Worker::device() const
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    return m_device;
}

// Resolved at every call, so a worker without its own pacer follows a default installed after it
// was built.
Pacer &Worker::pacer() const
{
    return m_options.pacer ? *m_options.pacer : defaultPacer();
}

void Worker::console(const QString &line) const
{
    writeConsoleLine(m_options.console, line);
}

void Worker::indication_callback(int handle, const Bytes &value)
{
    Q_UNUSED(handle)
    response.set(value);
}

void Worker::scan_callback(
    const bled112::DeviceTable &devices_discovered, const QString &address, int packet_type)
{
    Q_UNUSED(packet_type)
    const auto it = devices_discovered.find(address);
    if (it == devices_discovered.end())
        return;
    const bled112::DiscoveredDevice &d = it->second;
    Q_EMIT dataChanged->result(DataPair::scanReport(d.name, d.address, d.rssi).toVariant());
}

void Worker::run()
{
    // Nothing may leave a pool thread's runnable, not even a failing console at the very end.
    try {
        runUntilEnd();
    } catch (const std::exception &e) {
        // Written straight to stderr, because the console sink may be the very thing that threw.
        std::fprintf(stderr, "dongle worker: %s\n", e.what());
    }
}

void Worker::runUntilEnd()
{
    // Declared outside the try block so that the adapter survives a failed job and can still be
    // stopped below.
    std::unique_ptr<bled112::Bled112Transport> adapter;
    try {
        m_stage = QStringLiteral("starting the dongle");
        if (m_options.makeAdapter)
            adapter = m_options.makeAdapter();
        else
            adapter = std::make_unique<bled112::Bled112Transport>(
                m_options.portPath, m_options.timeouts, m_options.pacer);
        if (!adapter)
            throw TransportError("No BLED112 adapter could be created");
        adapter->start();
        for (;;) {
            m_stage = QStringLiteral("waiting for a job");
            // Comes before every take, so an empty queue does not spin; with the default options,
            // jobs start at least 200 ms apart.
            pacer().sleepMs(m_options.jobLoopPauseMs);
            if (qthreadQuit().load() != 0)
                break;
            // Only this worker's own items; never a wait, so the stop flag is seen each cycle.
            const std::optional<QueueItem> item = instQueue().tryTake(m_options.queueTag);
            if (!item)
                continue;
            serve(*adapter, *item);
            // Reached only when serve() returned; a job that throws yields the error report and
            // the final 1, but no 0.
            Q_EMIT finished->result(QVariant(0));
        }
    } catch (const std::exception &e) {
        errorReport(e);
    }
    // Jobs queued for this worker would wait for ever: they go with it, and later ones are refused.
    instQueue().retire(m_options.queueTag);
    // Emitted before adapter->stop(), so a receiver of 1 cannot take the dongle as released yet.
    Q_EMIT finished->result(QVariant(1));
    if (adapter) {
        try {
            adapter->stop();
        } catch (const std::exception &e) {
            console(QStringLiteral("Warning: adapter.stop failed: %1").arg(QString::fromLocal8Bit(e.what())));
        }
    }
    console(QStringLiteral("adapter.stop"));
    console(QStringLiteral("thread quit"));
}

void Worker::serve(bled112::Bled112Transport &adapter, const QueueItem &item)
{
    if (item.isEventLoop())
        throw JobError("The dongle worker took an event-loop object meant for a system-stack worker");
    const QVariantList &job = item.job();
    if (job.isEmpty())
        throw JobError("The dongle worker took an empty job");
    const QString type = job.first().toString();
    // The job without its type: a run job leaves address, operation and path at indexes 0, 1 and
    // 2.
    const QVariantList values = job.mid(1);
    m_stage = QStringLiteral("serving \"%1\"").arg(type);

    const WorkerTag tag = m_options.queueTag;
    // The window asks this when the user leaves what the job serves (Back, another transport, close).
    const auto stopRequested = [tag] { return instQueue().stopRequested(tag); };
    if (type == QLatin1String(type_scan)) {
        adapter.scanDevices(
            m_options.scanMs,
            [this](const bled112::DeviceTable &devices, const QString &address, int packetType) {
                scan_callback(devices, address, packetType);
            },
            stopRequested);
    } else if (type == QLatin1String(type_connect)) {
        if (values.size() != 1)
            throw JobError("A connect job carries exactly one address");
        const QString address = values.first().toString();
        adapter.connect(address, m_options.connection);
        {
            // Stored only after connect() returned, so a refused connection leaves the earlier
            // address. The inner scope frees the lock before the emit, as a directly connected
            // slot calling device() would otherwise deadlock.
            std::lock_guard<std::mutex> lock(m_deviceMutex);
            m_device = address;
        }
        Q_EMIT dataChanged->result(DataPair::connected(address).toVariant());
    } else if (type == QLatin1String(type_disconnect)) {
        if (!device())
            throw JobError("No device is connected");
        adapter.disconnect();
        Q_EMIT dataChanged->result(DataPair::disconnected().toVariant());
    } else if (type == QLatin1String(type_run)) {
        if (values.size() != 3)
            throw JobError("A run job carries an address, an operation and a file path");
        if (!device())
            throw JobError("No device is connected");
        // Subscribed here because runSequenceFor(), unlike RunJobs::run(), does not subscribe by
        // itself.
        adapter.subscribe([this](const Bytes &value) { indication_callback(0, value); });
        RunJobOutput output;
        output.message = [this](const QString &text) { Q_EMIT msgChanged->result(QVariant(text)); };
        output.progress = [this](int percent) { Q_EMIT progressChanged->result(QVariant(percent)); };
        output.console = [this](const QString &line) { console(line); };
        RunJobs jobs(adapter, response, TransportVariant::Dongle, pacer(), output, m_options.timings);
        // A stop ends it quietly: the worker goes on with the disconnect or its end.
        jobs.runSequenceFor(tag, values.at(1).toString(), values.at(2).toString());
    }
    // any other job type: nothing to do
}

void Worker::errorReport(const std::exception &error)
{
    // The stage goes only into the diagnostic, for example "... (while waiting for a job)"; the
    // "Error: " text stays the bare message.
    emitErrorReport(QStringLiteral("%1 (while %2)").arg(describeError(error), m_stage),
        QString::fromLocal8Bit(error.what()), dataChanged, m_options.console);
}

} // namespace ble
