// The emulated program, driven from inside: scan, connect, start programming a large file,
// then close the window while the job runs. The process must then end on its own.
#include "gui_driver.h"

#include "bleprog/config_widget.h"
#include "bleprog/emulated_workers.h"
#include "bleprog/main_window.h"
#include "bleprog/scan_widget.h"
#include "bleprog/startup.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

using namespace ble::ui;

void say(const char *text)
{
    // Standard output to a pipe is fully buffered, and std::_Exit does not flush it, so the line
    // is flushed at once for the reader at the other end.
    std::printf("probe: %s\n", text);
    std::fflush(stdout);
}

/// Steps through the pages on a timer, as a user would.
class CloseDriver : public QObject {
public:
    // Needs a live QApplication: qApp becomes the parent, which deletes the driver with it, and
    // the timer needs its event loop.
    explicit CloseDriver(QString file)
        : QObject(qApp)
        , m_file(std::move(file))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] { step(); });
        m_timer.start(20);
    }

private:
    MainWindow *window() const
    {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *mw = qobject_cast<MainWindow *>(w))
                return mw;
        return nullptr;
    }

    void step()
    {
        // Far beyond any normal run; a stuck run ends the probe with its own status.
        if (++m_ticks > 90 * 50) {
            std::printf("probe: gave up at stage %d\n", m_stage);
            std::fflush(stdout);
            // Ends at once without running destructors or exit handlers, so a worker thread that
            // is stuck cannot hold the process here.
            std::_Exit(3);
        }
        MainWindow *w = window();
        if (!w || !w->isVisible())
            return;
        switch (m_stage) {
        case 0:
            w->scanWgt->adapterType->setCurrentIndex(0);
            w->scanWgt->scanBtn->click();
            m_stage = 1;
            break;
        case 1: {
            // Waits for both signs of a finished scan: the device is listed and Scan is enabled
            // again. Returning leaves m_stage as it is, so the next tick checks again.
            const int row = test::rowOf(*w, QLatin1String(test::DONGLE_DEVICE_ADDRESS));
            if (row < 0 || !w->scanWgt->scanBtn->isEnabled())
                return;
            w->onDeviceTableClicked(w->scanWgt->devicesTable->item(row, 0));
            m_stage = 2;
            break;
        }
        case 2:
            if (!w->configWgt->isVisible())
                return;
            w->configWgt->operationCombobox->setCurrentText(QStringLiteral("SRAM Program"));
            w->configWgt->fileLineEdit->setText(m_file);
            w->configWgt->runBtn->click();
            m_stage = 3;
            break;
        case 3:
            // Only a percentage from 1 to 99 passes: 0 may mean the job has not begun to move, and
            // 100 that nothing is left to interrupt.
            if (w->procBar->maximum() != 100 || w->procBar->value() < 1 || w->procBar->value() >= 100)
                return;
            say("closing during the job");
            m_stage = 4;
            // From here the tick limit no longer counts either, so a hang after the close is left
            // for the starting process to notice.
            m_timer.stop();
            w->close();
            break;
        default:
            break;
        }
    }

    QString m_file;
    QTimer m_timer;
    int m_stage = 0;
    // Counted on every tick, also while waiting: 90 * 50 = 4500 ticks of 20 ms are about 90
    // seconds.
    int m_ticks = 0;
};

} // namespace

int main(int argc, char **argv)
{
    const QString file = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const int status = runProgram(argc, argv, [file] {
        std::printf("probe: folder %s\n", qPrintable(QDir::currentPath()));
        if (file == QLatin1String("--fail-start"))
            throw std::runtime_error("start-up failure for the probe");
        auto factory = std::make_unique<EmulatedWorkerFactory>();
        new CloseDriver(file);
        return factory;
    });
    say("ended");
    return status;
}
