#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace ble::emu::dongle {

/**
 * The emulated dongle's own thread. Its event loop runs the port's notifiers and every timer of
 * the dongle, all with context(), so a host on any thread can talk to the dongle through the pty.
 */
class DongleThread {
public:
    /// Starts the thread.
    DongleThread();
    /// Stops the thread, if stop() has not.
    ~DongleThread();

    DongleThread(const DongleThread &) = delete;
    DongleThread &operator=(const DongleThread &) = delete;

    /// The object whose thread this is: notifiers and timers made with it run here.
    QObject *context() const { return m_context; }

    /// Runs @p f on the thread and returns once it has run (at once when called on the thread).
    template <typename F> void run(F f)
    {
        if (QThread::currentThread() == &m_thread)
            f();
        else
            QMetaObject::invokeMethod(m_context, f, Qt::BlockingQueuedConnection);
    }

    /// Ends the event loop, waits for it, then deletes context() and what it owns.
    void stop();

private:
    QThread m_thread;
    QObject *m_context = nullptr;
};

} // namespace ble::emu::dongle
