#pragma once

#include "ble/pacer.h"

namespace ble::systemble {

/**
 * Pauses that keep the calling thread's event loop turning. Qt Bluetooth delivers replies,
 * notifications and link changes as events of the thread that owns its objects, so a run job
 * that waited with a plain thread sleep would never see its answers.
 */
class EventLoopPacer : public Pacer {
public:
    /// Runs the calling thread's events for at least @p ms milliseconds (0 or less: returns at once).
    void sleepMs(int ms) override;
};

} // namespace ble::systemble
