#pragma once

#include <QtGlobal>

#include <functional>
#include <map>
#include <mutex>

namespace ble {

/**
 * Every pause and every 1 ms poll step of the BLE side goes through a Pacer, so tests run on
 * virtual time. A worker whose transport needs its event loop to run while the job waits
 * (the system stack) supplies a Pacer that runs that loop for the given time.
 */
class Pacer {
public:
    virtual ~Pacer() = default;
    /// Blocks the calling thread for at least @p ms milliseconds (0 or less returns at once).
    virtual void sleepMs(int ms) = 0;
};

/// Real time: QThread::msleep.
class ThreadPacer : public Pacer {
public:
    void sleepMs(int ms) override;
};

/**
 * Virtual time: a sleep only advances a counter and then calls the listeners with the new
 * time, so a simulated device can deliver answers that are due. Thread-safe; listeners run on
 * the sleeping thread, outside the lock, and must not throw.
 */
class VirtualPacer : public Pacer {
public:
    using Listener = std::function<void(qint64 nowMs)>;

    void sleepMs(int ms) override;
    /// Virtual milliseconds slept so far.
    qint64 nowMs() const;
    /// Number of sleepMs() calls with a positive duration.
    qint64 sleepCount() const;
    /// @return an id for removeListener().
    int addListener(Listener listener);
    void removeListener(int id);

private:
    mutable std::mutex m_mutex;
    qint64 m_nowMs = 0;
    qint64 m_sleeps = 0;
    int m_nextId = 1;
    std::map<int, Listener> m_listeners;
};

/// The process-wide pacer: a ThreadPacer unless a test or program installs another.
Pacer &defaultPacer();
/// Installs @p pacer as the default (nullptr restores real time). Not owned.
void setDefaultPacer(Pacer *pacer);

} // namespace ble
