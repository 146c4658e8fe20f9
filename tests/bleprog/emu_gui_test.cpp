// The emulated program on a real X display: the window scans, connects and runs every operation
// through the emulated dongle and through the simulated system stack, with screenshots of each page.
#include "gui_driver.h"

#include "ble/ota_image.h"
#include "ble/shared_state.h"
#include "bleprog/config_widget.h"
#include "bleprog/emulated_workers.h"
#include "bleprog/main_window.h"
#include "bleprog/scan_widget.h"
#include "emulator/ble/sim_device.h"
#include "emulator/bled112/emulated_bled112.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace ble;
using namespace ble::ui;
using namespace ble::ui::test;

// Drives the window in this process for the scan-to-job test, and starts the close probe as a
// child process for the tests that check how the program ends. The factory lives for the whole run
// while each data row gets a fresh window, so what a simulated device has stored or counted
// carries over from one row to the next.
class EmuGuiTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void scanConnectRunEveryOperation_data();
    void scanConnectRunEveryOperation();
    void closeDuringJobAsksThenEndsTheProcess_data();
    void closeDuringJobAsksThenEndsTheProcess();
    void startUpFailureEndsWithStatusOne();

private:
    void shoot(const QString &name);

    // Holds the redirected settings and the generated image files; the folder is deleted with the
    // test object.
    QTemporaryDir m_dir;
    // Declared before the window, which is built on a reference to it, so that the window is
    // destroyed first.
    std::unique_ptr<EmulatedWorkerFactory> m_factory;
    std::unique_ptr<MainWindow> m_window;
    QStringList m_shots;
};

// A failed check here makes Qt Test skip all the test functions, so none runs with the user's own
// settings folder.
void EmuGuiTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Affects only QSettings objects created later in this process, hence before the first window.
    // A child process does not inherit it.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
    createSharedState();
    QVERIFY(QDir().mkpath(QStringLiteral(BLEPROG_SCREENSHOT_DIR)));
    m_factory = std::make_unique<EmulatedWorkerFactory>();
}

void EmuGuiTest::init()
{
    resetForTests();
    m_window = std::make_unique<MainWindow>(*m_factory);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

// The order matters: ask the workers to quit, wait until the pool is idle, run the pending
// deletions, and only then destroy the window. Qt Test calls this after a failed row too, so a job
// may still be running here.
void EmuGuiTest::cleanup()
{
    requestQuit();
    QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
    // Objects released with deleteLater() wait for an event loop; sending the deferred deletes by
    // hand removes them while the window still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_window.reset();
    resetForTests();
}

void EmuGuiTest::cleanupTestCase()
{
    m_factory.reset();
    qInfo("screenshots: %s", qPrintable(m_shots.join(QLatin1Char(' '))));
}

// Handles pending events first so that the picture shows the current state. A failed save ends
// only this helper: the row is marked as failed, but the caller goes on.
void EmuGuiTest::shoot(const QString &name)
{
    QCoreApplication::processEvents();
    const QString path = QDir(QStringLiteral(BLEPROG_SCREENSHOT_DIR)).filePath(name + QStringLiteral(".png"));
    QVERIFY2(m_window->grab().save(path), qPrintable(path));
    m_shots << path;
}

// The adapter number is used twice: as the index in the adapter list of the scan page, and to pick
// the simulated device whose state is checked afterwards.
void EmuGuiTest::scanConnectRunEveryOperation_data()
{
    QTest::addColumn<int>("adapter");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("shotName");
    QTest::newRow("emulated dongle") << 0 << QString::fromLatin1(DONGLE_DEVICE_ADDRESS) << "dongle";
    QTest::newRow("simulated system stack")
        << 1 << QString::fromLatin1(EmulatedWorkerFactory::SYSTEM_STACK_ADDRESS) << "system-stack";
}

void EmuGuiTest::scanConnectRunEveryOperation()
{
    QFETCH(int, adapter);
    QFETCH(QString, address);
    QFETCH(QString, shotName);
    MainWindow &w = *m_window;
    QCOMPARE(w.width(), 700);

    w.scanWgt->adapterType->setCurrentIndex(adapter);
    QTest::mouseClick(w.scanWgt->scanBtn, Qt::LeftButton);
    // The row can appear while the scan is still going on, so the end of the scan is awaited
    // separately, by Scan becoming enabled again.
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(w, address) >= 0, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(w.scanWgt->scanBtn->isEnabled(), 30000);
    // A device reported several times during one scan must still take a single row.
    QCOMPARE(w.scanWgt->devicesTable->rowCount(), 1);
    shoot(QStringLiteral("scan-page-%1").arg(shotName));

    QTableWidget *table = w.scanWgt->devicesTable;
    // An item view gets its mouse events through its viewport, and visualItemRect() is in viewport
    // coordinates, so the click below goes there and not to the table itself.
    const QRect cell = table->visualItemRect(table->item(rowOf(w, address), 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QTRY_VERIFY_WITH_TIMEOUT(w.configWgt->isVisible(), 30000);
    QCOMPARE(w.configWgt->macLabel->text(), address);
    shoot(QStringLiteral("job-page-%1-connected").arg(shotName));

    const QString fs = m_dir.filePath(QStringLiteral("image-%1.fs").arg(adapter));
    QVERIFY(writeImage(fs, 16 * 1024));
    w.configWgt->fileLineEdit->setText(fs);
    QList<int> values;
    connect(w.procBar, &QProgressBar::valueChanged, this, [&values](int v) { values << v; });

    // Every operation of the job page, in the page's order, to its success texts.
    const QString setup = QStringLiteral("Process: Setup JTAG pins.");
    const QString reading = QStringLiteral("Process: Reading bitstream.");
    const QString erasing = QStringLiteral("Process: Erasing ...");
    const QString erased = QStringLiteral("Process: Erased Successfully...");
    const QList<QPair<QString, QStringList>> operations = {
        { "Read ID Code", { "read back: 0x0100481b" } },
        { "Read User Code", { "read back: 0x00000000" } },
        { "Read Status Register", { "read back: 0x00010000" } },
        { "Reprogram", { "read back: 0x3c01" } },
        { "SRAM Program", { setup, reading, "Process: Programmed Successfully" } },
        { "SRAM Erase", { "read back: 0x2301" } },
        { "embFlash Erase,Program",
            { setup, reading, erasing, erased, "Process: Programming ...", "Process: Finished..." } },
        { "embFlash Erase Only", { setup, erasing, erased } },
    };
    // Together with the text check in the loop, this ties the table to the page: an operation
    // added, removed or moved there fails the test until the table follows.
    QCOMPARE(operations.size(), w.configWgt->operationCombobox->count());
    emu::SimDevice &device = adapter == 0 ? *m_factory->dongle().device(0) : m_factory->systemStackDevice();
    for (int i = 0; i < operations.size(); ++i) {
        const QString operation = operations.at(i).first;
        QCOMPARE(w.configWgt->operationCombobox->itemText(i), operation);
        // The page first echoes the operation's name, then come its own messages. Read ID Code
        // thus expects two paragraphs: "Process: Read ID Code." and "read back: 0x0100481b".
        const QStringList expected
            = QStringList { QStringLiteral("Process: %1.").arg(operation) } + operations.at(i).second;
        // The pane keeps the paragraphs of earlier operations. With 5 there before the click,
        // mid(5) gives just those of this run.
        const int before = outputParagraphs(w).size();
        w.configWgt->operationCombobox->setCurrentIndex(i);
        values.clear();
        QTest::mouseClick(w.configWgt->runBtn, Qt::LeftButton);
        // Compared without waiting, so the click itself must have set the text by the time it
        // returns.
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Running..."));
        // An error ends the wait as well, so a failed job shows up at once in the comparison below
        // instead of after three minutes.
        QTRY_VERIFY_WITH_TIMEOUT(outputParagraphs(w).mid(before).contains(expected.last())
                || w.statusBar()->currentMessage().startsWith(QLatin1String("Error")),
            180000);
        QCOMPARE(outputParagraphs(w).mid(before), expected);
        if (operation == QLatin1String("SRAM Program")) {
            // Counts only values strictly between the ends: 0, 30, 60, 100 gives 2, which is too
            // few. A bar that jumps from empty to full fails.
            const int moving
                = int(std::count_if(values.begin(), values.end(), [](int v) { return v > 0 && v < 100; }));
            QVERIFY2(moving >= 3, qPrintable(QStringLiteral("progress values seen: %1").arg(moving)));
            QVERIFY(device.sramConfigured());
            shoot(QStringLiteral("job-page-%1-programmed").arg(shotName));
        }
        // Must be checked inside the loop, because the last operation erases the flash again.
        if (operation == QLatin1String("embFlash Erase,Program"))
            QVERIFY(device.flashImage() == getBitstream(fs));
    }
    // Two operations in the table erase the flash: "embFlash Erase,Program" and "embFlash Erase
    // Only". The count covers the device's whole life, so another erasing test on the same factory
    // would change it.
    QCOMPARE(device.eraseCount(), 2);
    QCOMPARE(device.crcErrors(), 0);
    QVERIFY(device.flashImage().empty());

    QTest::mouseClick(w.configWgt->backBtn, Qt::LeftButton);
    QVERIFY(w.scanWgt->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(w.statusBar()->currentMessage(), QStringLiteral("Device disconnected"), 30000);
}

void EmuGuiTest::closeDuringJobAsksThenEndsTheProcess_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("forced");
    // Cancel keeps the job; Close then stops it at its next step and the program ends as usual.
    QTest::newRow("Cancel, then Close") << QString() << false;
    // A step longer than the program's wait at exit: the process ends without the worker.
    QTest::newRow("Close in a step that outlasts the wait") << QStringLiteral("--stuck") << true;
}

// Uses a child process because the end of a process, its exit status and the release of the port
// can only be observed from outside.
void EmuGuiTest::closeDuringJobAsksThenEndsTheProcess()
{
    QFETCH(QString, mode);
    QFETCH(bool, forced);
    // A programming job far longer than the program's wait at exit; the window closes in it.
    const QString fs = m_dir.filePath(QStringLiteral("large.fs"));
    QVERIFY(writeImage(fs, 1024 * 1024));
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The settings path set in initTestCase() does not reach the child; this variable moves its
    // settings folder instead.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    probe.setProcessEnvironment(env);
    // Started from another folder: the program still works in its own.
    probe.setWorkingDirectory(config.path());
    QStringList args { fs };
    if (!mode.isEmpty())
        args << mode;
    probe.start(QStringLiteral(BLEPROG_CLOSE_PROBE), args);
    QVERIFY(probe.waitForStarted(30000));
    // A guard against a hang only; the program's own bound is a few seconds.
    const bool ended = probe.waitForFinished(180000);
    // Collected before any check, so that each failure message can show what the probe printed.
    const QString out = QString::fromLocal8Bit(probe.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(probe.readAllStandardError());
    // Comes before the check, which leaves the function on failure.
    if (!ended)
        probe.kill();
    QVERIFY2(ended, qPrintable(out + err));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    // The probe exits with 3 when it gives up at a stage, so zero also rules that out.
    QVERIFY2(probe.exitCode() == 0, qPrintable(out + err));
    QVERIFY2(out.contains(QLatin1String("probe: closing during the job")), qPrintable(out + err));
    QVERIFY2(out.contains(QLatin1String("probe: asked: A job is running. Closing now stops the job and can "
                                        "leave the FPGA's flash partly written.\n")),
        qPrintable(out));
    if (forced) {
        QVERIFY2(err.contains(QLatin1String("a worker is still inside a job")), qPrintable(out + err));
    } else {
        // indexOf() gives -1 for a missing line, so the chained comparison proves both that all
        // three lines are there and that they come in this order.
        const int cancelled = out.indexOf(QLatin1String("probe: cancel\n"));
        const int goesOn = out.indexOf(QLatin1String("probe: the job goes on\n"));
        const int closed = out.indexOf(QLatin1String("probe: close\n"));
        QVERIFY2(cancelled >= 0 && goesOn > cancelled && closed > goesOn, qPrintable(out));
        QVERIFY2(!out.contains(QLatin1String("went away")), qPrintable(out));
        // The job stopped at its next step: nothing was left running at exit.
        QVERIFY2(out.contains(QLatin1String("probe: ended\n")), qPrintable(out + err));
        QVERIFY2(!err.contains(QLatin1String("still inside a job")), qPrintable(out + err));
    }
    // The serial port's lock file was there during the job and went with the program.
    const QRegularExpression lockLine(QStringLiteral("probe: lock (\\S+)\n"));
    // The pattern skips the "probe: lock file ..." line, since a line break must follow the first
    // word after "lock". The probe prints the plain line at start-up, and the "lock file" line
    // only if the file exists when it closes the window.
    const QString lock = lockLine.match(out).captured(1);
    QVERIFY2(!lock.isEmpty(), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("probe: lock file %1\n").arg(lock)), qPrintable(out));
    QVERIFY2(!QFileInfo::exists(lock), qPrintable(lock));
    // The child was started in the temporary folder, so this passes only if the program changed to
    // the folder of its executable.
    const QString folder = QFileInfo(QStringLiteral(BLEPROG_CLOSE_PROBE)).canonicalPath();
    QVERIFY2(out.contains(QStringLiteral("probe: folder %1\n").arg(folder)), qPrintable(out));
}

// The probe's factory function throws before a worker factory exists. The program must turn that
// into exit code 1 with the exception's text on standard error, not into a crash.
void EmuGuiTest::startUpFailureEndsWithStatusOne()
{
    QProcess probe;
    probe.start(QStringLiteral(BLEPROG_CLOSE_PROBE), { QStringLiteral("--fail-start") });
    QVERIFY(probe.waitForStarted(30000));
    QVERIFY(probe.waitForFinished(60000));
    const QString err = QString::fromLocal8Bit(probe.readAllStandardError());
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 1);
    QVERIFY2(err.contains(QLatin1String("start-up failure for the probe")), qPrintable(err));
}

QTEST_MAIN(EmuGuiTest)
#include "emu_gui_test.moc"
