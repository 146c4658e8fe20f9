#pragma once

#include <QString>

#include <functional>

namespace ble {

/// Where a worker's console lines go; an empty sink means standard output.
using ConsoleSink = std::function<void(const QString &line)>;

/// Writes @p line and a line break to standard output and flushes.
void writeConsoleLine(const QString &line);

/// Hands @p line to @p sink, or writes it to standard output when the sink is empty.
void writeConsoleLine(const ConsoleSink &sink, const QString &line);

} // namespace ble
