#include "bleprog/emulated_workers.h"

#include "ble/bled112/worker.h"
#include "ble/systemble/event_loop_pacer.h"
#include "ble/systemble/system_ble_transport.h"
#include "ble/systemble/worker_system_ble.h"
#include "emulator/ble/fake_transport.h"
#include "emulator/ble/sim_device.h"
#include "emulator/bled112/emulated_bled112.h"

namespace ble::ui {

EmulatedWorkerFactory::EmulatedWorkerFactory()
    : m_dongle(emu::startEmulatedDongle())
    , m_systemDevice(std::make_unique<emu::SimDevice>())
    , m_scanDevice(std::make_unique<emu::SimDevice>())
    , m_systemScanMs(systemble::SystemBleTimeouts {}.scanMs)
{
    // One identity for both, so the address a scan reports is also that of the device a connection
    // uses.
    for (emu::SimDevice *device : { m_systemDevice.get(), m_scanDevice.get() }) {
        device->setAddress(QLatin1String(SYSTEM_STACK_ADDRESS));
        device->setName(QLatin1String(SYSTEM_STACK_NAME));
    }
}

// Defined here, where the types behind the unique_ptr members are complete.
EmulatedWorkerFactory::~EmulatedWorkerFactory() = default;

NewWorker EmulatedWorkerFactory::createDongleWorker(WorkerTag tag)
{
    Worker::Options options = Worker::defaultOptions();
    options.portPath = m_dongle->portPath();
    options.queueTag = tag;
    auto worker = std::make_unique<Worker>(options);
    // Read before the return, whose first initializer moves from worker and leaves it null.
    const WorkerCarriers carriers = carriersOf(*worker);
    return { std::move(worker), carriers };
}

void EmulatedWorkerFactory::releaseBeforeForcedExit()
{
    bled112::Bled112Transport::releaseAllPorts(PORT_RELEASE_BOUND_MS);
}

NewWorker EmulatedWorkerFactory::createSystemBleWorker(
    const QString &jobType, const QString &address, WorkerTag tag)
{
    WorkerSystemBle::Options options;
    options.queueTag = tag;
    emu::SimDevice *device
        = jobType == QLatin1String(JobTypes::type_scan) ? m_scanDevice.get() : m_systemDevice.get();
    // Paced as the real stack is: a scan takes the stack's discovery time, an acknowledged write
    // a connection interval, and the device's answers come as events of the worker's thread.
    options.makeTransport = [device, scanMs = m_systemScanMs]() -> std::unique_ptr<Transport> {
        emu::FakeTransport::RealTime realTime;
        // Made on the pool thread, where the worker calls this lambda.
        realTime.pacer = std::make_shared<systemble::EventLoopPacer>();
        // Copied when the worker was created: setSystemStackScanMs affects only workers made
        // later.
        realTime.defaultScanMs = scanMs;
        return std::make_unique<emu::FakeTransport>(*device, realTime);
    };
    auto worker = std::make_unique<WorkerSystemBle>(jobType, address, std::move(options));
    const WorkerCarriers carriers = carriersOf(*worker);
    return { std::move(worker), carriers };
}

} // namespace ble::ui
