#pragma once

#include "ble/bled112/transport_bled112.h"
#include "ble/bytes.h"
#include "ble/console.h"
#include "ble/pacer.h"
#include "ble/response_slot.h"
#include "ble/run_jobs.h"
#include "ble/shared_state.h"
#include "ble/transport.h"

#include <QRunnable>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ble {

/**
 * The dongle worker: a long-lived runnable that holds the BLED112 dongle and serves scan,
 * connect, disconnect and run jobs from instQueue, one at a time, until qthreadQuit is raised or
 * a job fails. It takes only the items put with its own tag; when it ends, what is still queued
 * for it goes with it. Constructed on the window thread, run once on a pool thread. Results
 * leave through the four WorkSignals holders; `finished` emits 0 after every job and 1 when the
 * worker ends.
 */
class Worker : public QRunnable, public JobTypes {
public:
    using AdapterFactory = std::function<std::unique_ptr<bled112::Bled112Transport>()>;

    /// What a test or the program may change; the defaults are the program's.
    struct Options {
        bled112::Timeouts timeouts;
        RunTimings timings;
        int jobLoopPauseMs = 200;
        int scanMs = 3000;
        /// Random address, interval 6-10 (7.5-12.5 ms), supervision time-out 150 (1.5 s), latency 0.
        ConnectionParams connection;
        /// Port the adapter opens; empty means "find the dongle by its USB ids".
        QString portPath;
        /// Called on the pool thread; default: a Bled112Transport on `portPath` with `timeouts`.
        AdapterFactory makeAdapter;
        /// Every pause and poll step; nullptr means defaultPacer(). Not owned.
        Pacer *pacer = nullptr;
        /// Console lines; default: standard output.
        ConsoleSink console;
        /// The worker takes only the items of instQueue with this tag, and retires it when it ends.
        WorkerTag queueTag = UNTAGGED;
    };

    /// Uses defaultOptions(). Does no I/O and starts nothing.
    Worker();
    explicit Worker(Options options);
    ~Worker() override;

    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    /// The options a Worker() gets; a program on an emulated dongle points `portPath` at it.
    static Options defaultOptions();
    static void setDefaultOptions(const Options &options);

    /// Starts the dongle, serves jobs, stops the dongle; never throws.
    void run() override;

    /**
     * Puts @p value into `response`, replacing what was there.
     * @param handle the notifying characteristic (not used).
     */
    void indication_callback(int handle, const Bytes &value);

    /**
     * Reports the device just heard, as the table knows it; an address not in the table gives
     * nothing.
     * @param packet_type kind of advertising packet (not used).
     */
    void scan_callback(
        const bled112::DeviceTable &devices_discovered, const QString &address, int packet_type);

    WorkSignals *const finished;
    WorkSignals *const dataChanged;
    WorkSignals *const msgChanged;
    WorkSignals *const progressChanged;
    ResponseSlot response;

    /// Address of the device the last connect job connected; a disconnect job leaves it set.
    std::optional<QString> device() const;

private:
    /// The worker's life: start, job loop, error report, ending steps.
    void runUntilEnd();
    void serve(bled112::Bled112Transport &adapter, const QueueItem &item);
    void errorReport(const std::exception &error);
    void console(const QString &line) const;
    Pacer &pacer() const;

    Options m_options;
    mutable std::mutex m_deviceMutex;
    std::optional<QString> m_device;
    QString m_stage; ///< what the worker was doing, for the diagnostic of a failure
};

} // namespace ble
