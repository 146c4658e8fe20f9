// The emulated program, driven from inside: scan, connect, start a job, then close the window
// while the job runs. The close asks first: Cancel keeps the job, Close stops it, and the process
// must then end on its own with the dongle's serial port released.
//   close_probe <file.fs>          SRAM Program; Cancel once, then Close
//   close_probe <file.fs> --stuck  a job step longer than the exit's wait; Close at once
//   close_probe --fail-start       the start-up fails
#include "gui_driver.h"

#include "ble/bled112/worker.h"
#include "bleprog/config_widget.h"
#include "bleprog/emulated_workers.h"
#include "bleprog/main_window.h"
#include "bleprog/scan_widget.h"
#include "bleprog/startup.h"
#include "emulator/bled112/emulated_bled112.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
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

/// The lock file the serial port's user leaves in the lock folder while it holds the port.
QString lockFileOf(const QString &port)
{
    QString name = port;
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("/var/lock/LCK..") + name;
}

/// Steps through the pages on a timer, as a user would.
class CloseDriver : public QObject {
public:
    CloseDriver(QString file, bool stuck, QString port)
        : QObject(qApp)
        , m_file(std::move(file))
        , m_stuck(stuck)
        , m_lock(lockFileOf(port))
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
            std::_Exit(3);
        }
        MainWindow *w = window();
        if (m_stage == 4 || m_stage == 6) {
            answerDialog(w);
            return;
        }
        if (!w || !w->isVisible())
            return;
        switch (m_stage) {
        case 0:
            w->scanWgt->adapterType->setCurrentIndex(0);
            w->scanWgt->scanBtn->click();
            m_stage = 1;
            break;
        case 1: {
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
            w->configWgt->operationCombobox->setCurrentText(
                m_stuck ? QStringLiteral("Read ID Code") : QStringLiteral("SRAM Program"));
            w->configWgt->fileLineEdit->setText(m_file);
            w->configWgt->runBtn->click();
            m_stage = 3;
            break;
        case 3:
            if (m_stuck
                    ? !test::outputHas(*w, QStringLiteral("Process: Read ID Code."))
                    : (w->procBar->maximum() != 100 || w->procBar->value() < 1 || w->procBar->value() >= 90))
                return;
            if (QFileInfo::exists(m_lock))
                std::printf("probe: lock file %s\n", qPrintable(m_lock));
            say("closing during the job");
            m_progress = w->procBar->value();
            m_stage = 4;
            close(w);
            break;
        case 5:
            // Cancelled: the window and the job go on.
            if (w->procBar->value() <= m_progress)
                return;
            say("the job goes on");
            m_stage = 6;
            close(w);
            break;
        default:
            break;
        }
    }

    /// Closes the window as its close button does; the question opens inside.
    void close(MainWindow *w)
    {
        QTimer::singleShot(0, w, [w] { w->close(); });
    }

    void answerDialog(MainWindow *w)
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        std::printf("probe: asked: %s\n", qPrintable(box->text()));
        const bool cancel = m_stage == 4 && !m_stuck;
        say(cancel ? "cancel" : "close");
        m_stage = cancel ? 5 : 7;
        box->button(cancel ? QMessageBox::Cancel : QMessageBox::Close)->click();
        if (cancel && !w->isVisible())
            say("the window went away on Cancel");
    }

    QString m_file;
    bool m_stuck;
    QString m_lock;
    QTimer m_timer;
    int m_stage = 0;
    int m_ticks = 0;
    int m_progress = 0;
};

} // namespace

int main(int argc, char **argv)
{
    const QString file = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const bool stuck = argc > 2 && QString::fromLocal8Bit(argv[2]) == QLatin1String("--stuck");
    if (stuck) {
        // One step of the job outlasts the program's wait at exit.
        ble::Worker::Options options = ble::Worker::defaultOptions();
        options.timings.answerPauseMs = 60000;
        ble::Worker::setDefaultOptions(options);
    }
    const int status = runProgram(argc, argv, [file, stuck] {
        std::printf("probe: folder %s\n", qPrintable(QDir::currentPath()));
        if (file == QLatin1String("--fail-start"))
            throw std::runtime_error("start-up failure for the probe");
        auto factory = std::make_unique<EmulatedWorkerFactory>();
        const QString port = factory->dongle().portPath();
        std::printf("probe: port %s\n", qPrintable(port));
        std::printf("probe: lock %s\n", qPrintable(lockFileOf(port)));
        std::fflush(stdout);
        new CloseDriver(file, stuck, port);
        return factory;
    });
    say("ended");
    return status;
}
