/*
 * Builds the job page once, in the constructor; afterwards only the output pane is written here.
 * Widgets and inner layouts are made without a parent, and the closing setLayout makes the page
 * own them. Buttons are left unconnected, so callers wire and read the controls through the public
 * pointers.
 */
#include "bleprog/config_widget.h"

#include "ble/shared_state.h"
#include "bleprog/page_button.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

namespace ble::ui {

ConfigWidget::ConfigWidget(QWidget *parent)
    : QWidget(parent)
{
    mainLayout = new QVBoxLayout;

    auto *btnLayout = new QHBoxLayout;
    runBtn = makePageButton(QStringLiteral("Run"));
    backBtn = makePageButton(QStringLiteral("Back"));
    macLabel = new QLabel;
    // Keeps Qt from rendering an address text that looks like markup.
    macLabel->setTextFormat(Qt::PlainText);
    btnLayout->addWidget(runBtn);
    btnLayout->addWidget(backBtn);
    btnLayout->addStretch();
    btnLayout->addWidget(new QLabel(QStringLiteral("Address: ")));
    btnLayout->addWidget(macLabel);

    auto *optLayout = new QHBoxLayout;
    operationCombobox = new QComboBox;
    operationCombobox->addItems(vx::operations());
    operationCombobox->setCurrentIndex(0);
    optLayout->addWidget(new QLabel(QStringLiteral("Operation: ")));
    optLayout->addWidget(operationCombobox);
    optLayout->addStretch();

    auto *filelayout = new QHBoxLayout;
    fileLineEdit = new QLineEdit;
    fileSelBtn = new QPushButton(QStringLiteral("..."));
    filelayout->addWidget(new QLabel(QStringLiteral("File:      ")));
    filelayout->addWidget(fileLineEdit);
    filelayout->addWidget(fileSelBtn);
    filelayout->addStretch();

    msgTableWgt = new QTextEdit;
    msgTableWgt->setReadOnly(true);
    msgTableWgt->setAcceptRichText(false);

    mainLayout->addLayout(btnLayout);
    mainLayout->addLayout(optLayout);
    mainLayout->addLayout(filelayout);
    mainLayout->addWidget(new QLabel(QString()));
    mainLayout->addWidget(new QLabel(QStringLiteral("Output:")));
    mainLayout->addWidget(msgTableWgt);
    setLayout(mainLayout);
}

void ConfigWidget::setOutputMsg(const QString &msg)
{
    QTextDocument *doc = msgTableWgt->document();
    // This separate cursor appends at the end wherever the user has clicked or selected in the
    // pane.
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    // The first message fills the document's one empty block; each later one gets its own.
    if (m_hasOutput)
        cursor.insertBlock();
    cursor.insertText(msg);
    // Set even for an empty message: "" and then "A" give two blocks, which a test for an empty
    // document would merge.
    m_hasOutput = true;
    // Scrolls to the newest text, dropping the user's selection.
    msgTableWgt->moveCursor(QTextCursor::End);
}

} // namespace ble::ui
