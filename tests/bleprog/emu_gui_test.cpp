// The emulated program on a real X display: the window scans, connects and programs through
// the emulated dongle and through the simulated system stack, with screenshots of each page.
#include "gui_driver.h"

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

class EmuGuiTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void scanConnectProgram_data();
    void scanConnectProgram();
    void closeDuringJobEndsTheProcess();
    void startUpFailureEndsWithStatusOne();

private:
    void shoot(const QString &name);

    QTemporaryDir m_dir;
    std::unique_ptr<EmulatedWorkerFactory> m_factory;
    std::unique_ptr<MainWindow> m_window;
    QStringList m_shots;
};

void EmuGuiTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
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

void EmuGuiTest::cleanup()
{
    requestQuit();
    QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_window.reset();
    resetForTests();
}

void EmuGuiTest::cleanupTestCase()
{
    m_factory.reset();
    qInfo("screenshots: %s", qPrintable(m_shots.join(QLatin1Char(' '))));
}

void EmuGuiTest::shoot(const QString &name)
{
    QCoreApplication::processEvents();
    const QString path = QDir(QStringLiteral(BLEPROG_SCREENSHOT_DIR)).filePath(name + QStringLiteral(".png"));
    QVERIFY2(m_window->grab().save(path), qPrintable(path));
    m_shots << path;
}

void EmuGuiTest::scanConnectProgram_data()
{
    QTest::addColumn<int>("adapter");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("shotName");
    QTest::newRow("emulated dongle") << 0 << QString::fromLatin1(DONGLE_DEVICE_ADDRESS) << "dongle";
    QTest::newRow("simulated system stack")
        << 1 << QString::fromLatin1(EmulatedWorkerFactory::SYSTEM_STACK_ADDRESS) << "system-stack";
}

void EmuGuiTest::scanConnectProgram()
{
    QFETCH(int, adapter);
    QFETCH(QString, address);
    QFETCH(QString, shotName);
    MainWindow &w = *m_window;
    QCOMPARE(w.width(), 700);

    w.scanWgt->adapterType->setCurrentIndex(adapter);
    QTest::mouseClick(w.scanWgt->scanBtn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(w, address) >= 0, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(w.scanWgt->scanBtn->isEnabled(), 30000);
    QCOMPARE(w.scanWgt->devicesTable->rowCount(), 1);
    shoot(QStringLiteral("scan-page-%1").arg(shotName));

    QTableWidget *table = w.scanWgt->devicesTable;
    const QRect cell = table->visualItemRect(table->item(rowOf(w, address), 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QTRY_VERIFY_WITH_TIMEOUT(w.configWgt->isVisible(), 30000);
    QCOMPARE(w.configWgt->macLabel->text(), address);
    shoot(QStringLiteral("job-page-%1-connected").arg(shotName));

    const QString fs = m_dir.filePath(QStringLiteral("image-%1.fs").arg(adapter));
    QVERIFY(writeImage(fs, 16 * 1024));
    w.configWgt->operationCombobox->setCurrentText(QStringLiteral("SRAM Program"));
    w.configWgt->fileLineEdit->setText(fs);
    QList<int> values;
    connect(w.procBar, &QProgressBar::valueChanged, this, [&values](int v) { values << v; });
    QTest::mouseClick(w.configWgt->runBtn, Qt::LeftButton);
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Running..."));
    QTRY_VERIFY_WITH_TIMEOUT(outputHas(w, QStringLiteral("Process: Programmed Successfully"))
            || outputHas(w, QStringLiteral("Process: Programmed Failed")),
        180000);
    QVERIFY(outputHas(w, QStringLiteral("Process: Programmed Successfully")));
    QVERIFY(outputHas(w, QStringLiteral("Process: SRAM Program.")));
    const int moving
        = int(std::count_if(values.begin(), values.end(), [](int v) { return v > 0 && v < 100; }));
    QVERIFY2(moving >= 3, qPrintable(QStringLiteral("progress values seen: %1").arg(moving)));
    emu::SimDevice &device = adapter == 0 ? *m_factory->dongle().device(0) : m_factory->systemStackDevice();
    QVERIFY(device.sramConfigured());
    shoot(QStringLiteral("job-page-%1-programmed").arg(shotName));

    QTest::mouseClick(w.configWgt->backBtn, Qt::LeftButton);
    QVERIFY(w.scanWgt->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(w.statusBar()->currentMessage(), QStringLiteral("Device disconnected"), 30000);
}

void EmuGuiTest::closeDuringJobEndsTheProcess()
{
    // A programming job far longer than the program's wait at exit; the window closes in it.
    const QString fs = m_dir.filePath(QStringLiteral("large.fs"));
    QVERIFY(writeImage(fs, 1024 * 1024));
    QTemporaryDir config;
    QVERIFY(config.isValid());
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    probe.setProcessEnvironment(env);
    // Started from another folder: the program still works in its own.
    probe.setWorkingDirectory(config.path());
    probe.start(QStringLiteral(BLEPROG_CLOSE_PROBE), { fs });
    QVERIFY(probe.waitForStarted(30000));
    // A guard against a hang only; the program's own bound is a few seconds.
    const bool ended = probe.waitForFinished(180000);
    const QString out = QString::fromLocal8Bit(probe.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(probe.readAllStandardError());
    if (!ended)
        probe.kill();
    QVERIFY2(ended, qPrintable(out + err));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QVERIFY2(probe.exitCode() == 0, qPrintable(out + err));
    QVERIFY2(out.contains(QLatin1String("probe: closing during the job")), qPrintable(out + err));
    QVERIFY2(err.contains(QLatin1String("a worker is still inside a job")), qPrintable(out + err));
    const QString folder = QFileInfo(QStringLiteral(BLEPROG_CLOSE_PROBE)).canonicalPath();
    QVERIFY2(out.contains(QStringLiteral("probe: folder %1\n").arg(folder)), qPrintable(out));
}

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
