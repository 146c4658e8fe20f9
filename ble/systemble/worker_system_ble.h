#pragma once

#include "ble/bytes.h"
#include "ble/console.h"
#include "ble/pacer.h"
#include "ble/response_slot.h"
#include "ble/run_jobs.h"
#include "ble/shared_state.h"
#include "ble/systemble/system_ble_transport.h"
#include "ble/transport.h"

#include <QRunnable>
#include <QString>

#include <functional>
#include <memory>

namespace ble {

/**
 * The worker of the system-stack transport, one per job: a scan, or one whole connection that
 * serves disconnect and run jobs from instQueue. Constructed on the window thread, run once on
 * a pool thread, where it makes its own event loop and every Qt Bluetooth object it uses.
 * Results leave through the four WorkSignals holders; `finished` emits 1 on every way out. A
 * connection takes only the items put with its own tag; when the worker ends, what is still
 * queued for it goes with it.
 */
class WorkerSystemBle : public QRunnable, public JobTypes {
public:
    using TransportFactory = std::function<std::unique_ptr<Transport>()>;

    /// What a test or the program may change; the defaults are the program's.
    struct Options {
        systemble::SystemBleTimeouts timeouts;
        RunTimings timings;
        int jobLoopPauseMs = 200;
        /// Called on the pool thread; default: a SystemBleTransport with `timeouts`.
        TransportFactory makeTransport;
        /// Console lines; empty: standard output.
        ConsoleSink console;
        /// The worker takes only the items of instQueue with this tag, and retires it when it ends.
        WorkerTag queueTag = UNTAGGED;
    };

    /**
     * Does no I/O and starts nothing.
     * @param job_type type_scan or type_connect; anything else fails when run.
     * @param address device address for a connect worker, as the device table shows it.
     */
    explicit WorkerSystemBle(const QString &job_type, const QString &address = QString());
    WorkerSystemBle(const QString &job_type, const QString &address, Options options);
    ~WorkerSystemBle() override;

    WorkerSystemBle(const WorkerSystemBle &) = delete;
    WorkerSystemBle &operator=(const WorkerSystemBle &) = delete;

    /// Runs the scan or the connection on this thread's own event loop; never throws.
    void run() override;

    /**
     * Discovers devices and emits one scan report per device, in the stack's order, after
     * the discovery.
     * @throws Error when the discovery fails.
     */
    void scan();

    /**
     * Connects to @p address and serves disconnect and run jobs until a disconnect job, the
     * stop flag or a failure; the link is closed on every way out.
     * @throws Error when connecting, an item of instQueue or a run job fails.
     */
    void test_connect(const QString &address);

    /**
     * Puts @p value into `response`, replacing what was there.
     * @param sender the characteristic that notified (not used).
     */
    void notification_handler(const QString &sender, const Bytes &value);

    WorkSignals *const finished;
    WorkSignals *const dataChanged;
    WorkSignals *const msgChanged;
    WorkSignals *const progressChanged;
    ResponseSlot response;
    const QString job_type;
    const QString address;

private:
    void runToEnd();
    void runOnOwnLoop();
    void console(const QString &line) const;
    void emitData(const DataPair &pair);
    std::unique_ptr<Transport> makeTransport() const;

    Options m_options;
    std::unique_ptr<Pacer> m_pacer;
    QString m_stage; ///< what the worker was doing, for the diagnostic of a failure
};

} // namespace ble
