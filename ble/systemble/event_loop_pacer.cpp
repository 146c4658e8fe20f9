#include "ble/systemble/event_loop_pacer.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace ble::systemble {

void EventLoopPacer::sleepMs(int ms)
{
    if (ms <= 0)
        return;
    QElapsedTimer elapsed;
    elapsed.start();
    // A timer may fire a little early; loop until the full time has passed.
    for (qint64 left = ms; left > 0; left = ms - elapsed.elapsed()) {
        QEventLoop loop;
        QTimer::singleShot(int(left), Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

} // namespace ble::systemble
