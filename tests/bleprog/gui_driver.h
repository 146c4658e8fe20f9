#pragma once

#include "bleprog/main_window.h"

#include <QString>
#include <QStringList>

namespace ble::ui::test {

/// The emulated dongle's first device, as the scan page lists it.
constexpr const char *DONGLE_DEVICE_ADDRESS = "C0:FF:EE:00:00:01";

/// @return the row of the device table whose address cell is @p address, or -1.
int rowOf(MainWindow &window, const QString &address);

/// @return true when the output pane holds a paragraph equal to @p text.
bool outputHas(MainWindow &window, const QString &text);

/// @return the output pane's paragraphs, one per message (none while the pane is empty).
QStringList outputParagraphs(MainWindow &window);

/**
 * Writes a `.fs` file of @p bytes pattern bytes at @p path.
 * @return false when it cannot be written.
 */
bool writeImage(const QString &path, std::size_t bytes);

} // namespace ble::ui::test
