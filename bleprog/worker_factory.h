#pragma once

#include "ble/shared_state.h"

#include <QRunnable>
#include <QString>

#include <memory>

namespace ble::ui {

/// How long the forced exit waits for each serial port to be closed.
constexpr int PORT_RELEASE_BOUND_MS = 1000;

/// The four result carriers of one worker; the worker owns them.
struct WorkerCarriers {
    WorkSignals *finished = nullptr;
    WorkSignals *dataChanged = nullptr;
    WorkSignals *msgChanged = nullptr;
    WorkSignals *progressChanged = nullptr;
};

/// @return the carriers of any worker class that has the four public carrier members.
template <class W> WorkerCarriers carriersOf(W &worker)
{
    return { worker.finished, worker.dataChanged, worker.msgChanged, worker.progressChanged };
}

/// A worker made but not started: the runnable and its carriers.
struct NewWorker {
    std::unique_ptr<QRunnable> runnable;
    WorkerCarriers carriers;
};

/**
 * Makes the workers the window starts, so the program picks the real transports and tests or
 * the emulated program pick others. Called on the window thread; a made worker does no I/O
 * until it runs. Each worker takes from instQueue only the items put with the tag it is given.
 */
class WorkerFactory {
public:
    virtual ~WorkerFactory() = default;
    /// A long-lived dongle worker that serves the jobs put for @p tag until the stop flag.
    virtual NewWorker createDongleWorker(WorkerTag tag) = 0;
    /**
     * A system-stack worker for one job.
     * @param jobType type_scan or type_connect.
     * @param address the device to connect to; empty for a scan.
     * @param tag the jobs put with it are this worker's.
     */
    virtual NewWorker createSystemBleWorker(const QString &jobType, const QString &address, WorkerTag tag)
        = 0;
    /**
     * The process ends without waiting for a worker still inside a job: frees what the workers
     * hold that would outlive the process (the dongle's serial port and its lock file). Called
     * on the window thread, once, just before that exit.
     */
    virtual void releaseBeforeForcedExit() { }
};

} // namespace ble::ui
