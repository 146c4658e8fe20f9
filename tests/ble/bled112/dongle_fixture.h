/*
 * Runs a real Worker on its own thread against an emulated dongle, with pauses that move simulated
 * time. A test calls makeDongle, then startWorker, then finishAfter or endWorker; the pacers built
 * first are handed by options() to the worker and to the transport it makes. Signals and console
 * output land in a Recorder behind one mutex, and the test thread waits on its condition variable
 * for `finished` values. The stop flag is shared state outside the fixture, so it is reset around
 * each test.
 */
#pragma once

#include "ble/bled112/transport_bled112.h"
#include "ble/bled112/worker.h"
#include "ble/shared_state.h"
#include "emulator/bled112/emulated_bled112.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ble::testing {

/// Qt wants an application object for its event dispatchers; the test's main thread owns it.
inline void ensureApplication()
{
    // QCoreApplication keeps a reference to argc and the argv pointer, so these must outlive it
    // and are static. The application is never deleted; later calls find the instance and do
    // nothing.
    static int argc = 1;
    static char name[] = "bled112_test";
    static char *argv[] = { name, nullptr };
    if (!QCoreApplication::instance())
        new QCoreApplication(argc, argv);
}

/// Short bounds: a lost answer or a silent dongle ends a test in well under a second.
inline bled112::Timeouts shortTimeouts()
{
    bled112::Timeouts t;
    t.responseMs = 1000;
    t.connectMs = 300;
    t.procedureMs = 1000;
    t.disconnectMs = 1000;
    return t;
}

/// Runs @p before on the sleeping thread, then the inner pacer's sleep.
class HookPacer : public Pacer {
public:
    explicit HookPacer(Pacer &inner)
        : m_inner(inner)
    {
    }
    void sleepMs(int ms) override
    {
        // The hook is copied under the lock and called outside it, so a hook may itself call
        // setHook without deadlock. A hook replaced during its call still finishes that call.
        std::function<void(int)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = m_hook;
        }
        if (hook)
            hook(ms);
        // The hook runs before simulated time moves, so a fault it sets already applies to this
        // pause.
        m_inner.sleepMs(ms);
    }
    void setHook(std::function<void(int ms)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }

private:
    Pacer &m_inner;
    std::mutex m_mutex;
    std::function<void(int)> m_hook;
};

/// Everything a worker emitted and printed, gathered across threads.
class Recorder {
public:
    void attach(Worker &w)
    {
        // A direct connection runs the lambda on the emitting thread: the value is recorded before
        // the emit returns, and the test needs no event loop.
        QObject::connect(
            w.finished, &WorkSignals::result, w.finished,
            [this](const QVariant &v) { add(m_finished, v.toInt()); }, Qt::DirectConnection);
        QObject::connect(
            w.dataChanged, &WorkSignals::result, w.dataChanged,
            [this](const QVariant &v) { add(m_data, v.value<DataPair>()); }, Qt::DirectConnection);
        QObject::connect(
            w.msgChanged, &WorkSignals::result, w.msgChanged,
            [this](const QVariant &v) { add(m_messages, v.toString()); }, Qt::DirectConnection);
        QObject::connect(
            w.progressChanged, &WorkSignals::result, w.progressChanged,
            [this](const QVariant &v) { add(m_progress, v.toInt()); }, Qt::DirectConnection);
    }
    std::function<void(const QString &)> sink()
    {
        return [this](const QString &line) { add(m_console, line); };
    }

    /// Waits (bounded) until `finished` has emitted @p count values.
    bool waitFinished(int count, int ms = 30000)
    {
        // The count is a total since the start, not since this call: values that came earlier
        // satisfy the predicate at once.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(
            lock, std::chrono::milliseconds(ms), [&] { return m_finished.size() >= count; });
    }

    QList<int> finished() const { return get(m_finished); }
    QList<DataPair> data() const { return get(m_data); }
    QStringList messages() const { return get(m_messages); }
    QList<int> progress() const { return get(m_progress); }
    QStringList lines() const { return get(m_console); }

private:
    template <typename L, typename V> void add(L &list, const V &v)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        list.append(v);
        m_cond.notify_all();
    }
    // Returns a copy taken under the lock, so a test can iterate over it while the worker keeps
    // appending.
    template <typename L> L get(const L &list) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return list;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    QList<int> m_finished;
    QList<DataPair> m_data;
    QStringList m_messages;
    QList<int> m_progress;
    QStringList m_console;
};

/**
 * A worker on an emulated dongle over a real pty, on virtual time: every pause advances the
 * simulated devices and waits until the host has taken in their answers.
 */
class DongleWorkerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ensureApplication();
        resetForTests();
    }

    void TearDown() override
    {
        // An assertion that returned early can leave the worker running, and destroying a joinable
        // std::thread terminates the process. The flag is reset only after the join, or the worker
        // could miss the request.
        requestQuit();
        if (m_thread.joinable())
            m_thread.join();
        resetForTests();
    }

    void makeDongle(emu::DongleOptions options = {})
    {
        m_dongle = std::make_unique<emu::EmulatedBled112>(std::move(options));
        // The pacer compares against the transport's byte count, which is 0 until makeAdapter has
        // stored a pointer. The pointer is looked up at every call because the transport is made
        // later than the pacer.
        m_linked = std::make_unique<emu::LinkedPacer>(*m_dongle, [this]() -> std::uint64_t {
            bled112::Bled112Transport *t = m_adapter.load();
            return t ? t->bytesReceived() : 0;
        });
        m_pacer = std::make_unique<HookPacer>(*m_linked);
    }

    Worker::Options options()
    {
        // Without makeDongle the pacer is null and the path names no port, which lets a test run
        // the worker with no dongle at all.
        Worker::Options o;
        o.timeouts = shortTimeouts();
        o.scanMs = 150;
        o.pacer = m_pacer.get();
        o.console = m_rec.sink();
        o.portPath = m_dongle ? m_dongle->portPath() : QStringLiteral("/nonexistent/bled112");
        // Path and time-outs are captured by value here: changing them in the returned options
        // does not alter the transport that this function makes.
        o.makeAdapter = [this, path = o.portPath, timeouts = o.timeouts]() {
            auto t = std::make_unique<bled112::Bled112Transport>(path, timeouts, m_pacer.get());
            m_adapter = t.get();
            return t;
        };
        return o;
    }

    void startWorker(Worker::Options o)
    {
        // The unique_ptr owns the worker, hence no auto-delete. The recorder is attached before
        // the thread starts so that no early signal is missed.
        m_worker = std::make_unique<Worker>(std::move(o));
        m_worker->setAutoDelete(false);
        m_rec.attach(*m_worker);
        m_thread = std::thread([this] { m_worker->run(); });
    }

    void startWorker() { startWorker(options()); }

    /// Raises the stop flag once @p jobs jobs are done and waits for the worker to end.
    void finishAfter(int jobs)
    {
        // Ending adds one more `finished` value: with two jobs, the third value marks the end. A
        // failed assertion leaves only this helper, and TearDown then stops the thread.
        ASSERT_TRUE(m_rec.waitFinished(jobs)) << "jobs not served";
        requestQuit();
        ASSERT_TRUE(m_rec.waitFinished(jobs + 1)) << "worker did not end";
        m_thread.join();
    }

    // For a worker that ends by itself, with a single `finished` value and no stop request.
    void endWorker()
    {
        ASSERT_TRUE(m_rec.waitFinished(1)) << "worker did not end";
        m_thread.join();
    }

    // Members are destroyed in reverse order, so the worker goes before the pacers, and each pacer
    // before what it refers to.
    std::unique_ptr<emu::EmulatedBled112> m_dongle;
    std::unique_ptr<emu::LinkedPacer> m_linked;
    std::unique_ptr<HookPacer> m_pacer;
    std::atomic<bled112::Bled112Transport *> m_adapter { nullptr };
    std::unique_ptr<Worker> m_worker;
    std::thread m_thread;
    Recorder m_rec;
};

} // namespace ble::testing
