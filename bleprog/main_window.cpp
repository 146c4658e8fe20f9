#include "bleprog/main_window.h"

#include "ble/ota_image.h"
#include "ble/pacer.h"
#include "ble/run_jobs.h"
#include "ble/shared_state.h"
#include "bleprog/config_widget.h"
#include "bleprog/scan_widget.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>

namespace ble::ui {

namespace {

QStringList textsOf(const QVariantList &values)
{
    QStringList texts;
    for (const QVariant &value : values)
        texts << value.toString();
    return texts;
}

/// A data pair from a carrier: a DataPair, or a [type, values] list.
bool toDataPair(const QVariant &pkg, DataPair &pair)
{
    if (pkg.canConvert<DataPair>() && pkg.userType() == qMetaTypeId<DataPair>()) {
        pair = pkg.value<DataPair>();
        return true;
    }
    const QVariantList list = pkg.toList();
    if (list.size() == 2) {
        pair.jobType = list.at(0).toString();
        pair.values = list.at(1).toList();
        return true;
    }
    return false;
}

} // namespace

MainWindow::MainWindow(WorkerFactory &factory, QWidget *parent)
    : QMainWindow(parent)
    , m_factory(factory)
    , m_fileDialog([](QWidget *p, const QString &caption, const QString &dir, const QString &filter) {
        return QFileDialog::getOpenFileName(p, caption, dir, filter);
    })
{
    setWindowTitle(QStringLiteral("Quarnel BLE Programmer (Alpha) Version %1").arg(QLatin1String(VERSION)));

    centralWgt = new QWidget;
    mainlayout = new QVBoxLayout;
    mainlayout->setContentsMargins(0, 0, 0, 0);

    createHeaderWgt();
    createProcessBar();

    scanWgt = new ScanWidget;
    connect(scanWgt->scanBtn, &QPushButton::clicked, this, &MainWindow::onScanBtnClicked);
    connect(scanWgt->devicesTable, &QTableWidget::itemClicked, this, &MainWindow::onDeviceTableClicked);
    connect(scanWgt->adapterType, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
        &MainWindow::onAdapterChanged);

    configWgt = new ConfigWidget;
    connect(configWgt->runBtn, &QPushButton::clicked, this, &MainWindow::onRunBtnClicked);
    connect(configWgt->backBtn, &QPushButton::clicked, this, &MainWindow::onBackBtnClicked);
    connect(configWgt->fileSelBtn, &QPushButton::clicked, this, &MainWindow::onFileSelBtn);
    configWgt->hide();

    mainlayout->addWidget(scanWgt);
    mainlayout->addWidget(configWgt);
    mainlayout->addStretch();

    centralWgt->setLayout(mainlayout);
    setCentralWidget(centralWgt);

    setStatusText(QStringLiteral("Welcome"), QStringLiteral("black"));
    adapter_index = 0;
}

MainWindow::~MainWindow() = default;

void MainWindow::createHeaderWgt()
{
    // Our own fixed markup; the only label that is shown as rich text.
    auto *headerWgt
        = new QLabel(QStringLiteral("<H2><font color=white>Quarnel VX1PRF-4 Bluetooth-LE</font><.H2>"));
    headerWgt->setFixedHeight(60);
    headerWgt->setStyleSheet(QStringLiteral("background-color:  rgb(5, 166, 240)"));
    mainlayout->addWidget(headerWgt);
    mainlayout->setSpacing(0);
}

void MainWindow::createProcessBar()
{
    procBar = new QProgressBar;
    procBar->setStyleSheet(QStringLiteral("border: 0px"));
    procBar->setTextVisible(false);
    procBar->setFixedHeight(15);
    procBar->setRange(0, 1);
    procBar->setValue(0);
    mainlayout->addWidget(procBar);
}

QSize MainWindow::sizeHint() const
{
    return QSize(700, 450);
}

void MainWindow::setStatusText(const QString &text, const QString &color, int time)
{
    const QString shown = text.toLower().contains(QLatin1String("error")) ? QStringLiteral("red") : color;
    statusBar()->setStyleSheet(QStringLiteral("color:%1").arg(shown));
    statusBar()->showMessage(text, time * 1000);
}

MainWindow::Record MainWindow::startWorker(bool dongle, const QString &jobType, const QString &address)
{
    auto record = std::make_shared<WorkerRecord>();
    record->tag = instQueue().newTag();
    record->dongle = dongle;
    NewWorker worker = dongle ? m_factory.createDongleWorker(record->tag)
                              : m_factory.createSystemBleWorker(jobType, address, record->tag);
    const WorkerCarriers c = worker.carriers;
    // Workers emit on pool threads; every result is handled later on this thread, in order.
    connect(
        c.dataChanged, &WorkSignals::result, this,
        [this, record](const QVariant &pkg) { onWorkerData(record, pkg); }, Qt::QueuedConnection);
    connect(
        c.finished, &WorkSignals::result, this,
        [this, record](const QVariant &value) { onWorkerFinished(record, value); }, Qt::QueuedConnection);
    // Only the connection the job page shows writes to it; a connection left writes nowhere.
    connect(
        c.msgChanged, &WorkSignals::result, configWgt,
        [this, record](const QVariant &msg) {
            if (record == m_link)
                configWgt->setOutputMsg(msg.toString());
        },
        Qt::QueuedConnection);
    connect(
        c.progressChanged, &WorkSignals::result, procBar,
        [this, record](const QVariant &percent) {
            if (record == m_link)
                procBar->setValue(percent.toInt());
        },
        Qt::QueuedConnection);
    // A worker whose carriers go away has ended, whether or not its end was heard.
    connect(c.finished, &QObject::destroyed, this, [this, record] { workerEnded(record); });

    QRunnable *runnable = worker.runnable.release();
    runnable->setAutoDelete(true);
    // Workers hold their thread for a whole scan, connection or dongle life; one left waiting
    // for a free thread behind them would never start, so the pool grows to take it now.
    QThreadPool *pool = QThreadPool::globalInstance();
    if (pool->activeThreadCount() >= pool->maxThreadCount())
        pool->setMaxThreadCount(pool->activeThreadCount() + 1);
    pool->start(runnable);
    m_workers.push_back(record);
    return record;
}

void MainWindow::queueForDongle(const QVariantList &job)
{
    // Only a dongle worker serves dongle jobs, so only its own liveness counts here.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!isDongleWorkerAlive())
            m_dongle = startWorker(true);
        if (instQueue().put(QueueItem(job, m_dongle->tag)))
            return;
        // It ended a moment ago and refuses the job; its end is still on the way here.
        workerEnded(m_dongle);
    }
}

void MainWindow::onWorkerData(const Record &worker, const QVariant &pkg)
{
    DataPair pair;
    if (!toDataPair(pkg, pair))
        return;
    const QString text = pair.values.value(1).toString();
    if (pair.jobType == QLatin1String(JobTypes::type_scan)) {
        // Rows come only from the scan the window waits for, on the transport in use.
        if (worker == m_current)
            onThreadDataChanged(pkg);
        return;
    }
    if (pair.jobType == QLatin1String(JobTypes::type_connect)) {
        if (pair.values.value(0).isValid() && pair.values.value(0).toInt() == 0 && !worker->ended) {
            worker->linkAddress = text;
            m_link = worker;
            m_current = worker;
            configWgt->runBtn->setEnabled(true);
        }
        onThreadDataChanged(pkg);
        return;
    }
    // The dongle reports its disconnect once the link is closed; the system stack just before.
    if (pair.jobType == QLatin1String(JobTypes::type_disconnect) && worker->dongle)
        linkClosed(worker);
    if (pair.jobType == QLatin1String("any")) {
        worker->errorShown = true;
        if (worker == m_link && configWgt->isVisible())
            showFailure(worker, text);
    }
    if (isShown(worker))
        onThreadDataChanged(pkg);
    else
        writeConsoleLine(QStringLiteral("values[1]: %1").arg(text));
}

void MainWindow::showFailure(const Record &worker, const QString &text)
{
    worker->failedOnPage = true;
    const QString prefix = QStringLiteral("Error: ");
    const QString failure = text.startsWith(prefix) ? text.mid(prefix.size()) : text;
    configWgt->setOutputMsg(
        QStringLiteral("Job failed: %1. The connection is closed; Back leads to the scan page.")
            .arg(failure));
}

void MainWindow::onWorkerFinished(const Record &worker, const QVariant &value)
{
    const bool shown = isShown(worker);
    // finished 0 follows each dongle job; 1 is every worker's end.
    if (value.toInt() == 1)
        workerEnded(worker);
    if (!shown)
        return;
    if (worker == m_current)
        m_scanning = false;
    if (worker->failedOnPage) {
        // The failed page keeps the progress it reached; a full bar would read as done.
        scanWgt->scanBtn->setEnabled(true);
        return;
    }
    onThreadFinished(value);
}

void MainWindow::workerEnded(const Record &worker)
{
    if (worker->ended)
        return;
    worker->ended = true;
    instQueue().retire(worker->tag);
    m_workers.erase(std::remove(m_workers.begin(), m_workers.end(), worker), m_workers.end());
    if (m_dongle == worker)
        m_dongle.reset();
    linkClosed(worker);
    if (m_link != worker)
        return;
    // The job page's connection is gone: Run would reach nobody.
    m_link.reset();
    configWgt->runBtn->setEnabled(false);
    if (configWgt->isVisible() && !worker->errorShown)
        setStatusText(DataPair::disconnected().values.value(1).toString(), QStringLiteral("blue"), 5);
}

void MainWindow::linkClosed(const Record &worker)
{
    if (worker->linkAddress.isEmpty())
        return;
    const QString address = worker->linkAddress;
    worker->linkAddress.clear();
    if (!m_waitingConnect || m_waitingConnect->second.compare(address, Qt::CaseInsensitive) != 0)
        return;
    const auto [adapter, waiting] = *m_waitingConnect;
    if (linkHeldElsewhere(waiting, adapter == 0))
        return;
    m_waitingConnect.reset();
    connectNow(adapter, waiting);
}

bool MainWindow::linkHeldElsewhere(const QString &address, bool dongle) const
{
    return std::any_of(m_workers.begin(), m_workers.end(), [&](const Record &r) {
        return !r->ended && !(dongle && r->dongle)
            && r->linkAddress.compare(address, Qt::CaseInsensitive) == 0;
    });
}

bool MainWindow::jobUnderWay() const
{
    return std::any_of(
        m_workers.begin(), m_workers.end(), [](const Record &r) { return instQueue().isRunning(r->tag); });
}

void MainWindow::onAdapterChanged(int)
{
    // Rows of the other transport would connect through the wrong one.
    scanWgt->devicesTable->clearContents();
    scanWgt->devicesTable->setRowCount(0);
    scanWgt->devicesTable->setEnabled(true);
    if (!m_scanning && !m_waitingConnect)
        return;
    if (m_scanning && m_current && m_current->dongle)
        instQueue().requestStop(m_current->tag);
    m_scanning = false;
    m_waitingConnect.reset();
    m_current.reset();
    scanWgt->scanBtn->setEnabled(true);
    procBar->setRange(0, 100);
    procBar->setValue(0);
}

void MainWindow::onScanBtnClicked()
{
    adapter_index = scanWgt->adapterType->currentIndex();
    m_waitingConnect.reset();
    if (adapter_index == 0) {
        queueForDongle(makeScanJob());
        m_current = m_dongle;
    } else {
        m_current = startWorker(false, QString::fromLatin1(JobTypes::type_scan));
    }
    m_scanning = true;

    scanWgt->devicesTable->setEnabled(true);
    scanWgt->devicesTable->clearContents();
    scanWgt->devicesTable->setRowCount(0);
    scanWgt->scanBtn->setEnabled(false);
    procBar->setRange(0, 0);
    setStatusText(QStringLiteral("Start to scan buletooth devices in 10s..."), QStringLiteral("blue"), 10);
}

void MainWindow::onDeviceTableClicked(QTableWidgetItem *item)
{
    if (!item)
        return;
    const QTableWidgetItem *addressItem = scanWgt->devicesTable->item(item->row(), 1);
    const QString address = addressItem ? addressItem->text() : QString();

    // One link per device: a link still closing (after Back) goes first.
    m_waitingConnect.reset();
    if (linkHeldElsewhere(address, adapter_index == 0)) {
        m_waitingConnect = std::make_pair(adapter_index, address);
        m_current.reset();
    } else {
        connectNow(adapter_index, address);
    }

    setStatusText(QStringLiteral("Connecting to %1").arg(address), QStringLiteral("blue"), 5);
    scanWgt->devicesTable->setEnabled(false);
    procBar->setRange(0, 0);
}

void MainWindow::connectNow(int adapter, const QString &address)
{
    // The dongle worker of the last scan serves it; after a failure that ended it, a new one.
    if (adapter == 0) {
        queueForDongle(makeConnectJob(address));
        m_current = m_dongle;
    } else {
        m_current = startWorker(false, QString::fromLatin1(JobTypes::type_connect), address);
    }
}

void MainWindow::onRunBtnClicked()
{
    const QString operation = configWgt->operationCombobox->currentText();
    const QString file = configWgt->fileLineEdit->text();
    const bool sendsBitstream = operation == QLatin1String(vx::SRAM_PROGRAM)
        || operation == QLatin1String(vx::EMBEDED_FLASH_ERASE_PROGRAM);
    if (sendsBitstream && !QFileInfo::exists(file)) {
        configWgt->fileLineEdit->setSelection(0, file.size());
        setStatusText(QStringLiteral("Error: File not found: %1").arg(file));
        return;
    }
    // A FIFO, a device, a socket or a folder: reading it could block the worker without bound.
    if (sendsBitstream && !isRegularFile(file)) {
        configWgt->fileLineEdit->setSelection(0, file.size());
        setStatusText(QStringLiteral("Error: Not a regular file: %1").arg(file));
        return;
    }
    const QueueItem job(
        makeRunJob(configWgt->macLabel->text(), operation, file), m_link ? m_link->tag : UNTAGGED);
    if (!hasLink() || !instQueue().put(job)) {
        // The connection's worker has ended (its end may still be on the way): nothing to run on.
        if (m_link)
            workerEnded(m_link);
        configWgt->runBtn->setEnabled(false);
        return;
    }
    procBar->setRange(0, 100);
    setStatusText(QStringLiteral("Running..."), QStringLiteral("blue"), 50);
}

void MainWindow::onBackBtnClicked()
{
    // A connection whose worker has ended needs no disconnect, and nobody would take one. A job
    // under way stops at its next step, and the runs queued behind it go.
    if (hasLink()) {
        const WorkerTag tag = m_link->tag;
        instQueue().dropJobs(tag, QString::fromLatin1(JobTypes::type_run));
        instQueue().requestStop(tag);
        instQueue().put(QueueItem(makeDisconnectJob(), tag));
    }
    m_link.reset();
    configWgt->hide();
    scanWgt->show();
}

void MainWindow::onFileSelBtn()
{
    QString start = setting().value(QLatin1String(SETTING_FSFILE), QStringLiteral("c:")).toString();
    // The first start's "c:", or a file whose folder has gone, names no place here.
    const QFileInfo remembered(start);
    if (!remembered.isAbsolute() || !remembered.absoluteDir().exists())
        start = QDir::homePath();
    const QString path = m_fileDialog(this, QStringLiteral("Open Programming File"), start,
        QStringLiteral("FS Files (*.fs);;All files (*)"));
    if (path.isEmpty())
        return;
    configWgt->fileLineEdit->setText(path);
    setting().setValue(QLatin1String(SETTING_FSFILE), path);
}

void MainWindow::onThreadDataChanged(const QVariant &pkg)
{
    DataPair pair;
    if (!toDataPair(pkg, pair))
        return;
    const QVariant code = pair.values.value(0);
    const QString text = pair.values.value(1).toString();

    if (pair.jobType == QLatin1String(JobTypes::type_scan)) {
        scanWgt->updateDevice(textsOf(pair.values));
    } else if (pair.jobType == QLatin1String(JobTypes::type_connect)) {
        scanWgt->devicesTable->setEnabled(true);
        setStatusText(text, QStringLiteral("blue"), 5);
        if (code.toInt() == 0 && code.isValid()) {
            scanWgt->hide();
            configWgt->macLabel->setText(text);
            configWgt->show();
            procBar->setRange(0, 100);
            procBar->setValue(0);
        }
    } else {
        writeConsoleLine(QStringLiteral("values[1]: %1").arg(text));
        setStatusText(text, QStringLiteral("blue"), 5);
    }
}

void MainWindow::onThreadFinished(const QVariant &)
{
    procBar->setRange(0, 100);
    procBar->setValue(100);
    scanWgt->scanBtn->setEnabled(true);
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_F3)
        onScanBtnClicked();
    QMainWindow::keyPressEvent(event);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (jobUnderWay()) {
        QMessageBox box(QMessageBox::Warning, windowTitle(),
            QStringLiteral("A job is running. Closing now stops the job and can leave the FPGA's flash "
                           "partly written."),
            QMessageBox::Close | QMessageBox::Cancel, this);
        box.setDefaultButton(QMessageBox::Cancel);
        if (box.exec() != QMessageBox::Close) {
            event->ignore();
            return;
        }
    }
    // A job under way stops at its next step; idle workers see the flag between jobs.
    for (const Record &worker : m_workers)
        instQueue().requestStop(worker->tag);
    requestQuit();
    hide();
    defaultPacer().sleepMs(m_closePauseMs);
    QMainWindow::closeEvent(event);
}

} // namespace ble::ui
