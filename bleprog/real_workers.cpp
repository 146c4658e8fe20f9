#include "bleprog/real_workers.h"

#include "ble/bled112/worker.h"
#include "ble/systemble/worker_system_ble.h"

namespace ble::ui {

NewWorker RealWorkerFactory::createDongleWorker()
{
    auto worker = std::make_unique<Worker>();
    const WorkerCarriers carriers = carriersOf(*worker);
    return { std::move(worker), carriers };
}

NewWorker RealWorkerFactory::createSystemBleWorker(const QString &jobType, const QString &address)
{
    auto worker = std::make_unique<WorkerSystemBle>(jobType, address);
    const WorkerCarriers carriers = carriersOf(*worker);
    return { std::move(worker), carriers };
}

} // namespace ble::ui
