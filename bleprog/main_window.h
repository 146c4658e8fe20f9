#pragma once

#include "ble/shared_state.h"
#include "bleprog/worker_factory.h"

#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QCloseEvent;
class QKeyEvent;
class QProgressBar;
class QTableWidgetItem;
class QVBoxLayout;

namespace ble::ui {

class ConfigWidget;
class ScanWidget;

/**
 * The one window of the programmer: header, progress bar, the scan page and the job page,
 * and the status bar. Its slots turn clicks and F3 into jobs on instQueue for the workers it
 * starts, and turn the workers' queued results into page, progress and status updates. It
 * never touches a device.
 */
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    /// Opens the file chooser: (parent, caption, starting place, filter) to the chosen path.
    using FileDialog = std::function<QString(QWidget *, const QString &, const QString &, const QString &)>;

    /// @param factory makes the workers; must outlive the window and every worker it made.
    explicit MainWindow(WorkerFactory &factory, QWidget *parent = nullptr);
    ~MainWindow() override;

    /// 700 x 450.
    QSize sizeHint() const override;

    /**
     * Shows @p text in the status bar for @p time seconds in @p color; a text that holds
     * "error" in any letter case is always shown red. Shown as plain text.
     */
    void setStatusText(const QString &text, const QString &color = QStringLiteral("blue"), int time = 15);

    /// True from the start of a dongle worker until that worker reports that it has ended.
    bool isDongleWorkerAlive() const { return m_dongle && !m_dongle->ended; }
    /// True while the job page's connection is held by a worker that has not ended.
    bool hasLink() const { return m_link && !m_link->ended; }

    /// Replaces the standard open-file dialog (tests).
    void setFileDialog(FileDialog dialog) { m_fileDialog = std::move(dialog); }
    /// The pause of the window thread when the window closes, in ms (default 500).
    void setClosePauseMs(int ms) { m_closePauseMs = ms; }

    QWidget *centralWgt = nullptr;
    QVBoxLayout *mainlayout = nullptr;
    QProgressBar *procBar = nullptr;
    ScanWidget *scanWgt = nullptr;
    ConfigWidget *configWgt = nullptr;
    /// Transport of the last scan: 0 the dongle, 1 the system stack.
    int adapter_index = 0;

public Q_SLOTS:
    void onScanBtnClicked();
    void onDeviceTableClicked(QTableWidgetItem *item);
    void onRunBtnClicked();
    void onBackBtnClicked();
    void onFileSelBtn();
    /// @param pkg a ble::DataPair.
    void onThreadDataChanged(const QVariant &pkg);
    /// @param value 0 after a dongle job, 1 when a worker ends; not looked at here.
    void onThreadFinished(const QVariant &value);
    /// Another transport: the table empties and a scan under way is no longer the window's.
    void onAdapterChanged(int index);

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    /// What the window knows of one worker it started.
    struct WorkerRecord {
        WorkerTag tag = UNTAGGED; ///< the worker's items on instQueue carry it
        bool dongle = false;
        bool ended = false; ///< it said so (finished 1), or it was found gone
        bool errorShown = false; ///< its error report reached the status bar
        QString linkAddress; ///< the device of the link it holds open; empty when none
        bool failedOnPage = false; ///< its failure ended the connection the job page shows
    };
    using Record = std::shared_ptr<WorkerRecord>;

    void createHeaderWgt();
    void createProcessBar();
    /// Makes a worker with a tag of its own, connects its carriers and starts it on the global
    /// pool, which then owns it.
    Record startWorker(bool dongle, const QString &jobType = QString(), const QString &address = QString());
    /// Puts @p job for the dongle worker, starting one when none is alive (also when the last
    /// one has just ended and its end has not reached the window yet).
    void queueForDongle(const QVariantList &job);
    void onWorkerData(const Record &worker, const QVariant &pkg);
    void onWorkerFinished(const Record &worker, const QVariant &value);
    /// The worker has ended: nothing more goes to it, and a connection it held is gone.
    void workerEnded(const Record &worker);
    /// The link @p worker held is closed; a connect waiting for that device starts now.
    void linkClosed(const Record &worker);
    /// @return true when a worker other than the one that would serve the connect still holds a
    ///         link to @p address (the dongle closes its own link first, in its job order).
    bool linkHeldElsewhere(const QString &address, bool dongle) const;
    void connectNow(int adapter, const QString &address);
    /// Results of a worker the window has moved on from are not shown.
    bool isShown(const Record &worker) const { return worker == m_current || worker == m_link; }
    /// True while a worker is inside a run job.
    bool jobUnderWay() const;
    /// The job page's connection failed: the page says so and keeps the progress reached.
    void showFailure(const Record &worker, const QString &text);

    WorkerFactory &m_factory;
    FileDialog m_fileDialog;
    int m_closePauseMs = 500;
    /// The dongle worker alive, if any.
    Record m_dongle;
    /// The worker holding the connection the job page shows; unset after Back or its end.
    Record m_link;
    /// The worker the window's present state is about: the scan, the connect, the link shown, or
    /// the link just left with Back. Scan rows, status texts and ends of other workers are not shown.
    Record m_current;
    /// Every worker started that has not ended.
    std::vector<Record> m_workers;
    /// A scan of m_current is under way.
    bool m_scanning = false;
    /// A connect (transport, address) waiting for an earlier link to the device to close.
    std::optional<std::pair<int, QString>> m_waitingConnect;
};

} // namespace ble::ui
