#pragma once

#include "bleprog/worker_factory.h"

#include <QString>

#include <memory>

namespace ble::emu {
class EmulatedBled112;
class SimDevice;
} // namespace ble::emu

namespace ble::ui {

/**
 * Workers for trying the program without hardware: the dongle worker talks BGAPI to an
 * emulated BLED112 on a pseudo-terminal with one simulated device behind it, and the
 * system-stack worker reaches a second simulated device through an in-process transport.
 */
class EmulatedWorkerFactory : public WorkerFactory {
public:
    /// Address and name of the device behind the simulated system stack.
    static constexpr const char *SYSTEM_STACK_ADDRESS = "C0:FF:EE:00:00:02";
    static constexpr const char *SYSTEM_STACK_NAME = "VX1PRF OTA (system stack)";

    /// Starts the emulated dongle. @throws std::runtime_error when no pseudo-terminal can be made.
    EmulatedWorkerFactory();
    ~EmulatedWorkerFactory() override;

    NewWorker createDongleWorker(WorkerTag tag) override;
    NewWorker createSystemBleWorker(const QString &jobType, const QString &address, WorkerTag tag) override;
    void releaseBeforeForcedExit() override;

    /// The emulated dongle (its devices, its port).
    emu::EmulatedBled112 &dongle() const { return *m_dongle; }
    /// The device behind the simulated system stack.
    emu::SimDevice &systemStackDevice() const { return *m_systemDevice; }
    /// How long a scan of the simulated system stack lasts (default: the real stack's).
    void setSystemStackScanMs(int ms) { m_systemScanMs = ms; }

private:
    std::unique_ptr<emu::EmulatedBled112> m_dongle;
    std::unique_ptr<emu::SimDevice> m_systemDevice;
    /// Scans get their own copy, so a scan's transport never takes the connected device's answers.
    std::unique_ptr<emu::SimDevice> m_scanDevice;
    int m_systemScanMs;
};

} // namespace ble::ui
