/*
 * Provides the pauses of the BLE side, either by blocking the thread or by moving a counter
 * forward and telling listeners the new time. defaultPacer() picks the installed pacer and falls
 * back to a static real-time one.
 */
#include "ble/pacer.h"

#include <QThread>

#include <atomic>
#include <vector>

namespace ble {

void ThreadPacer::sleepMs(int ms)
{
    if (ms > 0)
        QThread::msleep(static_cast<unsigned long>(ms));
}

void VirtualPacer::sleepMs(int ms)
{
    if (ms <= 0)
        return;
    // Listeners are copied under the lock and called after its release, so one may call nowMs() or
    // removeListener() without deadlocking on the mutex. One removed in between can still get this
    // call.
    std::vector<Listener> listeners;
    qint64 now = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nowMs += ms;
        ++m_sleeps;
        now = m_nowMs;
        for (const auto &entry : m_listeners)
            listeners.push_back(entry.second);
    }
    for (const auto &listener : listeners)
        listener(now);
}

qint64 VirtualPacer::nowMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nowMs;
}

qint64 VirtualPacer::sleepCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sleeps;
}

int VirtualPacer::addListener(Listener listener)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int id = m_nextId++;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void VirtualPacer::removeListener(int id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listeners.erase(id);
}

namespace {
ThreadPacer g_threadPacer;
std::atomic<Pacer *> g_pacer { nullptr };
} // namespace

Pacer &defaultPacer()
{
    Pacer *p = g_pacer.load();
    return p ? *p : g_threadPacer;
}

void setDefaultPacer(Pacer *pacer)
{
    g_pacer.store(pacer);
}

} // namespace ble
