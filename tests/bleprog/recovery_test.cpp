// The window on the emulated dongle and the simulated system stack, as a user drives it: after a
// worker fails, on either transport and whatever the user does next (Back, Scan, a click, Run),
// that next action works, and jobs never reach a worker they were not meant for. Leaving a job
// (Back, another transport, closing the window) stops it, and nothing of it reaches what follows.
#include "gui_driver.h"

#include "ble/bled112/worker.h"
#include "ble/shared_state.h"
#include "bleprog/config_widget.h"
#include "bleprog/emulated_workers.h"
#include "bleprog/main_window.h"
#include "bleprog/scan_widget.h"
#include "emulator/ble/sim_device.h"
#include "emulator/bled112/emulated_bled112.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

using namespace ble;
using namespace ble::ui;
using namespace ble::ui::test;

namespace {

/// Guards against a hang only; nothing here measures time.
constexpr int kBoundMs = 60000;
constexpr int kScanMs = 500;

const QString kReadId = QStringLiteral("Read ID Code");
const QString kIdAnswer = QStringLiteral("read back: 0x0100481b");
const QString kSramProgram = QStringLiteral("SRAM Program");
const QString kCloseQuestion = QStringLiteral(
    "A job is running. Closing now stops the job and can leave the FPGA's flash partly written.");

const char *nameOf(int adapter)
{
    return adapter == 0 ? "dongle" : "system stack";
}

/// One row per transport.
void addAdapterRows()
{
    QTest::addColumn<int>("adapter");
    for (int adapter : { 0, 1 })
        QTest::newRow(nameOf(adapter)) << adapter;
}

QString addressOf(int adapter)
{
    return adapter == 0 ? QString::fromLatin1(DONGLE_DEVICE_ADDRESS)
                        : QString::fromLatin1(EmulatedWorkerFactory::SYSTEM_STACK_ADDRESS);
}

} // namespace

/// Runs a helper that checks as it goes, and ends the test at the helper's first failed check.
#define STEP(call)                                                                                           \
    do {                                                                                                     \
        call;                                                                                                \
        if (QTest::currentTestFailed())                                                                      \
            return;                                                                                          \
    } while (false)

class RecoveryTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void afterAFailureTheNextActionWorks_data();
    void afterAFailureTheNextActionWorks();
    void dongleSessionThenSystemStackRunsTenTimes();
    void aFileThatIsNoRegularFileIsRefusedAtRun_data();
    void aFileThatIsNoRegularFileIsRefusedAtRun();
    void backStopsTheJobAndTheNextLinkHearsNothingOfIt_data();
    void backStopsTheJobAndTheNextLinkHearsNothingOfIt();
    void closingDuringAJobAsksFirst_data();
    void closingDuringAJobAsksFirst();
    void switchingTransportMidScanListsOnlyTheNewOne_data();
    void switchingTransportMidScanListsOnlyTheNewOne();

private:
    emu::SimDevice &device(int adapter) const;
    void scan(int adapter);
    void click(int adapter);
    /// Runs @p operation and waits for its last message or an error; @p out gets the new paragraphs.
    void run(const QString &operation, const QString &last, QStringList &out);
    void failARun(int adapter);
    void back();
    /// Connects and starts SRAM Program of the large image; waits until its progress has moved.
    void connectAndStartLongJob(int adapter);
    /// Closes the window and gives @p answer to the question it asks; @p asked gets its text.
    void closeAnswering(QMessageBox::StandardButton answer, QString &asked);

    QTemporaryDir m_dir;
    QString m_image;
    QString m_largeImage; ///< a job far longer than any wait here
    std::unique_ptr<EmulatedWorkerFactory> m_factory;
    std::unique_ptr<MainWindow> m_window;
};

void RecoveryTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
    createSharedState();
    m_image = m_dir.filePath(QStringLiteral("image.fs"));
    QVERIFY(writeImage(m_image, 1000));
    m_largeImage = m_dir.filePath(QStringLiteral("large.fs"));
    QVERIFY(writeImage(m_largeImage, 1024 * 1024));
    Worker::Options dongle = Worker::defaultOptions();
    dongle.scanMs = kScanMs;
    Worker::setDefaultOptions(dongle);
}

void RecoveryTest::init()
{
    resetForTests();
    m_factory = std::make_unique<EmulatedWorkerFactory>();
    // Shorter scans than the program's; everything else as the user meets it.
    m_factory->setSystemStackScanMs(kScanMs);
    m_window = std::make_unique<MainWindow>(*m_factory);
    m_window->setClosePauseMs(0);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void RecoveryTest::cleanup()
{
    requestQuit();
    QVERIFY(QThreadPool::globalInstance()->waitForDone(kBoundMs));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    m_window.reset();
    m_factory.reset();
    resetForTests();
}

emu::SimDevice &RecoveryTest::device(int adapter) const
{
    return adapter == 0 ? *m_factory->dongle().device(0) : m_factory->systemStackDevice();
}

void RecoveryTest::scan(int adapter)
{
    MainWindow &w = *m_window;
    w.scanWgt->adapterType->setCurrentIndex(adapter);
    // F3 scans from either page, also while Scan is disabled.
    QTest::keyClick(&w, Qt::Key_F3);
    QTRY_VERIFY_WITH_TIMEOUT(rowOf(w, addressOf(adapter)) >= 0, kBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(w.scanWgt->scanBtn->isEnabled(), kBoundMs);
}

void RecoveryTest::click(int adapter)
{
    MainWindow &w = *m_window;
    QVERIFY(w.scanWgt->isVisible());
    QTableWidget *table = w.scanWgt->devicesTable;
    const int row = rowOf(w, addressOf(adapter));
    QVERIFY(row >= 0);
    QVERIFY(table->isEnabled());
    QTest::mouseClick(
        table->viewport(), Qt::LeftButton, {}, table->visualItemRect(table->item(row, 0)).center());
    QTRY_VERIFY_WITH_TIMEOUT(w.configWgt->isVisible(), kBoundMs);
    QCOMPARE(w.configWgt->macLabel->text(), addressOf(adapter));
}

void RecoveryTest::run(const QString &operation, const QString &last, QStringList &out)
{
    MainWindow &w = *m_window;
    const int before = outputParagraphs(w).size();
    w.configWgt->operationCombobox->setCurrentText(operation);
    w.configWgt->fileLineEdit->setText(m_image);
    QTest::mouseClick(w.configWgt->runBtn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(outputParagraphs(w).mid(before).contains(last)
            || w.statusBar()->currentMessage().startsWith(QLatin1String("Error")),
        kBoundMs);
    out = outputParagraphs(w).mid(before);
}

void RecoveryTest::failARun(int adapter)
{
    MainWindow &w = *m_window;
    emu::SimFaults refuse;
    refuse.refuseWrites = true;
    device(adapter).setFaults(refuse);
    w.configWgt->operationCombobox->setCurrentText(QStringLiteral("SRAM Program"));
    w.configWgt->fileLineEdit->setText(m_image);
    QTest::mouseClick(w.configWgt->runBtn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w.statusBar()->currentMessage().startsWith(QLatin1String("Error: ")), kBoundMs);
    // The failed worker has ended; no other worker runs at this point.
    QTRY_COMPARE_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount(), 0, kBoundMs);
    QTRY_VERIFY_WITH_TIMEOUT(w.scanWgt->scanBtn->isEnabled(), kBoundMs);
    device(adapter).setFaults({});
    // The failed page says so until the next action: no full bar, and a last line naming it.
    QVERIFY(w.configWgt->isVisible());
    QVERIFY2(w.procBar->value() < 100, qPrintable(QString::number(w.procBar->value())));
    const QString last = outputParagraphs(w).value(outputParagraphs(w).size() - 1);
    QVERIFY2(last.startsWith(QLatin1String("Job failed: "))
            && last.endsWith(QLatin1String("Back leads to the scan page.")),
        qPrintable(last));
    QVERIFY2(last.contains(QLatin1String("refused")), qPrintable(last));
}

void RecoveryTest::back()
{
    QTest::mouseClick(m_window->configWgt->backBtn, Qt::LeftButton);
    QVERIFY(m_window->scanWgt->isVisible());
}

void RecoveryTest::afterAFailureTheNextActionWorks_data()
{
    QTest::addColumn<int>("adapter");
    // What the user does after the failure: R (Run), B (Back), S (Scan with F3), then a click
    // on the device and one Run that must work.
    QTest::addColumn<QString>("steps");
    for (int adapter : { 0, 1 }) {
        for (const char *steps : { "BS", "RBS", "SB", "B", "RB", "BBS" })
            QTest::addRow("%s, %s", nameOf(adapter), steps) << adapter << QString::fromLatin1(steps);
    }
}

void RecoveryTest::afterAFailureTheNextActionWorks()
{
    QFETCH(int, adapter);
    QFETCH(QString, steps);
    MainWindow &w = *m_window;
    STEP(scan(adapter));
    STEP(click(adapter));
    STEP(failARun(adapter));

    for (const QChar step : steps) {
        if (step == QLatin1Char('R')) {
            // The link is gone: Run shows it and queues nothing for a worker that has ended.
            QTest::mouseClick(w.configWgt->runBtn, Qt::LeftButton);
            QVERIFY(w.statusBar()->currentMessage() != QLatin1String("Running..."));
        } else if (step == QLatin1Char('B')) {
            if (w.configWgt->isVisible())
                STEP(back());
        } else if (step == QLatin1Char('S')) {
            STEP(scan(adapter));
        }
    }
    if (w.configWgt->isVisible())
        STEP(back());
    STEP(click(adapter));
    QStringList out;
    STEP(run(kReadId, kIdAnswer, out));
    QVERIFY2(out.contains(kIdAnswer),
        qPrintable(out.join(QLatin1String(" | ")) + w.statusBar()->currentMessage()));
    STEP(back());
    QTRY_COMPARE_WITH_TIMEOUT(
        w.statusBar()->currentMessage(), QStringLiteral("Device disconnected"), kBoundMs);
}

void RecoveryTest::dongleSessionThenSystemStackRunsTenTimes()
{
    MainWindow &w = *m_window;
    STEP(scan(0));
    STEP(click(0));
    STEP(back());
    QTRY_COMPARE_WITH_TIMEOUT(
        w.statusBar()->currentMessage(), QStringLiteral("Device disconnected"), kBoundMs);

    // The dongle worker lives on, idle; it must never take what is meant for the system stack.
    STEP(scan(1));
    STEP(click(1));
    for (int i = 0; i < 10; ++i) {
        QStringList out;
        STEP(run(kReadId, kIdAnswer, out));
        QVERIFY2(out == (QStringList { QStringLiteral("Process: Read ID Code."), kIdAnswer }),
            qPrintable(QStringLiteral("run %1: %2 / %3")
                           .arg(i)
                           .arg(out.join(QLatin1String(" | ")), w.statusBar()->currentMessage())));
    }
    STEP(back());
    QTRY_COMPARE_WITH_TIMEOUT(
        w.statusBar()->currentMessage(), QStringLiteral("Device disconnected"), kBoundMs);
}

void RecoveryTest::connectAndStartLongJob(int adapter)
{
    MainWindow &w = *m_window;
    STEP(scan(adapter));
    STEP(click(adapter));
    w.configWgt->operationCombobox->setCurrentText(kSramProgram);
    w.configWgt->fileLineEdit->setText(m_largeImage);
    QTest::mouseClick(w.configWgt->runBtn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w.procBar->value() >= 1 && w.procBar->value() < 50, kBoundMs);
}

void RecoveryTest::closeAnswering(QMessageBox::StandardButton answer, QString &asked)
{
    asked.clear();
    // The question is modal: it is answered from inside its own event loop.
    QTimer timer;
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !asked.isEmpty())
            return;
        asked = box->text();
        box->button(answer)->click();
    });
    timer.start();
    m_window->close();
}

void RecoveryTest::aFileThatIsNoRegularFileIsRefusedAtRun_data()
{
    QTest::addColumn<int>("adapter");
    QTest::addColumn<QString>("operation");
    for (int adapter : { 0, 1 })
        for (const char *operation : { "SRAM Program", "embFlash Erase,Program" })
            QTest::addRow("%s, %s", nameOf(adapter), operation) << adapter << QString::fromLatin1(operation);
}

void RecoveryTest::aFileThatIsNoRegularFileIsRefusedAtRun()
{
    QFETCH(int, adapter);
    QFETCH(QString, operation);
    MainWindow &w = *m_window;
    const QString fifo
        = m_dir.filePath(QStringLiteral("pipe-%1.fs").arg(QTest::currentDataTag()).replace(' ', '_'));
    QFile::remove(fifo);
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    STEP(scan(adapter));
    STEP(click(adapter));
    const int before = outputParagraphs(w).size();
    w.configWgt->operationCombobox->setCurrentText(operation);
    w.configWgt->fileLineEdit->setText(fifo);
    QTest::mouseClick(w.configWgt->runBtn, Qt::LeftButton);
    // At once, and nothing reaches the worker.
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Error: Not a regular file: %1").arg(fifo));
    QCOMPARE(w.configWgt->fileLineEdit->selectedText(), fifo);
    QVERIFY(instQueue().isEmpty());
    // The worker is free for the next job.
    QStringList out;
    STEP(run(kReadId, kIdAnswer, out));
    QCOMPARE(outputParagraphs(w).mid(before),
        (QStringList { QStringLiteral("Process: Read ID Code."), kIdAnswer }));
    QVERIFY(device(adapter).writes().size() > 0);
}

void RecoveryTest::backStopsTheJobAndTheNextLinkHearsNothingOfIt_data()
{
    addAdapterRows();
}

void RecoveryTest::backStopsTheJobAndTheNextLinkHearsNothingOfIt()
{
    QFETCH(int, adapter);
    MainWindow &w = *m_window;
    STEP(connectAndStartLongJob(adapter));
    STEP(back());
    const std::size_t writesAtBack = device(adapter).writes().size();

    // At once a new connection to the same device, while the old job stops and its link closes.
    STEP(click(adapter));
    const int before = outputParagraphs(w).size();
    QStringList out;
    STEP(run(kReadId, kIdAnswer, out));
    QVERIFY2(out == (QStringList { QStringLiteral("Process: Read ID Code."), kIdAnswer }),
        qPrintable(out.join(QLatin1String(" | ")) + " / " + w.statusBar()->currentMessage()));
    // Read ID Code sends no progress of its own: the dongle's end of job fills the bar, no more.
    QTRY_COMPARE_WITH_TIMEOUT(w.procBar->value(), adapter == 0 ? 100 : 0, kBoundMs);
    const int progress = w.procBar->value();
    QVERIFY(!w.statusBar()->currentMessage().startsWith(QLatin1String("Error")));
    // The old job was stopped, not finished: a few steps after Back at most.
    QVERIFY(!device(adapter).sramConfigured());
    QVERIFY2(device(adapter).writes().size() - writesAtBack < 200,
        qPrintable(QString::number(device(adapter).writes().size() - writesAtBack)));
    // Nothing of the old job arrives later either.
    QTest::qWait(1000);
    QCOMPARE(outputParagraphs(w).mid(before), out);
    QCOMPARE(w.procBar->value(), progress);
    STEP(back());
    QTRY_COMPARE_WITH_TIMEOUT(
        w.statusBar()->currentMessage(), QStringLiteral("Device disconnected"), kBoundMs);
}

void RecoveryTest::closingDuringAJobAsksFirst_data()
{
    addAdapterRows();
}

void RecoveryTest::closingDuringAJobAsksFirst()
{
    QFETCH(int, adapter);
    MainWindow &w = *m_window;
    STEP(connectAndStartLongJob(adapter));

    // Cancel: the window and the job go on.
    QString asked;
    closeAnswering(QMessageBox::Cancel, asked);
    QCOMPARE(asked, kCloseQuestion);
    QVERIFY(w.isVisible());
    QCOMPARE(qthreadQuit().load(), 0);
    const int progress = w.procBar->value();
    QTRY_VERIFY_WITH_TIMEOUT(w.procBar->value() > progress, kBoundMs);

    // Close: the job stops at its next step and every worker ends, long before the job would have.
    closeAnswering(QMessageBox::Close, asked);
    QCOMPARE(asked, kCloseQuestion);
    QVERIFY(!w.isVisible());
    QCOMPARE(qthreadQuit().load(), 1);
    QVERIFY(QThreadPool::globalInstance()->waitForDone(10000));
    QVERIFY(!device(adapter).sramConfigured());
}

void RecoveryTest::switchingTransportMidScanListsOnlyTheNewOne_data()
{
    QTest::addColumn<int>("first");
    QTest::newRow("from the dongle to the system stack") << 0;
    QTest::newRow("from the system stack to the dongle") << 1;
}

void RecoveryTest::switchingTransportMidScanListsOnlyTheNewOne()
{
    QFETCH(int, first);
    const int second = 1 - first;
    MainWindow &w = *m_window;
    w.scanWgt->adapterType->setCurrentIndex(first);
    QTest::keyClick(&w, Qt::Key_F3);
    QVERIFY(!w.scanWgt->scanBtn->isEnabled());
    w.scanWgt->adapterType->setCurrentIndex(second);
    // The other transport's scan is over for the window: empty table, Scan ready.
    QCOMPARE(w.scanWgt->devicesTable->rowCount(), 0);
    QVERIFY(w.scanWgt->scanBtn->isEnabled());

    STEP(scan(second));
    // Long enough for the first scan to have ended too, whatever it would have reported.
    QTest::qWait(3 * kScanMs);
    QCOMPARE(w.scanWgt->devicesTable->rowCount(), 1);
    QCOMPARE(rowOf(w, addressOf(first)), -1);
    QVERIFY(w.scanWgt->scanBtn->isEnabled());
    STEP(click(second));
    QStringList out;
    STEP(run(kReadId, kIdAnswer, out));
    QVERIFY(out.contains(kIdAnswer));
}

QTEST_MAIN(RecoveryTest)
#include "recovery_test.moc"
