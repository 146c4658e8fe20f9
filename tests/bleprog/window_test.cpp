// The window and its controller, offscreen, with scripted workers and with the real
// system-stack worker on an in-process transport to a simulated device.
#include "scripted_workers.h"

#include "ble/shared_state.h"
#include "ble/support/fs_writer.h"
#include "bleprog/config_widget.h"
#include "bleprog/main_window.h"
#include "bleprog/scan_widget.h"
#include "bleprog/startup.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

using namespace ble;
using namespace ble::ui;
using ble::ui::test::TestFactory;

namespace {

// Takes the next item without naming a worker and gives its job, or a one-element marker list when
// nothing waits, so a comparison with an expected job fails with readable text instead of reading
// an empty optional. The item is removed, so an isEmpty check right after it proves that it was
// the last one.
QVariantList queuedJob()
{
    std::optional<QueueItem> item = instQueue().tryTake();
    return item ? item->job() : QVariantList { QStringLiteral("<queue empty>") };
}

/// The next item for the worker with @p tag only.
QVariantList queuedFor(WorkerTag tag)
{
    std::optional<QueueItem> item = instQueue().tryTake(tag);
    return item ? item->job() : QVariantList { QStringLiteral("<nothing for this worker>") };
}

// A cell that has no item gives a marker, which keeps it apart from a cell whose item holds an
// empty text.
QStringList rowTexts(QTableWidget *table, int row)
{
    QStringList out;
    for (int c = 0; c < table->columnCount(); ++c) {
        QTableWidgetItem *item = table->item(row, c);
        out << (item ? item->text() : QStringLiteral("<none>"));
    }
    return out;
}

// Writes a row in the same form the data tables use and split on, for example "a|AA:01|-60", so a
// whole table compares as one string list in row order.
QStringList tableTexts(QTableWidget *table)
{
    QStringList out;
    for (int r = 0; r < table->rowCount(); ++r)
        out << rowTexts(table, r).join(QLatin1Char('|'));
    return out;
}

// Walks the document's text blocks, so an empty message shows up as an empty string instead of
// vanishing. The text is what the document holds after setOutputMsg: a tag that had been taken as
// formatting would be missing from it.
QStringList paragraphs(QTextEdit *edit)
{
    QStringList out;
    for (QTextBlock b = edit->document()->begin(); b.isValid(); b = b.next())
        out << b.text();
    return out;
}

} // namespace

// Fixture that drives a real MainWindow through its widgets, its slots and the carriers of the
// workers that TestFactory hands out. Each test gets a fresh window and factory from init, and
// cleanup ends the workers before either is destroyed. Scripted workers leave the job queue alone
// until they end, so the tests read the queue themselves to see what the window asked for. The
// queue, the quit flag, the settings store and the thread pool are shared by the whole process, so
// what a test changes there must be reset or restored before the next one.
class WindowTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls initTestCase once before the tests, and init and cleanup around each test and
    // each row of a data-driven one.
    void initTestCase();
    void init();
    void cleanup();

    void initialFrame();
    void initialPages();
    void updateDevice_data();
    void updateDevice();
    void outputPaneIsPlainText();
    void statusColour_data();
    void statusColour();
    void dongleScanStartsOneWorkerAndQueuesScans();
    void dongleWorkerLivenessComesFromTheWorker();
    void systemStackScanStartsAWorkerAndQueuesNothing();
    void f3ScansFromTheJobPage();
    void dongleDeviceClickQueuesConnectAndConnectShowsJobPage();
    void systemStackDeviceClickStartsConnectWorker();
    void adapterChangeEmptiesTheTableAndEndsTheOtherScan();
    void runRefused_data();
    void runRefused();
    void runAccepted_data();
    void runAccepted();
    void backQueuesDisconnect();
    void aConnectionWhoseWorkerEndedShowsItIsGone();
    void jobsReachOnlyTheirWorker();
    void aNewLinkToTheDeviceWaitsForTheOldOneToClose();
    void fileChoiceIsRemembered();
    void workerMessagesProgressAndErrors();
    void closeDuringJobIsBounded();
    void systemStackEndToEnd();
    void programFolderIsTheExecutablesFolder();
    void aWorkerNeverWaitsForAFreePoolThread();

private:
    // Picks the adapter by its combo box index, 0 for the dongle and 1 for the system stack, and
    // starts a scan with it.
    void scanWith(int adapter);
    void addRows(const QList<QStringList> &rows);
    /// Connects through the live dongle worker, starting one with a scan when none lives.
    void connectTo(const QString &address);
    std::shared_ptr<ble::ui::test::Script> lastOf(const QString &kind) const;

    // Lives as long as the fixture, so the redirected settings stay valid across tests; the folder
    // is deleted with it.
    QTemporaryDir m_settingsDir;
    // Declared before the window, which is built on a reference to it, so that default destruction
    // also takes the window first.
    std::unique_ptr<TestFactory> m_factory;
    std::unique_ptr<MainWindow> m_window;
};

void WindowTest::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    // Before the store is first made, so the test never touches the user's settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    // Both formats are redirected, so the isolation does not hang on which of them a store is
    // opened with. QSettings objects that already exist are not moved by setPath, hence the order.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
    createSharedState();
    setting().remove(QLatin1String(SETTING_FSFILE));
}

void WindowTest::init()
{
    // Clears the shared state before the window exists, so neither it nor a worker it starts sees
    // a quit request or jobs left from before.
    resetForTests();
    m_factory = std::make_unique<TestFactory>();
    m_window = std::make_unique<MainWindow>(*m_factory);
    m_window->setClosePauseMs(0);
    m_window->show();
    // The isVisible checks and the synthetic clicks and key presses need a shown window, so no
    // test body starts before it is exposed.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

// The order matters throughout: ask the workers to end, wait until the pool is idle, deliver what
// they left in the event queue, and only then destroy the window and the factory.
void WindowTest::cleanup()
{
    // Two kinds of worker need two ways to end. A scripted worker waits on its gate alone and
    // ignores the quit request, while the real system-stack worker has no Script and so is not
    // reached by releaseAll.
    requestQuit();
    m_factory->releaseAll();
    // The factory owns the simulated device, and the fake transports refer to it by plain pointer,
    // so the factory must not go while a worker still runs.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
    // A scripted worker's destructor only schedules its four carriers with deleteLater. These
    // events are sent explicitly because processEvents alone, outside a running event loop, does
    // not carry out deferred deletions.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    m_window.reset();
    m_factory.reset();
    resetForTests();
}

void WindowTest::scanWith(int adapter)
{
    // If this changes the index, the window's handling of an adapter change runs before the scan:
    // it empties the table and stops the other adapter's scan. Rows a test needs must therefore be
    // added after scanWith.
    m_window->scanWgt->adapterType->setCurrentIndex(adapter);
    // Scan stays disabled until a worker finishes; F3 scans all the same.
    if (m_window->scanWgt->scanBtn->isEnabled())
        QTest::mouseClick(m_window->scanWgt->scanBtn, Qt::LeftButton);
    else
        QTest::keyClick(m_window.get(), Qt::Key_F3);
}

// Calls the window's slot directly, so the rows are in the table on return, with no event loop
// turn and no worker as their source. Each row needs three texts: name, address and RSSI.
void WindowTest::addRows(const QList<QStringList> &rows)
{
    for (const QStringList &r : rows)
        m_window->onThreadDataChanged(
            DataPair { QString::fromLatin1(JobTypes::type_scan), { r.at(0), r.at(1), r.at(2) } }.toVariant());
}

// Scripts are appended as workers are made and stay after their worker has ended, so the search
// from the back finds the newest of that kind, dead or alive. After a dongle scan, a system scan
// and a system connect, "system" gives the connect worker. The result is null when no such worker
// was made.
std::shared_ptr<ble::ui::test::Script> WindowTest::lastOf(const QString &kind) const
{
    for (auto it = m_factory->scripts.rbegin(); it != m_factory->scripts.rend(); ++it)
        if ((*it)->kind == kind)
            return *it;
    return nullptr;
}

void WindowTest::connectTo(const QString &address)
{
    // A connection is always some worker's: here the dongle worker's, started by a scan.
    if (!m_window->isDongleWorkerAlive()) {
        // With no live dongle worker the scan creates one, and its scan job is then thrown away so
        // that the caller's queue checks see only jobs caused by the test itself.
        scanWith(0);
        instQueue().tryTake();
    }
    // Plays the worker's part by reporting the link on its own carrier, since a report counts only
    // when it comes from the right worker. A failed check below returns from this helper alone;
    // the calling test carries on, marked as failed.
    Q_EMIT lastOf(QStringLiteral("dongle"))->dataChanged->result(DataPair::connected(address).toVariant());
    QTRY_VERIFY(m_window->configWgt->isVisible());
    QVERIFY(m_window->hasLink());
}

void WindowTest::initialFrame()
{
    MainWindow &w = *m_window;
    QCOMPARE(w.windowTitle(), QStringLiteral("Quarnel BLE Programmer (Alpha) Version 1.0"));
    QCOMPARE(w.sizeHint(), QSize(700, 450));
    // The window opens at its preferred width; the pages' fixed heights may ask a little more
    // height than the preferred 450.

    QCOMPARE(w.mainlayout->count(), 5);
    auto *header = qobject_cast<QLabel *>(w.mainlayout->itemAt(0)->widget());
    QVERIFY(header);
    QCOMPARE(
        header->text(), QStringLiteral("<H2><font color=white>Quarnel VX1PRF-4 Bluetooth-LE</font><.H2>"));
    // The header is a fixed 60 pixels high, which the position check of the progress bar further
    // down builds on.
    QCOMPARE(header->height(), 60);
    QCOMPARE(header->styleSheet(), QStringLiteral("background-color:  rgb(5, 166, 240)"));
    QCOMPARE(w.mainlayout->itemAt(1)->widget(), static_cast<QWidget *>(w.procBar));
    QCOMPARE(w.mainlayout->itemAt(2)->widget(), static_cast<QWidget *>(w.scanWgt));
    QCOMPARE(w.mainlayout->itemAt(3)->widget(), static_cast<QWidget *>(w.configWgt));
    QVERIFY(w.mainlayout->itemAt(4)->spacerItem());
    QCOMPARE(w.mainlayout->spacing(), 0);
    QCOMPARE(w.mainlayout->contentsMargins(), QMargins(0, 0, 0, 0));
    // QRect's bottom is top plus height minus one: a header at 0 with height 60 has bottom 59, so
    // a bar that touches it without a gap starts at 60.
    QCOMPARE(w.procBar->geometry().top(), header->geometry().bottom() + 1);

    // A range of 0 to 1 at value 0 draws an empty, idle bar. It must not be 0 to 0, which
    // QProgressBar shows as a busy indicator and which the window uses while it scans or connects.
    QCOMPARE(w.procBar->minimum(), 0);
    QCOMPARE(w.procBar->maximum(), 1);
    QCOMPARE(w.procBar->value(), 0);
    QVERIFY(!w.procBar->isTextVisible());
    QCOMPARE(w.procBar->height(), 15);
    QCOMPARE(w.procBar->styleSheet(), QStringLiteral("border: 0px"));

    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Welcome"));
    QCOMPARE(w.statusBar()->styleSheet(), QStringLiteral("color:black"));
    QCOMPARE(w.adapter_index, 0);
    QVERIFY(w.scanWgt->isVisible());
    QVERIFY(!w.configWgt->isVisible());
}

void WindowTest::initialPages()
{
    ScanWidget &s = *m_window->scanWgt;
    QCOMPARE(s.scanBtn->text(), QStringLiteral("Scan"));
    QCOMPARE(s.scanBtn->width(), 66);
    QCOMPARE(s.adapterType->count(), 2);
    QCOMPARE(s.adapterType->itemText(0), QStringLiteral("BLED112 Dongle"));
    QCOMPARE(s.adapterType->itemText(1), QStringLiteral("USB Bluetooth LE Dongle"));
    QCOMPARE(s.adapterType->currentIndex(), 0);
    QCOMPARE(s.devicesTable->columnCount(), 3);
    QCOMPARE(s.devicesTable->rowCount(), 0);
    QCOMPARE(s.devicesTable->horizontalHeaderItem(0)->text(), QStringLiteral("Name"));
    QCOMPARE(s.devicesTable->horizontalHeaderItem(1)->text(), QStringLiteral("Address"));
    QCOMPARE(s.devicesTable->horizontalHeaderItem(2)->text(), QStringLiteral("RSSI"));
    QCOMPARE(s.devicesTable->height(), 300);
    // With the row header hidden the three stretched columns share the full width of the table.
    QVERIFY(!s.devicesTable->verticalHeader()->isVisible());
    QCOMPARE(s.devicesTable->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(s.devicesTable->selectionBehavior(), QAbstractItemView::SelectRows);
    for (int c = 0; c < 3; ++c)
        QCOMPARE(s.devicesTable->horizontalHeader()->sectionResizeMode(c), QHeaderView::Stretch);

    ConfigWidget &c = *m_window->configWgt;
    QCOMPARE(c.runBtn->text(), QStringLiteral("Run"));
    QCOMPARE(c.backBtn->text(), QStringLiteral("Back"));
    // the job page is hidden, so its buttons are measured by their fixed bounds
    for (const QPushButton *b : { c.runBtn, c.backBtn }) {
        QCOMPARE(b->minimumWidth(), 66);
        QCOMPARE(b->maximumWidth(), 66);
    }
    QCOMPARE(c.fileSelBtn->text(), QStringLiteral("..."));
    // Checked before the texts, so the loop over eight entries below is known to cover the whole
    // list.
    QCOMPARE(c.operationCombobox->count(), 8);
    QCOMPARE(c.operationCombobox->currentText(), QStringLiteral("Read ID Code"));
    // The spelling matters beyond the display: the chosen text goes into the run job as it is, so
    // a changed entry also changes what the worker receives.
    const QStringList expected { "Read ID Code", "Read User Code", "Read Status Register", "Reprogram",
        "SRAM Program", "SRAM Erase", "embFlash Erase,Program", "embFlash Erase Only" };
    for (int i = 0; i < 8; ++i)
        QCOMPARE(c.operationCombobox->itemText(i), expected.at(i));
    QVERIFY(c.macLabel->text().isEmpty());
    // Plain text keeps an address reported by a device from being rendered as markup.
    QCOMPARE(c.macLabel->textFormat(), Qt::PlainText);
    QVERIFY(c.fileLineEdit->text().isEmpty());
    QVERIFY(c.msgTableWgt->isReadOnly());
}

// The rows pin how a report finds its table row. The reported address is looked for as a part of
// the cell text, ignoring letter case, through the name column first, then the address column,
// then the RSSI column. The first hit gets the new name and RSSI and keeps its address cell;
// without a hit a row is appended.
void WindowTest::updateDevice_data()
{
    QTest::addColumn<QStringList>("before"); // rows as "name|address|rssi"
    QTest::addColumn<QStringList>("report");
    QTest::addColumn<QStringList>("after");

    QTest::newRow("empty table gets a row")
        << QStringList {} << QStringList { "dev", "AA:01", "-60" } << QStringList { "dev|AA:01|-60" };
    QTest::newRow("new address appends at the bottom")
        << QStringList { "a|AA:01|-60" } << QStringList { "b", "BB:02", "-70" }
        << QStringList { "a|AA:01|-60", "b|BB:02|-70" };
    QTest::newRow("same address refreshes name and RSSI")
        << QStringList { "a|AA:01|-60", "b|BB:02|-70" } << QStringList { "a2", "AA:01", "-40" }
        << QStringList { "a2|AA:01|-40", "b|BB:02|-70" };
    QTest::newRow("other letter case refreshes, address cell kept")
        << QStringList { "a|aa:01|-60" } << QStringList { "A", "AA:01", "-41" }
        << QStringList { "A|aa:01|-41" };
    QTest::newRow("address inside a longer one refreshes that row")
        << QStringList { "a|AA:01:02|-60" } << QStringList { "x", "01:02", "-50" }
        << QStringList { "x|AA:01:02|-50" };
    // The report for CC:03 hits "near CC:03" in the name column of the second row before the
    // address column is looked at. The first row, whose address is CC:03, stays as it was, and the
    // second becomes "own2|DD:04|-33".
    QTest::newRow("name column is searched first")
        << QStringList { "own|CC:03|-60", "near CC:03|DD:04|-70" } << QStringList { "own2", "CC:03", "-33" }
        << QStringList { "own|CC:03|-60", "own2|DD:04|-33" };
    QTest::newRow("first hit wins within a column")
        << QStringList { "a|EE:05|-1", "b|FF:05|-2" } << QStringList { "c", "05", "-3" }
        << QStringList { "c|EE:05|-3", "b|FF:05|-2" };
    // The reported address "-71" equals the RSSI cell, so the existing row is refreshed to
    // "c|EE:05|-3" and no second row appears.
    QTest::newRow("RSSI column is searched too")
        << QStringList { "a|EE:05|-71" } << QStringList { "c", "-71", "-3" } << QStringList { "c|EE:05|-3" };
}

void WindowTest::updateDevice()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, report);
    QFETCH(QStringList, after);
    // A page of its own, without window or workers, is enough because the matching works on the
    // table alone.
    ScanWidget page;
    for (const QString &row : before)
        page.updateDevice(row.split(QLatin1Char('|')));
    // The starting rows go through the method under test too, so this check shows that none of
    // them was merged into an earlier one before the real report comes.
    QCOMPARE(page.devicesTable->rowCount(), before.size());
    page.updateDevice(report);
    QCOMPARE(tableTexts(page.devicesTable), after);
}

void WindowTest::outputPaneIsPlainText()
{
    ConfigWidget page;
    page.setOutputMsg(QStringLiteral("Process: Read ID Code."));
    page.setOutputMsg(QStringLiteral("<b>read back</b> &amp; <img src=x>"));
    page.setOutputMsg(QString());
    page.setOutputMsg(QStringLiteral("last"));
    // Four calls must give exactly four paragraphs: the empty message keeps its own line, and no
    // blank line stands before the first.
    QCOMPARE(paragraphs(page.msgTableWgt),
        (QStringList { "Process: Read ID Code.", "<b>read back</b> &amp; <img src=x>", "", "last" }));
    // Exporting to HTML escapes the angle brackets of literal text, so the unescaped tag may not
    // turn up here. This looks at the stored document from a second side, after the comparison of
    // the plain text.
    QVERIFY(!page.msgTableWgt->toHtml().contains(QLatin1String("<b>read")));
}

// The colour asked for holds unless the text contains "error" in any letter case, which makes it
// red. "Terrors" contains it and turns red even when green is asked for; "Err or" is broken by the
// space and stays green.
void WindowTest::statusColour_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour"); // empty: the default
    QTest::addColumn<QString>("shown");

    QTest::newRow("default blue") << "Running..."
                                  << ""
                                  << "blue";
    QTest::newRow("black kept") << "Welcome"
                                << "black"
                                << "black";
    QTest::newRow("file not found is red") << "Error: File not found: "
                                           << ""
                                           << "red";
    QTest::newRow("error in any case") << "an ERROR happened"
                                       << "blue"
                                       << "red";
    QTest::newRow("error inside a word") << "Terrors ahead"
                                         << "green"
                                         << "red";
    QTest::newRow("no error keeps green") << "Err or"
                                          << "green"
                                          << "green";
}

void WindowTest::statusColour()
{
    QFETCH(QString, text);
    QFETCH(QString, colour);
    QFETCH(QString, shown);
    // An empty colour column selects the call with one argument, so the default colour is tested
    // as callers get it and not by passing blue.
    if (colour.isEmpty())
        m_window->setStatusText(text);
    else
        m_window->setStatusText(text, colour, 5);
    QCOMPARE(m_window->statusBar()->currentMessage(), text);
    QCOMPARE(m_window->statusBar()->styleSheet(), QStringLiteral("color:%1").arg(shown));
    // A second text replaces the first at once, with its own colour.
    m_window->setStatusText(QStringLiteral("next"), QStringLiteral("black"), 1);
    QCOMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("next"));
    QCOMPARE(m_window->statusBar()->styleSheet(), QStringLiteral("color:black"));
}

void WindowTest::dongleScanStartsOneWorkerAndQueuesScans()
{
    // A row from before the scan, so that the row count of 0 checked below proves the scan emptied
    // the table.
    addRows({ { "old", "AA:00", "-1" } });
    scanWith(0);
    QCOMPARE(m_factory->count("dongle"), 1);
    // Waits up to ten seconds for a pool thread to enter run, which shows that the worker was
    // really started and not just created.
    QVERIFY(m_factory->scripts.at(0)->started.tryAcquire(1, 10000));
    QVERIFY(m_window->isDongleWorkerAlive());
    // The scripted worker never takes a job, so what the window queued is still there to be looked
    // at, however far its thread has come.
    QCOMPARE(queuedJob(), makeScanJob());
    QVERIFY(instQueue().isEmpty());

    ScanWidget &s = *m_window->scanWgt;
    QCOMPARE(s.devicesTable->rowCount(), 0);
    QVERIFY(s.devicesTable->isEnabled());
    QVERIFY(!s.scanBtn->isEnabled());
    QCOMPARE(m_window->procBar->minimum(), 0);
    // Minimum and maximum both 0 turn the bar into a busy indicator, as the length of the scan is
    // not shown as progress.
    QCOMPARE(m_window->procBar->maximum(), 0);
    QCOMPARE(
        m_window->statusBar()->currentMessage(), QStringLiteral("Start to scan buletooth devices in 10s..."));
    QCOMPARE(m_window->statusBar()->styleSheet(), QStringLiteral("color:blue"));

    // F3 while the dongle worker lives and Scan is disabled: one more scan job, no new worker.
    QTest::keyClick(m_window.get(), Qt::Key_F3);
    QCOMPARE(m_factory->count("dongle"), 1);
    QCOMPARE(queuedJob(), makeScanJob());
}

void WindowTest::dongleWorkerLivenessComesFromTheWorker()
{
    // A system-stack worker holding a pool thread does not stand in for a dongle worker.
    scanWith(1);
    QCOMPARE(m_factory->count("system"), 1);
    QVERIFY(m_factory->scripts.at(0)->started.tryAcquire(1, 10000));
    // A thread is busy at this point, so a window that took pool activity for a live dongle worker
    // would start none in the next step.
    QVERIFY(QThreadPool::globalInstance()->activeThreadCount() > 0);
    scanWith(0);
    QCOMPARE(m_factory->count("dongle"), 1);
    QVERIFY(m_window->isDongleWorkerAlive());

    // The dongle worker's finished 0 after a job leaves it alive; its end (finished 1) does not.
    auto dongle = m_factory->scripts.at(1);
    Q_EMIT dongle->finished->result(QVariant(0));
    // Lets anything still queued be delivered before a check that nothing has changed; without it
    // the check could pass merely because the signal had not arrived.
    QCoreApplication::processEvents();
    QVERIFY(m_window->isDongleWorkerAlive());
    // The system-stack worker ending says nothing about the dongle worker.
    m_factory->scripts.at(0)->release.release();
    QTRY_VERIFY(m_factory->scripts.at(0)->ended);
    QCoreApplication::processEvents();
    QVERIFY(m_window->isDongleWorkerAlive());

    dongle->release.release();
    // The end is reported from the pool thread and reaches the window through the event loop, so
    // this has to be polled.
    QTRY_VERIFY(!m_window->isDongleWorkerAlive());
    while (!instQueue().isEmpty())
        instQueue().tryTake();
    // Once the worker has ended, a scan must make a second one; a job queued for the first would
    // never be taken.
    scanWith(0);
    QCOMPARE(m_factory->count("dongle"), 2);
    QVERIFY(m_window->isDongleWorkerAlive());
}

void WindowTest::systemStackScanStartsAWorkerAndQueuesNothing()
{
    scanWith(1);
    QCOMPARE(m_window->adapter_index, 1);
    QCOMPARE(m_factory->count("system"), 1);
    QCOMPARE(m_factory->scripts.at(0)->jobType, QString::fromLatin1(JobTypes::type_scan));
    QVERIFY(m_factory->scripts.at(0)->address.isEmpty());
    // This worker runs its own event loop; nothing goes on the queue for it.
    QVERIFY(instQueue().isEmpty());
    QVERIFY(!m_window->scanWgt->scanBtn->isEnabled());

    // finished fills the bar and gives Scan back.
    Q_EMIT m_factory->scripts.at(0)->finished->result(QVariant(1));
    QTRY_VERIFY(m_window->scanWgt->scanBtn->isEnabled());
    // The busy range of 0 to 0 gives way to 0 to 100 at 100, a full bar.
    QCOMPARE(m_window->procBar->maximum(), 100);
    QCOMPARE(m_window->procBar->value(), 100);
}

void WindowTest::f3ScansFromTheJobPage()
{
    scanWith(0);
    // Removes the first scan's job, so the one found after F3 can only come from the key press.
    instQueue().tryTake();
    addRows({ { "dev", "AA:01", "-60" } });
    connectTo(QStringLiteral("AA:01"));
    QVERIFY(m_window->configWgt->isVisible());
    QTest::keyClick(m_window.get(), Qt::Key_F3);
    // The job page does not swallow the key: the live dongle worker gets another scan job although
    // a device is connected.
    QCOMPARE(queuedJob(), makeScanJob());
    QCOMPARE(m_window->scanWgt->devicesTable->rowCount(), 0);
    QCOMPARE(
        m_window->statusBar()->currentMessage(), QStringLiteral("Start to scan buletooth devices in 10s..."));
    // Other keys scan nothing.
    QTest::keyClick(m_window.get(), Qt::Key_F4);
    QVERIFY(instQueue().isEmpty());
}

void WindowTest::dongleDeviceClickQueuesConnectAndConnectShowsJobPage()
{
    scanWith(0);
    instQueue().tryTake();
    auto dongle = m_factory->scripts.at(0);
    // Two reports for one address and a third for another must give two rows, with the first row
    // showing the later RSSI of -58.
    for (const char *rssi : { "-60", "-58" })
        Q_EMIT dongle->dataChanged->result(
            DataPair::scanReport("VX1PRF OTA", "C0:FF:EE:00:00:01", QString(rssi).toInt()).toVariant());
    Q_EMIT dongle->dataChanged->result(DataPair::scanReport("other", "11:22:33:44:55:66", -80).toVariant());
    QTRY_COMPARE(m_window->scanWgt->devicesTable->rowCount(), 2);
    QCOMPARE(rowTexts(m_window->scanWgt->devicesTable, 0),
        (QStringList { "VX1PRF OTA", "C0:FF:EE:00:00:01", "-58" }));
    Q_EMIT dongle->finished->result(QVariant(0));
    QTRY_VERIFY(m_window->scanWgt->scanBtn->isEnabled());

    // A click on the name cell connects to the row's address.
    QTableWidget *table = m_window->scanWgt->devicesTable;
    // visualItemRect is in viewport coordinates and an item view takes its mouse events there, so
    // the click is sent to the viewport and not to the table.
    const QRect cell = table->visualItemRect(table->item(1, 0));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(queuedJob(), makeConnectJob(QStringLiteral("11:22:33:44:55:66")));
    QCOMPARE(m_factory->count("dongle"), 1);
    QCOMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("Connecting to 11:22:33:44:55:66"));
    // The table stays disabled while the connection is being made, so no second device can be
    // clicked; the connected report enables it again.
    QVERIFY(!table->isEnabled());
    QCOMPARE(m_window->procBar->maximum(), 0);

    Q_EMIT dongle->dataChanged->result(DataPair::connected(QStringLiteral("11:22:33:44:55:66")).toVariant());
    QTRY_VERIFY(m_window->configWgt->isVisible());
    QVERIFY(!m_window->scanWgt->isVisible());
    QVERIFY(table->isEnabled());
    QCOMPARE(m_window->configWgt->macLabel->text(), QStringLiteral("11:22:33:44:55:66"));
    // Connecting swaps the busy indicator for a range of 0 to 100 at 0, ready for a job's
    // progress.
    QCOMPARE(m_window->procBar->maximum(), 100);
    QCOMPARE(m_window->procBar->value(), 0);
    QCOMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("11:22:33:44:55:66"));

    // With the dongle the connect job's finished then fills the bar.
    Q_EMIT dongle->finished->result(QVariant(0));
    QTRY_COMPARE(m_window->procBar->value(), 100);
}

void WindowTest::systemStackDeviceClickStartsConnectWorker()
{
    scanWith(1);
    addRows({ { "dev", "AA:01", "-60" } });
    // Passes the RSSI cell to the slot, to show that the address is taken from the clicked row and
    // not from the clicked cell.
    m_window->onDeviceTableClicked(m_window->scanWgt->devicesTable->item(0, 2));
    // One worker for the scan and one for the connection: on the system stack each job type gets
    // its own worker, told its address when it is created instead of through the queue.
    QCOMPARE(m_factory->count("system"), 2);
    QCOMPARE(m_factory->scripts.at(1)->jobType, QString::fromLatin1(JobTypes::type_connect));
    QCOMPARE(m_factory->scripts.at(1)->address, QStringLiteral("AA:01"));
    QVERIFY(instQueue().isEmpty());
    QCOMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("Connecting to AA:01"));

    // A failed connect leaves the table disabled and shows the error red.
    Q_EMIT m_factory->scripts.at(1)->dataChanged->result(
        DataPair::error(QStringLiteral("no link")).toVariant());
    QTRY_COMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("Error: no link"));
    QCOMPARE(m_window->statusBar()->styleSheet(), QStringLiteral("color:red"));
    QVERIFY(!m_window->scanWgt->devicesTable->isEnabled());
    QVERIFY(m_window->scanWgt->isVisible());
}

void WindowTest::adapterChangeEmptiesTheTableAndEndsTheOtherScan()
{
    scanWith(0);
    auto dongle = lastOf(QStringLiteral("dongle"));
    instQueue().tryTake();
    addRows({ { "dev", "AA:01", "-60" } });
    QVERIFY(!m_window->scanWgt->scanBtn->isEnabled());
    m_window->scanWgt->adapterType->setCurrentIndex(1);
    // No row of the other transport stays to be clicked, and its scan is over for the window.
    QCOMPARE(m_window->scanWgt->devicesTable->rowCount(), 0);
    QVERIFY(m_window->scanWgt->scanBtn->isEnabled());
    // The bar leaves its busy state although the dongle has reported no end of its scan.
    QCOMPARE(m_window->procBar->maximum(), 100);
    // The stop is asked for under the dongle worker's own tag, so it concerns that worker alone.
    QVERIFY(instQueue().stopRequested(dongle->tag));
    // What the dongle still reports of that scan, and its end, change nothing.
    Q_EMIT dongle->dataChanged->result(DataPair::scanReport("late", "AA:02", -50).toVariant());
    Q_EMIT dongle->finished->result(QVariant(0));
    scanWith(1);
    auto system = lastOf(QStringLiteral("system"));
    Q_EMIT dongle->dataChanged->result(DataPair::scanReport("late", "AA:03", -50).toVariant());
    Q_EMIT system->dataChanged->result(DataPair::scanReport("sys", "BB:01", -40).toVariant());
    QTRY_COMPARE(m_window->scanWgt->devicesTable->rowCount(), 1);
    // The wait above ends as soon as one row is there. Handling the remaining events gives a late
    // dongle report its chance to appear before the exact comparison.
    QCoreApplication::processEvents();
    QCOMPARE(tableTexts(m_window->scanWgt->devicesTable), QStringList { "sys|BB:01|-40" });
    // The dongle's finished must not enable Scan while the system stack's scan is still running.
    QVERIFY(!m_window->scanWgt->scanBtn->isEnabled());
}

// Names starting with "@" are placeholders that the test body replaces, because the temporary
// folder exists only while a row runs.
void WindowTest::runRefused_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("file");
    QTest::newRow("SRAM Program, empty file") << "SRAM Program"
                                              << "";
    QTest::newRow("SRAM Program, missing file") << "SRAM Program"
                                                << "no/such/file.fs";
    QTest::newRow("embFlash Erase,Program, missing file") << "embFlash Erase,Program"
                                                          << "missing.fs";
    // Reading any of these could block the worker without bound.
    QTest::newRow("SRAM Program, a folder") << "SRAM Program"
                                            << "@dir";
    QTest::newRow("embFlash Erase,Program, a FIFO") << "embFlash Erase,Program"
                                                    << "@fifo";
    QTest::newRow("SRAM Program, a device") << "SRAM Program"
                                            << "/dev/null";
}

void WindowTest::runRefused()
{
    QFETCH(QString, operation);
    QFETCH(QString, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (file == QLatin1String("@dir"))
        file = dir.path();
    if (file == QLatin1String("@fifo")) {
        file = dir.filePath(QStringLiteral("pipe.fs"));
        // The FIFO is created but never opened here. Opening one to read with no writer waits, so
        // the refusal must come from looking at the file type.
        QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    }
    // The message depends on whether the path exists at all: "missing.fs" gives "File not found",
    // while a folder, a FIFO or /dev/null exists and gives "Not a regular file".
    const QString expected = QFileInfo::exists(file)
        ? QStringLiteral("Error: Not a regular file: %1").arg(file)
        : QStringLiteral("Error: File not found: %1").arg(file);
    ConfigWidget &c = *m_window->configWgt;
    connectTo(QStringLiteral("AA:01"));
    // Read after the connection has set up the bar, so the comparison at the end shows that a
    // refused Run leaves it untouched.
    const int value = m_window->procBar->value();
    const int maximum = m_window->procBar->maximum();
    c.operationCombobox->setCurrentText(operation);
    c.fileLineEdit->setText(file);
    // Clears any selection first, so the selected path found after the click is the work of the
    // refusal.
    c.fileLineEdit->deselect();
    QTest::mouseClick(c.runBtn, Qt::LeftButton);
    QVERIFY(instQueue().isEmpty());
    QCOMPARE(m_window->statusBar()->currentMessage(), expected);
    QCOMPARE(m_window->statusBar()->styleSheet(), QStringLiteral("color:red"));
    QCOMPARE(c.fileLineEdit->selectedText(), file);
    QCOMPARE(m_window->procBar->value(), value);
    QCOMPARE(m_window->procBar->maximum(), maximum);
}

// Only the operations that program need a readable file. Reading the ID code or only erasing must
// go through with a folder, an empty field or a missing file.
void WindowTest::runAccepted_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("file"); // "@dir" an existing folder, "@fs" an existing file
    QTest::newRow("SRAM Program, existing file") << "SRAM Program"
                                                 << "@fs";
    QTest::newRow("embFlash Erase,Program, existing file") << "embFlash Erase,Program"
                                                           << "@fs";
    QTest::newRow("Read ID Code, a folder: no file check") << "Read ID Code"
                                                           << "@dir";
    QTest::newRow("Read ID Code, empty file") << "Read ID Code"
                                              << "";
    QTest::newRow("embFlash Erase Only, missing file") << "embFlash Erase Only"
                                                       << "missing.fs";
}

void WindowTest::runAccepted()
{
    QFETCH(QString, operation);
    QFETCH(QString, file);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (file == QLatin1String("@dir"))
        file = dir.path();
    if (file == QLatin1String("@fs")) {
        file = dir.filePath(QStringLiteral("image.fs"));
        QVERIFY(fixtures::writeFsFile(file, fixtures::patternBytes(300)));
    }
    ConfigWidget &c = *m_window->configWgt;
    connectTo(QStringLiteral("AA:01"));
    // Any value strictly inside the range would do. Run must set the range and leave the value
    // alone, so 37 has to survive the click.
    m_window->procBar->setValue(37);
    c.operationCombobox->setCurrentText(operation);
    c.fileLineEdit->setText(file);
    QTest::mouseClick(c.runBtn, Qt::LeftButton);
    // For the worker that holds the connection, and for no other.
    QCOMPARE(queuedFor(lastOf(QStringLiteral("dongle"))->tag),
        makeRunJob(QStringLiteral("AA:01"), operation, file));
    QVERIFY(instQueue().isEmpty());
    QCOMPARE(m_window->procBar->minimum(), 0);
    QCOMPARE(m_window->procBar->maximum(), 100);
    QCOMPARE(m_window->procBar->value(), 37);
    QCOMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("Running..."));
    QCOMPARE(m_window->statusBar()->styleSheet(), QStringLiteral("color:blue"));

    // Run twice queues two jobs.
    QTest::mouseClick(c.runBtn, Qt::LeftButton);
    // The first job was taken out above, so two clicks leave one here.
    QCOMPARE(instQueue().size(), std::size_t(1));
}

void WindowTest::backQueuesDisconnect()
{
    connectTo(QStringLiteral("AA:01"));
    const WorkerTag dongle = lastOf(QStringLiteral("dongle"))->tag;
    // A marker text that shows Back itself writes no status; the text changes only when the
    // worker's answer arrives.
    m_window->setStatusText(QStringLiteral("kept"));
    QTest::mouseClick(m_window->configWgt->backBtn, Qt::LeftButton);
    QCOMPARE(queuedFor(dongle), makeDisconnectJob());
    QVERIFY(instQueue().isEmpty());
    QVERIFY(m_window->scanWgt->isVisible());
    QVERIFY(!m_window->configWgt->isVisible());
    QCOMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("kept"));

    // The worker's answer is a status text; the line also goes to standard output.
    m_window->onThreadDataChanged(DataPair::disconnected().toVariant());
    QCOMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("Device disconnected"));
    QCOMPARE(m_window->statusBar()->styleSheet(), QStringLiteral("color:blue"));
    // Back again while the dongle worker lives, whatever became of its link, queues the
    // disconnect job for it: it is the one to tell.
    connectTo(QStringLiteral("AA:01"));
    // The dongle worker never ended, so connectTo reused it and the job carries the same tag as
    // before.
    QTest::mouseClick(m_window->configWgt->backBtn, Qt::LeftButton);
    QCOMPARE(queuedFor(dongle), makeDisconnectJob());
}

void WindowTest::aConnectionWhoseWorkerEndedShowsItIsGone()
{
    // Both rounds use one window. Each ends with the dongle worker gone and the scan page shown,
    // so the next round starts its own worker.
    for (const bool withError : { false, true }) {
        qInfo("%s", withError ? "with an error report" : "without an error report");
        connectTo(QStringLiteral("AA:01"));
        auto dongle = lastOf(QStringLiteral("dongle"));
        ConfigWidget &c = *m_window->configWgt;
        QVERIFY(c.runBtn->isEnabled());
        if (withError)
            Q_EMIT dongle->dataChanged->result(DataPair::error(QStringLiteral("link lost")).toVariant());
        // Opening the gate makes the worker retire its queue and emit finished 1, which is how the
        // window learns that the link's owner is gone.
        dongle->release.release();
        QTRY_VERIFY(!m_window->hasLink());
        QVERIFY(!m_window->isDongleWorkerAlive());
        // Still on the job page, which shows the link is gone: Run is off, the status says why.
        QVERIFY(c.isVisible());
        QVERIFY(!c.runBtn->isEnabled());
        // A reported error stays in the status line and is not replaced by the general text when
        // the worker ends just after it.
        QCOMPARE(m_window->statusBar()->currentMessage(),
            withError ? QStringLiteral("Error: link lost") : QStringLiteral("Device disconnected"));
        // Run (called as the button would) and Back queue nothing for a worker that has ended.
        m_window->onRunBtnClicked();
        QTest::mouseClick(c.backBtn, Qt::LeftButton);
        QVERIFY(instQueue().isEmpty());
        QVERIFY(m_window->scanWgt->isVisible());
        // A click on the device starts a new dongle worker and hands it the connect job.
        const int before = m_factory->count(QStringLiteral("dongle"));
        m_window->scanWgt->devicesTable->setEnabled(true);
        addRows({ { "dev", "AA:01", "-60" } });
        m_window->onDeviceTableClicked(m_window->scanWgt->devicesTable->item(0, 0));
        // Counted against the number before the click, as the dongle workers of earlier steps are
        // still in the list of scripts.
        QCOMPARE(m_factory->count(QStringLiteral("dongle")), before + 1);
        QCOMPARE(queuedFor(lastOf(QStringLiteral("dongle"))->tag), makeConnectJob(QStringLiteral("AA:01")));
        QVERIFY(instQueue().isEmpty());
        // The next connection brings Run back.
        connectTo(QStringLiteral("AA:01"));
        QVERIFY(c.runBtn->isEnabled());
        // Ends the second worker too; otherwise connectTo in the next round would find it alive
        // and reuse it.
        lastOf(QStringLiteral("dongle"))->release.release();
        QTRY_VERIFY(!m_window->isDongleWorkerAlive());
        QTest::mouseClick(c.backBtn, Qt::LeftButton);
    }
}

void WindowTest::jobsReachOnlyTheirWorker()
{
    // A dongle worker alive and idle, and a system-stack connection on the job page.
    scanWith(0);
    auto dongle = lastOf(QStringLiteral("dongle"));
    // Takes the dongle's scan job away, so its later queue size of 0 means that no job of the
    // other connection landed there.
    QCOMPARE(queuedFor(dongle->tag), makeScanJob());
    scanWith(1);
    addRows({ { "dev", "AA:01", "-60" } });
    m_window->onDeviceTableClicked(m_window->scanWgt->devicesTable->item(0, 0));
    auto link = lastOf(QStringLiteral("system"));
    QCOMPARE(link->jobType, QString::fromLatin1(JobTypes::type_connect));
    QVERIFY(link->tag != dongle->tag);
    Q_EMIT link->dataChanged->result(DataPair::connected(QStringLiteral("AA:01")).toVariant());
    QTRY_VERIFY(m_window->configWgt->isVisible());

    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(m_window->configWgt->runBtn, Qt::LeftButton);
    QTest::mouseClick(m_window->configWgt->backBtn, Qt::LeftButton);
    QCOMPARE(instQueue().size(dongle->tag), std::size_t(0));
    // Back: the runs not begun go, the one under way is asked to stop, the disconnect follows.
    QCOMPARE(instQueue().size(link->tag), std::size_t(1));
    QVERIFY(instQueue().stopRequested(link->tag));
    // The connection ends with jobs still queued for it: they go with it.
    link->release.release();
    QTRY_VERIFY(link->ended);
    // The worker retires its tag before it sets ended, so once ended is seen the queue can be
    // checked without further waiting.
    QCOMPARE(instQueue().size(link->tag), std::size_t(0));
    // A retired tag takes no new jobs: put returns false, so nothing can pile up for a worker that
    // will never read it.
    QVERIFY(!instQueue().put(QueueItem(makeDisconnectJob(), link->tag)));
    QVERIFY(m_window->isDongleWorkerAlive());
}

void WindowTest::aNewLinkToTheDeviceWaitsForTheOldOneToClose()
{
    scanWith(1);
    addRows({ { "dev", "AA:01", "-60" } });
    // Ends the scan worker first, so that the only system-stack worker still running later is the
    // one that holds the link.
    lastOf(QStringLiteral("system"))->release.release();
    QTRY_VERIFY(m_window->scanWgt->scanBtn->isEnabled());
    m_window->onDeviceTableClicked(m_window->scanWgt->devicesTable->item(0, 0));
    auto old = lastOf(QStringLiteral("system"));
    Q_EMIT old->dataChanged->result(DataPair::connected(QStringLiteral("AA:01")).toVariant());
    QTRY_VERIFY(m_window->configWgt->isVisible());
    // A run followed by Back leaves the page while the worker, still held at its gate, keeps the
    // link.
    QTest::mouseClick(m_window->configWgt->runBtn, Qt::LeftButton);
    QTest::mouseClick(m_window->configWgt->backBtn, Qt::LeftButton);

    // The old link is still open: the click waits for it.
    const int workers = m_factory->count(QStringLiteral("system"));
    m_window->onDeviceTableClicked(m_window->scanWgt->devicesTable->item(0, 0));
    QCOMPARE(m_factory->count(QStringLiteral("system")), workers);
    QCOMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("Connecting to AA:01"));
    // The system stack reports the disconnect before it closes the link: still waiting.
    Q_EMIT old->msgChanged->result(QVariant(QStringLiteral("Process: Programmed Failed")));
    Q_EMIT old->progressChanged->result(QVariant(55));
    Q_EMIT old->dataChanged->result(DataPair::disconnected().toVariant());
    // Nothing signals that no worker was started, so the test gives the window 50 ms of event
    // handling in which a premature one would show.
    QTest::qWait(50);
    QCOMPARE(m_factory->count(QStringLiteral("system")), workers);
    // Closed with the worker's end: now the new link is made.
    old->release.release();
    // The window remembers the address from the earlier click and connects by itself once the old
    // worker has ended. There are two system workers before that, the scan's and the old link's,
    // and three after it.
    QTRY_COMPARE(m_factory->count(QStringLiteral("system")), workers + 1);
    auto next = lastOf(QStringLiteral("system"));
    QCOMPARE(next->jobType, QString::fromLatin1(JobTypes::type_connect));
    QCOMPARE(next->address, QStringLiteral("AA:01"));
    Q_EMIT next->dataChanged->result(DataPair::connected(QStringLiteral("AA:01")).toVariant());
    QTRY_VERIFY(m_window->configWgt->isVisible());
    // Nothing the old link sent after Back reached a page.
    QVERIFY(
        !paragraphs(m_window->configWgt->msgTableWgt).contains(QStringLiteral("Process: Programmed Failed")));
    // The old link's progress of 55 was dropped, so the new connection starts from 0.
    QCOMPARE(m_window->procBar->value(), 0);
}

void WindowTest::fileChoiceIsRemembered()
{
    setting().remove(QLatin1String(SETTING_FSFILE));
    QStringList starts;
    QString answer = QStringLiteral("/tmp/chosen.fs");
    // Stands in for the modal dialog, which would block an offscreen test. It holds starts and
    // answer by reference, so the test can change the answer between clicks and read back the
    // folder each dialog was opened at.
    m_window->setFileDialog(
        [&](QWidget *parent, const QString &caption, const QString &dir, const QString &filter) {
            // On failure QCOMPARE leaves its function with a plain return, which does not compile
            // where a QString is expected. The checks therefore sit in a void lambda that is
            // called on the spot.
            [&] {
                QCOMPARE(parent, static_cast<QWidget *>(m_window.get()));
                QCOMPARE(caption, QStringLiteral("Open Programming File"));
                QCOMPARE(filter, QStringLiteral("FS Files (*.fs);;All files (*)"));
            }();
            starts << dir;
            return answer;
        });
    ConfigWidget &c = *m_window->configWgt;
    connectTo(QStringLiteral("AA:01"));
    QTest::mouseClick(c.fileSelBtn, Qt::LeftButton);
    QCOMPARE(c.fileLineEdit->text(), QStringLiteral("/tmp/chosen.fs"));
    QCOMPARE(setting().value(QLatin1String(SETTING_FSFILE)).toString(), QStringLiteral("/tmp/chosen.fs"));

    // Cancelled: nothing changes; the next dialog starts at the remembered file.
    answer.clear();
    QTest::mouseClick(c.fileSelBtn, Qt::LeftButton);
    QCOMPARE(c.fileLineEdit->text(), QStringLiteral("/tmp/chosen.fs"));
    QCOMPARE(setting().value(QLatin1String(SETTING_FSFILE)).toString(), QStringLiteral("/tmp/chosen.fs"));
    // The first dialog opens at home: the default "c:" names no folder here.
    QCOMPARE(starts, (QStringList { QDir::homePath(), "/tmp/chosen.fs" }));

    // A remembered file whose folder has gone since opens at home too.
    setting().setValue(QLatin1String(SETTING_FSFILE), QStringLiteral("/no/such/folder/old.fs"));
    // The answer is still empty, so this dialog counts as cancelled and only its starting folder
    // is of interest.
    QTest::mouseClick(c.fileSelBtn, Qt::LeftButton);
    QCOMPARE(starts.last(), QDir::homePath());
    setting().setValue(QLatin1String(SETTING_FSFILE), QStringLiteral("/tmp/chosen.fs"));

    // The store is the organisation's, with no application name, and survives a new window.
    setting().sync();
    // Reads the value back through a separate QSettings object, after sync has written it, so the
    // key and the organisation name are checked independently of the window's store.
    QSettings again(QStringLiteral("Quarnel BLE Programmer"), QString());
    QCOMPARE(again.value(QStringLiteral("fsfile")).toString(), QStringLiteral("/tmp/chosen.fs"));
    // Shows that the redirection took effect and the file lies in the temporary folder.
    QVERIFY(again.fileName().startsWith(m_settingsDir.path()));
}

void WindowTest::workerMessagesProgressAndErrors()
{
    scanWith(1);
    auto scan = m_factory->scripts.at(0);
    // Switches to the dongle for the connection while the system-stack scan worker still lives, so
    // two workers have carriers to write on.
    connectTo(QStringLiteral("AA:01"));
    auto s = lastOf(QStringLiteral("dongle"));
    // Only the connection the page shows writes to it.
    Q_EMIT scan->msgChanged->result(QVariant(QStringLiteral("from the scan worker")));
    Q_EMIT scan->progressChanged->result(QVariant(7));
    Q_EMIT s->msgChanged->result(QVariant(QStringLiteral("Process: SRAM Program.")));
    Q_EMIT s->msgChanged->result(QVariant(QStringLiteral("<i>from the device</i>")));
    Q_EMIT s->progressChanged->result(QVariant(42));
    // Signals sent from one thread to one receiver arrive in order, so once 42 is shown the scan
    // worker's message and its 7 have been handled and dropped.
    QTRY_COMPARE(m_window->procBar->value(), 42);
    QCOMPARE(paragraphs(m_window->configWgt->msgTableWgt),
        (QStringList { "Process: SRAM Program.", "<i>from the device</i>" }));

    Q_EMIT s->dataChanged->result(DataPair::error(QStringLiteral("Error, Erasing timeout")).toVariant());
    // The prefix is added even to a text that begins with "Error" itself.
    QTRY_COMPARE(m_window->statusBar()->currentMessage(), QStringLiteral("Error: Error, Erasing timeout"));
    QCOMPARE(m_window->statusBar()->styleSheet(), QStringLiteral("color:red"));
    // A finished enables Scan even on the job page; the failed page keeps the progress reached
    // and says what failed.
    Q_EMIT s->finished->result(QVariant(1));
    QTRY_VERIFY(m_window->scanWgt->scanBtn->isEnabled());
    QVERIFY(m_window->configWgt->isVisible());
    // After an error the end of the worker does not fill the bar to 100, which would look like
    // success.
    QCOMPARE(m_window->procBar->value(), 42);
    QCOMPARE(paragraphs(m_window->configWgt->msgTableWgt).last(),
        QStringLiteral(
            "Job failed: Error, Erasing timeout. The connection is closed; Back leads to the scan page."));
}

void WindowTest::closeDuringJobIsBounded()
{
    scanWith(0);
    auto dongle = m_factory->scripts.at(0);
    // Makes sure the worker is inside run before the window closes; otherwise the short wait below
    // would not be testing a job under way.
    QVERIFY(dongle->started.tryAcquire(1, 10000));
    QVERIFY(qthreadQuit().load() == 0);
    QVERIFY(m_window->close());
    // Closing raises the process-wide quit flag, which real workers can watch; the scripted one
    // stays at its gate and so plays a job that does not react.
    QCOMPARE(qthreadQuit().load(), 1);
    QVERIFY(!m_window->isVisible());
    // The worker is still inside its job: the bounded wait gives up instead of hanging.
    QVERIFY(!waitForWorkers(50));
    QVERIFY(!dongle->ended);
    dongle->release.release();
    // With the gate open the same wait succeeds well within its limit.
    QVERIFY(waitForWorkers(30000));
    QVERIFY(dongle->ended);
}

void WindowTest::systemStackEndToEnd()
{
    // The factory reads this at each request for a system-stack worker, so it must be set before
    // the scan. Workers made this way leave no Script, and the test follows them through the
    // window and the device.
    m_factory->useFakeSystemStack = true;
    const QString address = m_factory->device.address();
    scanWith(1);
    QTRY_COMPARE(m_window->scanWgt->devicesTable->rowCount(), 1);
    QCOMPARE(rowTexts(m_window->scanWgt->devicesTable, 0),
        (QStringList { m_factory->device.name(), address, "-60" }));
    QTRY_VERIFY(m_window->scanWgt->scanBtn->isEnabled());

    m_window->onDeviceTableClicked(m_window->scanWgt->devicesTable->item(0, 0));
    QTRY_VERIFY(m_window->configWgt->isVisible());
    QCOMPARE(m_window->configWgt->macLabel->text(), address);
    // One real worker scanned and a second one holds the connection.
    QCOMPARE(m_factory->fakeSystemWorkers, 2);

    ConfigWidget &c = *m_window->configWgt;
    QTemporaryDir dir;
    const QString fs = dir.filePath(QStringLiteral("image.fs"));
    QVERIFY(fixtures::writeFsFile(fs, fixtures::patternBytes(3000)));
    c.operationCombobox->setCurrentText(QStringLiteral("SRAM Program"));
    c.fileLineEdit->setText(fs);
    // Records each change of the bar, because polling could miss the short-lived values between
    // start and end.
    QList<int> values;
    connect(m_window->procBar, &QProgressBar::valueChanged, this, [&values](int v) { values << v; });
    QTest::mouseClick(c.runBtn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        paragraphs(c.msgTableWgt).contains(QStringLiteral("Process: Programmed Successfully")), 60000);
    // Looks at the simulated device itself, so the success message is backed by the data having
    // arrived there.
    QVERIFY(m_factory->device.sramConfigured());
    // At least one value strictly between 0 and 100 proves that progress was reported during the
    // transfer and not just at its ends.
    QVERIFY(std::any_of(values.begin(), values.end(), [](int v) { return v > 0 && v < 100; }));

    // A second job over the same connection: the worker must return to its job loop after the
    // first.
    c.operationCombobox->setCurrentText(QStringLiteral("Read ID Code"));
    QTest::mouseClick(c.runBtn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        paragraphs(c.msgTableWgt).contains(QStringLiteral("read back: 0x0100481b")), 30000);

    QTest::mouseClick(c.backBtn, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_window->statusBar()->currentMessage(), QStringLiteral("Device disconnected"), 30000);
    // The worker has to end by itself after the disconnect, as no quit has been requested yet at
    // this point.
    QTRY_COMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
}

void WindowTest::programFolderIsTheExecutablesFolder()
{
    // Canonical paths are compared because either path could otherwise run through a symbolic link
    // and differ in spelling for the same folder.
    QCOMPARE(programFolder(), QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath());
    const QString before = QDir::currentPath();
    // Moves elsewhere first, so the check cannot pass merely because the test was started from the
    // program folder.
    QDir::setCurrent(QDir::tempPath());
    enterProgramFolder();
    QCOMPARE(QDir::currentPath(), programFolder());
    // The current folder belongs to the whole process, and other tests use relative file names.
    QDir::setCurrent(before);
}

void WindowTest::aWorkerNeverWaitsForAFreePoolThread()
{
    QThreadPool *pool = QThreadPool::globalInstance();
    const int before = pool->maxThreadCount();
    // With one thread allowed, and the dongle worker holding it until its gate opens, a worker
    // that had to queue for the pool would never start.
    pool->setMaxThreadCount(1);
    scanWith(0); // the dongle worker takes the only thread for its whole life
    scanWith(1);
    for (const auto &script : m_factory->scripts)
        QVERIFY(script->started.tryAcquire(1, 10000));
    // Both workers sit at their gates, so they must be released before the wait or it would run
    // its full 30 seconds and fail.
    m_factory->releaseAll();
    QVERIFY(pool->waitForDone(30000));
    // The pool is global and later users expect the earlier limit.
    pool->setMaxThreadCount(before);
}

// Supplies main with the application object and runs the private slots as tests. The class with
// Q_OBJECT is declared in a source file, so the generated moc code is included right after it.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
