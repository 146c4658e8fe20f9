#pragma once

#include "ble/shared_state.h"
#include "ble/systemble/event_loop_pacer.h"
#include "ble/systemble/worker_system_ble.h"
#include "bleprog/worker_factory.h"
#include "emulator/ble/fake_transport.h"
#include "emulator/ble/sim_device.h"

#include <QPointer>
#include <QRunnable>
#include <QSemaphore>

#include <atomic>
#include <memory>
#include <vector>

namespace ble::ui::test {

/// What a test holds of a scripted worker: its carriers and the gate that ends its run.
struct Script {
    QString kind; ///< "dongle" or "system"
    WorkerTag tag = UNTAGGED; ///< the window's tag for this worker's jobs
    QString jobType;
    QString address;
    QSemaphore started;
    QSemaphore release;
    std::atomic<bool> ended { false };
    QPointer<WorkSignals> finished;
    QPointer<WorkSignals> dataChanged;
    QPointer<WorkSignals> msgChanged;
    QPointer<WorkSignals> progressChanged;
};

/**
 * A worker that holds its pool thread until the test releases it, then emits finished 1 and
 * ends, as both real workers do when they end. Everything else is emitted by the test itself
 * on the carriers.
 */
class ScriptedWorker : public QRunnable {
public:
    explicit ScriptedWorker(std::shared_ptr<Script> script)
        : finished(new WorkSignals)
        , dataChanged(new WorkSignals)
        , msgChanged(new WorkSignals)
        , progressChanged(new WorkSignals)
        , m_script(std::move(script))
    {
        m_script->finished = finished;
        m_script->dataChanged = dataChanged;
        m_script->msgChanged = msgChanged;
        m_script->progressChanged = progressChanged;
    }
    ~ScriptedWorker() override
    {
        finished->deleteLater();
        dataChanged->deleteLater();
        msgChanged->deleteLater();
        progressChanged->deleteLater();
    }
    void run() override
    {
        m_script->started.release();
        m_script->release.acquire();
        // As the real workers do: what was queued for it goes with it.
        instQueue().retire(m_script->tag);
        Q_EMIT finished->result(QVariant(1));
        m_script->ended = true;
    }

    WorkSignals *const finished;
    WorkSignals *const dataChanged;
    WorkSignals *const msgChanged;
    WorkSignals *const progressChanged;

private:
    std::shared_ptr<Script> m_script;
};

/**
 * Scripted workers by default; with useFakeSystemStack the system-stack workers are the real
 * WorkerSystemBle on an in-process transport to a simulated device.
 */
class TestFactory : public WorkerFactory {
public:
    NewWorker createDongleWorker(WorkerTag tag) override
    {
        return make(QStringLiteral("dongle"), QString(), QString(), tag);
    }

    NewWorker createSystemBleWorker(const QString &jobType, const QString &address, WorkerTag tag) override
    {
        if (!useFakeSystemStack)
            return make(QStringLiteral("system"), jobType, address, tag);
        WorkerSystemBle::Options options;
        options.queueTag = tag;
        emu::SimDevice *dev = &device;
        options.makeTransport = [dev]() -> std::unique_ptr<Transport> {
            emu::FakeTransport::RealTime realTime;
            realTime.pacer = std::make_shared<systemble::EventLoopPacer>();
            realTime.defaultScanMs = 100;
            return std::make_unique<emu::FakeTransport>(*dev, realTime);
        };
        options.jobLoopPauseMs = 20;
        options.timings.answerPauseMs = 50;
        options.console = [](const QString &) {};
        auto worker = std::make_unique<WorkerSystemBle>(jobType, address, std::move(options));
        ++fakeSystemWorkers;
        const WorkerCarriers c = carriersOf(*worker);
        return { std::move(worker), c };
    }

    /// Lets every scripted worker end.
    void releaseAll()
    {
        for (auto &s : scripts)
            if (!s->ended)
                s->release.release();
    }

    int count(const QString &kind) const
    {
        int n = 0;
        for (const auto &s : scripts)
            n += s->kind == kind ? 1 : 0;
        return n;
    }

    std::vector<std::shared_ptr<Script>> scripts;
    bool useFakeSystemStack = false;
    int fakeSystemWorkers = 0;
    emu::SimDevice device;

private:
    NewWorker make(const QString &kind, const QString &jobType, const QString &address, WorkerTag tag)
    {
        auto script = std::make_shared<Script>();
        script->kind = kind;
        script->tag = tag;
        script->jobType = jobType;
        script->address = address;
        scripts.push_back(script);
        auto worker = std::make_unique<ScriptedWorker>(script);
        const WorkerCarriers c = carriersOf(*worker);
        return { std::move(worker), c };
    }
};

} // namespace ble::ui::test
