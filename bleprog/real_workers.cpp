#include "bleprog/real_workers.h"

#include "ble/bled112/worker.h"
#include "ble/systemble/worker_system_ble.h"

namespace ble::ui {

NewWorker RealWorkerFactory::createDongleWorker(WorkerTag tag)
{
    Worker::Options options = Worker::defaultOptions();
    options.queueTag = tag;
    auto worker = std::make_unique<Worker>(options);
    // The carriers must be read before the move below, which leaves this pointer empty.
    const WorkerCarriers carriers = carriersOf(*worker);
    return { std::move(worker), carriers };
}

void RealWorkerFactory::releaseBeforeForcedExit()
{
    bled112::Bled112Transport::releaseAllPorts(PORT_RELEASE_BOUND_MS);
}

NewWorker RealWorkerFactory::createSystemBleWorker(
    const QString &jobType, const QString &address, WorkerTag tag)
{
    WorkerSystemBle::Options options;
    options.queueTag = tag;
    auto worker = std::make_unique<WorkerSystemBle>(jobType, address, options);
    const WorkerCarriers carriers = carriersOf(*worker);
    return { std::move(worker), carriers };
}

} // namespace ble::ui
