#pragma once

#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;
class QVBoxLayout;

namespace ble::ui {

/**
 * The job page: Run and Back, the connected address, the operation chooser, the programming
 * file and the output pane. Passive: the main window wires its buttons.
 */
class ConfigWidget : public QWidget {
    Q_OBJECT
public:
    explicit ConfigWidget(QWidget *parent = nullptr);

    /**
     * Appends @p msg to the output pane as a new paragraph. The text comes from a worker (and
     * through it from a device or a file), so it is inserted as plain text, never as markup.
     */
    void setOutputMsg(const QString &msg);

    QVBoxLayout *mainLayout = nullptr;
    QPushButton *runBtn = nullptr;
    QPushButton *backBtn = nullptr;
    /// Address of the connected device; plain text.
    QLabel *macLabel = nullptr;
    /// The eight operation texts, "Read ID Code" first.
    QComboBox *operationCombobox = nullptr;
    QLineEdit *fileLineEdit = nullptr;
    QPushButton *fileSelBtn = nullptr;
    /// Output pane, read-only; nothing is ever removed from it.
    QTextEdit *msgTableWgt = nullptr;

private:
    bool m_hasOutput = false;
};

} // namespace ble::ui
