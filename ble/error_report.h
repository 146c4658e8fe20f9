#pragma once

#include "ble/console.h"

#include <QString>

#include <exception>

namespace ble {

class WorkSignals;

/// @return a one-line diagnostic of @p error: its dynamic type and message.
QString describeError(const std::exception &error);

/**
 * A worker's error report: the console line "traceback: {diagnostic}", the console line
 * "Error: {message}", then ("any", [1, "Error: {message}"]) on @p dataChanged. Never throws.
 * @param diagnostic the description of the failure the worker can give (type, where it was).
 * @param message the failure's own text, shown after "Error: ".
 * @param dataChanged may be nullptr (nothing emitted).
 * @param console receives the two lines; empty means standard output.
 */
void emitErrorReport(const QString &diagnostic, const QString &message, WorkSignals *dataChanged,
    const ConsoleSink &console = {});

/// The error report of @p error, with describeError() as its diagnostic, on standard output.
void emitErrorReport(const std::exception &error, WorkSignals *dataChanged);

} // namespace ble
