/*
 * Builds the scan page and keeps its device table current. The constructor lays out a button row
 * above the table; after that updateDevice takes one report at a time and either refreshes the row
 * that matches the address or appends a new one.
 */
#include "bleprog/scan_widget.h"

#include "bleprog/page_button.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace ble::ui {

ScanWidget::ScanWidget(QWidget *parent)
    : QWidget(parent)
{
    mainLayout = new QVBoxLayout;

    auto *btnLayout = new QHBoxLayout;
    scanBtn = makePageButton(QStringLiteral("Scan"));
    adapterType = new QComboBox;
    adapterType->addItems({ QStringLiteral("BLED112 Dongle"), QStringLiteral("USB Bluetooth LE Dongle") });
    adapterType->setCurrentIndex(0);
    btnLayout->addWidget(scanBtn);
    btnLayout->addStretch();
    btnLayout->addWidget(new QLabel(QStringLiteral("Adapter Type: ")));
    btnLayout->addWidget(adapterType);

    devicesTable = new QTableWidget;
    devicesTable->setFixedHeight(300);
    devicesTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    devicesTable->verticalHeader()->hide();
    devicesTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    devicesTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The columns must exist before the labels are set, since the table labels only columns it
    // has.
    devicesTable->setColumnCount(3);
    devicesTable->setHorizontalHeaderLabels(
        { QStringLiteral("Name"), QStringLiteral("Address"), QStringLiteral("RSSI") });

    mainLayout->addLayout(btnLayout);
    mainLayout->addWidget(devicesTable);
    setLayout(mainLayout);
}

void ScanWidget::updateDevice(const QStringList &values)
{
    if (values.size() < 3)
        return;
    // findItems gives the hits column by column, each column from the top row down.
    const QList<QTableWidgetItem *> hits = devicesTable->findItems(values.at(1), Qt::MatchContains);
    if (!hits.isEmpty()) {
        const int row = hits.first()->row();
        // setItem hands the new item to the table, which deletes the one it replaces. The address
        // cell stays, so later reports still find the row.
        devicesTable->setItem(row, 2, new QTableWidgetItem(values.at(2)));
        devicesTable->setItem(row, 0, new QTableWidgetItem(values.at(0)));
        return;
    }
    // The old row count is the index of the new last row; the table must grow before setItem can
    // fill it.
    const int row = devicesTable->rowCount();
    devicesTable->setRowCount(row + 1);
    for (int i = 0; i < 3; ++i)
        devicesTable->setItem(row, i, new QTableWidgetItem(values.at(i)));
}

} // namespace ble::ui
