#pragma once

#include "bleprog/worker_factory.h"

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QVariant>

#include <functional>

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
    bool isDongleWorkerAlive() const { return m_dongleAlive; }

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

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void createHeaderWgt();
    void createProcessBar();
    /// Connects the worker's carriers and starts it on the global pool, which then owns it.
    void startWorker(NewWorker worker, bool dongle);

    WorkerFactory &m_factory;
    FileDialog m_fileDialog;
    int m_closePauseMs = 500;
    bool m_dongleAlive = false;
    /// The finished carrier of the dongle worker last started; tells its reports from others'.
    QPointer<WorkSignals> m_dongleFinished;
};

} // namespace ble::ui
