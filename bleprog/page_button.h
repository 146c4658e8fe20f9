#pragma once

#include <QPushButton>
#include <QString>

namespace ble::ui {

/// Width of the Scan, Run and Back buttons, so the two pages line them up alike.
constexpr int PAGE_BUTTON_WIDTH = 66;

/// @return a push button showing @p text at the pages' fixed button width.
inline QPushButton *makePageButton(const QString &text)
{
    auto *button = new QPushButton(text);
    button->setFixedWidth(PAGE_BUTTON_WIDTH);
    return button;
}

} // namespace ble::ui
