#pragma once

#include <QStringList>
#include <QWidget>

class QComboBox;
class QPushButton;
class QTableWidget;
class QVBoxLayout;

namespace ble::ui {

/**
 * The scan page: the Scan button, the adapter chooser and the device table. Passive: it
 * connects no signal itself; the main window wires the button and the table.
 */
class ScanWidget : public QWidget {
    Q_OBJECT
public:
    /// Builds the page; the window's layout takes it over.
    explicit ScanWidget(QWidget *parent = nullptr);

    /**
     * Adds a row for one scan report or refreshes the row that already lists the address.
     * A row is found by the first cell, searched column by column, whose text contains the
     * address in any letter case; its RSSI and name are replaced, its address cell kept.
     * @param values [name, address, RSSI] as texts; a shorter list is ignored.
     */
    void updateDevice(const QStringList &values);

    QVBoxLayout *mainLayout = nullptr;
    QPushButton *scanBtn = nullptr;
    /// 0 "BLED112 Dongle", 1 "USB Bluetooth LE Dongle".
    QComboBox *adapterType = nullptr;
    /// Columns "Name", "Address", "RSSI"; one row per device, in the order first reported.
    QTableWidget *devicesTable = nullptr;
};

} // namespace ble::ui
