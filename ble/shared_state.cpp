#include "ble/shared_state.h"

#include <algorithm>
#include <chrono>

namespace ble {

QStringList vx::operations()
{
    return { QString::fromLatin1(READ_ID_CODE), QString::fromLatin1(READ_USER_CODE),
        QString::fromLatin1(READ_STATUS_REGISTER), QString::fromLatin1(REPROGRAM),
        QString::fromLatin1(SRAM_PROGRAM), QString::fromLatin1(SRAM_ERASE),
        QString::fromLatin1(EMBEDED_FLASH_ERASE_PROGRAM), QString::fromLatin1(EMBEDED_FLASH_ERASE_ONLY) };
}

QVariantList makeScanJob()
{
    return { QString::fromLatin1(JobTypes::type_scan), QVariant() };
}

QVariantList makeConnectJob(const QString &address)
{
    return { QString::fromLatin1(JobTypes::type_connect), address };
}

QVariantList makeDisconnectJob()
{
    return { QString::fromLatin1(JobTypes::type_disconnect), 0, 0, 0 };
}

QVariantList makeRunJob(const QString &address, const QString &operation, const QString &filePath)
{
    return { QString::fromLatin1(JobTypes::type_run), address, operation, filePath };
}

DataPair DataPair::scanReport(const QString &name, const QString &address, int rssi)
{
    return { QString::fromLatin1(JobTypes::type_scan), { name, address, QString::number(rssi) } };
}

DataPair DataPair::connected(const QString &address)
{
    // The leading 0 sets this apart from disconnected() and error(), which put 1 there.
    return { QString::fromLatin1(JobTypes::type_connect), { 0, address } };
}

DataPair DataPair::disconnected()
{
    return { QString::fromLatin1(JobTypes::type_disconnect), { 1, QStringLiteral("Device disconnected") } };
}

DataPair DataPair::error(const QString &message)
{
    return { QStringLiteral("any"), { 1, QStringLiteral("Error: %1").arg(message) } };
}

QVariant DataPair::toVariant() const
{
    return QVariant::fromValue(*this);
}

bool EventLoopObject::tryEnter()
{
    bool expected = false;
    // Test and set are one atomic step, so of two workers entering at once only one gets true. A
    // caller that got false must not call leave(), as that would free the loop under the worker
    // running it.
    return m_running.compare_exchange_strong(expected, true);
}

void EventLoopObject::leave()
{
    m_running.store(false);
}

WorkerTag InstQueue::newTag()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Incremented first, so the first tag is 1 and UNTAGGED (0) is not handed out.
    return ++m_lastTag;
}

bool InstQueue::put(QueueItem item)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Check and push share one lock, so retire() cannot slip in between and leave an item
        // queued for an ended worker.
        if (m_retired.count(item.tag()) != 0)
            return false;
        m_items.push_back(std::move(item));
    }
    m_cond.notify_all();
    return true;
}

bool InstQueue::isEmpty() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.empty();
}

std::size_t InstQueue::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_items.size();
}

std::size_t InstQueue::size(WorkerTag tag) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::size_t(std::count_if(
        m_items.begin(), m_items.end(), [tag](const QueueItem &item) { return item.tag() == tag; }));
}

std::optional<QueueItem> InstQueue::tryTake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_items.empty())
        return std::nullopt;
    QueueItem item = std::move(m_items.front());
    m_items.pop_front();
    return item;
}

std::optional<QueueItem> InstQueue::tryTake(WorkerTag tag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find_if(
        m_items.begin(), m_items.end(), [tag](const QueueItem &item) { return item.tag() == tag; });
    if (it == m_items.end())
        return std::nullopt;
    QueueItem item = std::move(*it);
    m_items.erase(it);
    // A stop was for the item served until now.
    m_stopping.erase(tag);
    return item;
}

std::optional<QueueItem> InstQueue::takeUnlessQuit(int checkMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Items are looked at before the stop flag, so what is still queued is handed out even
        // after the flag is raised.
        if (!m_items.empty()) {
            QueueItem item = std::move(m_items.front());
            m_items.pop_front();
            return item;
        }
        if (qthreadQuit().load() != 0)
            return std::nullopt;
        ++m_waiting;
        // A notification, a timeout and a spurious wake-up all just repeat the checks above. The
        // minimum of 1 ms keeps a zero or negative checkMs from spinning.
        m_cond.wait_for(lock, std::chrono::milliseconds(checkMs > 0 ? checkMs : 1));
        --m_waiting;
    }
}

int InstQueue::waitingTakers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting;
}

void InstQueue::wakeAll()
{
    {
        // The empty locked block matters: a taker holds the mutex from reading the flag until it
        // waits, so locking here delays the notification until that taker can receive it.
        std::lock_guard<std::mutex> lock(m_mutex);
    }
    m_cond.notify_all();
}

void InstQueue::requestStop(WorkerTag tag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping.insert(tag);
}

bool InstQueue::stopRequested(WorkerTag tag) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping.count(tag) != 0;
}

void InstQueue::dropJobs(WorkerTag tag, const QString &jobType)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.erase(std::remove_if(m_items.begin(), m_items.end(),
                      [&](const QueueItem &item) {
                          return item.tag() == tag && !item.isEventLoop() && !item.job().isEmpty()
                              && item.job().first().toString() == jobType;
                      }),
        m_items.end());
}

void InstQueue::setRunning(WorkerTag tag, bool running)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (running)
        m_running.insert(tag);
    else
        m_running.erase(tag);
}

bool InstQueue::isRunning(WorkerTag tag) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running.count(tag) != 0;
}

void InstQueue::retire(WorkerTag tag)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping.erase(tag);
    m_running.erase(tag);
    m_items.erase(std::remove_if(m_items.begin(), m_items.end(),
                      [tag](const QueueItem &item) { return item.tag() == tag; }),
        m_items.end());
    if (tag != UNTAGGED)
        m_retired.insert(tag);
}

bool InstQueue::isOpen(WorkerTag tag) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_retired.count(tag) == 0;
}

void InstQueue::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.clear();
    m_retired.clear();
    m_stopping.clear();
    m_running.clear();
}

RunningJob::RunningJob(WorkerTag tag)
    : m_tag(tag)
{
    instQueue().setRunning(m_tag, true);
}

RunningJob::~RunningJob()
{
    instQueue().setRunning(m_tag, false);
}

std::atomic<int> &qthreadQuit()
{
    static std::atomic<int> flag { 0 };
    return flag;
}

InstQueue &instQueue()
{
    static InstQueue queue;
    return queue;
}

void requestQuit()
{
    // The flag is raised before the wake-up; in the other order a woken taker could still read 0
    // and go back to waiting.
    qthreadQuit().store(1);
    instQueue().wakeAll();
}

void createSharedState()
{
    // Order as at start-up: stop flag, queue, then the settings store.
    qthreadQuit();
    instQueue();
    setting();
}

QSettings &setting()
{
    static QSettings store(QString::fromLatin1(SETTINGS_ORGANISATION), QString());
    return store;
}

void resetForTests()
{
    qthreadQuit().store(0);
    instQueue().clear();
}

} // namespace ble
