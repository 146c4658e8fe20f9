/*
 * Reads the main window's device table and message pane for the GUI tests, and writes the pattern
 * files that they program. The functions keep no state and never wait, so a caller that expects a
 * change has to poll them while events run, as the tests do with QTRY_VERIFY_WITH_TIMEOUT.
 */
#include "gui_driver.h"

#include "ble/support/fs_writer.h"
#include "bleprog/config_widget.h"
#include "bleprog/scan_widget.h"

#include <QTableWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

namespace ble::ui::test {

int rowOf(MainWindow &window, const QString &address)
{
    QTableWidget *table = window.scanWgt->devicesTable;
    for (int r = 0; r < table->rowCount(); ++r) {
        // A cell that was never set gives a null item and is skipped. Case is ignored, so c0:ff
        // matches C0:FF.
        const QTableWidgetItem *item = table->item(r, 1);
        if (item && item->text().compare(address, Qt::CaseInsensitive) == 0)
            return r;
    }
    return -1;
}

bool outputHas(MainWindow &window, const QString &text)
{
    for (QTextBlock b = window.configWgt->msgTableWgt->document()->begin(); b.isValid(); b = b.next())
        if (b.text() == text)
            return true;
    return false;
}

QStringList outputParagraphs(MainWindow &window)
{
    QStringList out;
    const QTextDocument *doc = window.configWgt->msgTableWgt->document();
    // An empty pane still holds one empty block, which the first message fills.
    if (doc->isEmpty())
        return out;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        out << b.text();
    return out;
}

bool writeImage(const QString &path, std::size_t bytes)
{
    return fixtures::writeFsFile(path, fixtures::patternBytes(bytes, 7));
}

} // namespace ble::ui::test
