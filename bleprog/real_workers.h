#pragma once

#include "bleprog/worker_factory.h"

namespace ble::ui {

/// The program's workers: the BLED112 dongle found by its USB ids, and the system BLE stack.
class RealWorkerFactory : public WorkerFactory {
public:
    NewWorker createDongleWorker(WorkerTag tag) override;
    NewWorker createSystemBleWorker(const QString &jobType, const QString &address, WorkerTag tag) override;
    void releaseBeforeForcedExit() override;
};

} // namespace ble::ui
