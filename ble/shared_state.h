#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace ble {

/// Version text shown in the window title.
constexpr char VERSION[] = "1.0";

/// Organisation name of the settings store; there is no application name.
constexpr char SETTINGS_ORGANISATION[] = "Quarnel BLE Programmer";
/// The one settings key: the last programming file chosen.
constexpr char SETTING_FSFILE[] = "fsfile";

/// The eight operation texts, in the order the window offers them.
struct vx {
    static constexpr const char *READ_ID_CODE = "Read ID Code";
    static constexpr const char *READ_USER_CODE = "Read User Code";
    static constexpr const char *READ_STATUS_REGISTER = "Read Status Register";
    static constexpr const char *REPROGRAM = "Reprogram";
    static constexpr const char *SRAM_PROGRAM = "SRAM Program";
    static constexpr const char *SRAM_ERASE = "SRAM Erase";
    static constexpr const char *EMBEDED_FLASH_ERASE_PROGRAM = "embFlash Erase,Program";
    static constexpr const char *EMBEDED_FLASH_ERASE_ONLY = "embFlash Erase Only";

    /// @return the eight texts above, in that order.
    static QStringList operations();
};

/// The four job-type texts; both worker classes derive from this so they share the constants.
struct JobTypes {
    static constexpr const char *type_scan = "scan bluetooth devices";
    static constexpr const char *type_connect = "connect to a bluetooth device";
    static constexpr const char *type_disconnect = "disconnect to a bluetooth device";
    static constexpr const char *type_run = "config a bluetooth device";
};

/// Job tuples as they travel on instQueue: a list headed by the job-type text.
QVariantList makeScanJob(); ///< [type_scan, none]
QVariantList makeConnectJob(const QString &address); ///< [type_connect, address]
QVariantList makeDisconnectJob(); ///< [type_disconnect, 0, 0, 0]
/// [type_run, address, operation text, file path]
QVariantList makeRunJob(const QString &address, const QString &operation, const QString &filePath);

/// The value carried by dataChanged: a job-type text and a list of values.
struct DataPair {
    QString jobType;
    QVariantList values;

    /// (type_scan, [name, address, rssi]), three texts.
    static DataPair scanReport(const QString &name, const QString &address, int rssi);
    /// (type_connect, [0, address]).
    static DataPair connected(const QString &address);
    /// (type_disconnect, [1, "Device disconnected"]).
    static DataPair disconnected();
    /// ("any", [1, "Error: {message}"]).
    static DataPair error(const QString &message);

    /// @return the pair wrapped for WorkSignals::result.
    QVariant toVariant() const;
    bool operator==(const DataPair &other) const
    {
        return jobType == other.jobType && values == other.values;
    }
};

/**
 * The event-loop object the window hands to every system-stack worker through instQueue.
 * It runs on one pool thread at a time: a worker enters it before running and leaves after.
 */
class EventLoopObject {
public:
    /// @return true when the caller now runs the loop, false when another worker runs it.
    bool tryEnter();
    void leave();
    bool isRunning() const { return m_running.load(); }

private:
    std::atomic<bool> m_running { false };
};
using EventLoopHandle = std::shared_ptr<EventLoopObject>;

/**
 * Which worker an item of instQueue is for. The window gives every worker it starts a tag of
 * its own and puts each item for that worker with it, so an item never reaches another worker
 * or another transport. Tag 0 is the untagged box of a worker started without one.
 */
using WorkerTag = quint64;
constexpr WorkerTag UNTAGGED = 0;

/// One item of instQueue: a job tuple or the event-loop object, for the worker with its tag.
class QueueItem {
public:
    QueueItem() = default;
    QueueItem(QVariantList job, WorkerTag tag = UNTAGGED)
        : m_job(std::move(job))
        , m_tag(tag)
    {
    }
    QueueItem(EventLoopHandle loop, WorkerTag tag = UNTAGGED)
        : m_loop(std::move(loop))
        , m_tag(tag)
    {
    }

    bool isEventLoop() const { return m_loop != nullptr; }
    /// The job tuple; empty for the event-loop object.
    const QVariantList &job() const { return m_job; }
    EventLoopHandle eventLoop() const { return m_loop; }
    WorkerTag tag() const { return m_tag; }

private:
    QVariantList m_job;
    EventLoopHandle m_loop;
    WorkerTag m_tag = UNTAGGED;
};

/**
 * Unbounded FIFO shared by the window and every worker; carries its own lock. Each worker takes
 * only the items of its own tag, in the order they were put; when it ends it retires its tag,
 * which drops what was still queued for it and refuses what comes later.
 */
class InstQueue {
public:
    /// A tag no worker had before, open for items.
    WorkerTag newTag();
    /**
     * Puts @p item at the tail.
     * @return false, with the item dropped, when its worker has ended (its tag is retired).
     */
    bool put(QueueItem item);
    bool isEmpty() const;
    std::size_t size() const;
    /// @return how many items wait for the worker with @p tag.
    std::size_t size(WorkerTag tag) const;
    /// @return the head item, whoever it is for, or nullopt when the queue is empty. Never waits.
    std::optional<QueueItem> tryTake();
    /// @return the first item for @p tag, or nullopt when there is none. Never waits.
    std::optional<QueueItem> tryTake(WorkerTag tag);
    /**
     * Takes the head item, waiting while the queue is empty, but gives up as soon as
     * qthreadQuit is raised (checked at least every @p checkMs of real time).
     * @return nullopt when the stop flag ended the wait.
     */
    std::optional<QueueItem> takeUnlessQuit(int checkMs = 200);
    /// @return how many takeUnlessQuit() calls wait on the empty queue right now.
    int waitingTakers() const;
    /**
     * The worker with @p tag has ended: drops every item queued for it, and (unless the tag is
     * UNTAGGED) refuses later puts for it.
     */
    void retire(WorkerTag tag);
    /// @return false once @p tag has been retired.
    bool isOpen(WorkerTag tag) const;
    /**
     * Asks the worker with @p tag to stop the item it serves at its next step. The request
     * holds until that worker takes its next item, so it never reaches a later one.
     */
    void requestStop(WorkerTag tag);
    /// @return true while a stop is asked of the item the worker with @p tag serves.
    bool stopRequested(WorkerTag tag) const;
    /// Drops the items of @p jobType still queued for the worker with @p tag.
    void dropJobs(WorkerTag tag, const QString &jobType);
    /// The worker with @p tag is inside a run job (true) or has left it (false).
    void setRunning(WorkerTag tag, bool running);
    /// @return true while the worker with @p tag is inside a run job.
    bool isRunning(WorkerTag tag) const;
    /// Wakes every waiter so it looks at the stop flag again.
    void wakeAll();
    void clear();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<QueueItem> m_items;
    std::set<WorkerTag> m_retired;
    std::set<WorkerTag> m_stopping;
    std::set<WorkerTag> m_running;
    WorkerTag m_lastTag = UNTAGGED;
    int m_waiting = 0;
};

/// Marks a worker as inside a run job for as long as it lives.
class RunningJob {
public:
    explicit RunningJob(WorkerTag tag);
    ~RunningJob();
    RunningJob(const RunningJob &) = delete;
    RunningJob &operator=(const RunningJob &) = delete;

private:
    WorkerTag m_tag;
};

/// Process-wide stop flag: 0 until the window closes, then 1.
std::atomic<int> &qthreadQuit();
/// Process-wide job queue.
InstQueue &instQueue();
/// Raises qthreadQuit and wakes every waiting take.
void requestQuit();

/**
 * Creates the shared state in its start-up order: qthreadQuit 0, an empty instQueue, then the
 * settings store. Call once before the Qt application object; later calls do nothing.
 */
void createSharedState();
/// The settings store (organisation SETTINGS_ORGANISATION, no application name). Created on first use.
QSettings &setting();

/// Restores qthreadQuit to 0 and empties instQueue (retired tags included), for tests in one process.
void resetForTests();

/**
 * Carries one value of any type from a worker thread to the window. Created on the window
 * thread; the window connects with Qt::QueuedConnection so its handlers run there.
 */
class WorkSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    /// An int (finished, progressChanged), a QString (msgChanged) or a DataPair (dataChanged).
    void result(const QVariant &value);
};

} // namespace ble

Q_DECLARE_METATYPE(ble::DataPair)
