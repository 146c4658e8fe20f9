#pragma once

#include <QString>

#include <exception>

namespace ble {

class WorkSignals;

/// @return a one-line diagnostic of @p error: its dynamic type and message.
QString describeError(const std::exception &error);

/**
 * A worker's error report: the console line "traceback: {diagnostic}", the console line
 * "Error: {message}", then ("any", [1, "Error: {message}"]) on @p dataChanged. Never throws.
 * @param dataChanged may be nullptr (nothing emitted).
 */
void emitErrorReport(const std::exception &error, WorkSignals *dataChanged);

} // namespace ble
