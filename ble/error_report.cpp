/*
 * Turns an exception into two console lines and a signal. The short overload builds its diagnostic
 * with describeError() and passes it to the full one, which writes to the console first and emits
 * last.
 */
#include "ble/error_report.h"

#include "ble/shared_state.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace ble {

QString describeError(const std::exception &error)
{
    const char *mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. On failure
    // it returns null, and the mangled name is used instead.
    std::unique_ptr<char, void (*)(void *)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    const QString type = QString::fromLatin1(status == 0 && demangled ? demangled.get() : mangled);
    return QStringLiteral("%1: %2").arg(type, QString::fromLocal8Bit(error.what()));
}

void emitErrorReport(
    const QString &diagnostic, const QString &message, WorkSignals *dataChanged, const ConsoleSink &console)
{
    try {
        writeConsoleLine(console, QStringLiteral("traceback: %1").arg(diagnostic));
        writeConsoleLine(console, QStringLiteral("Error: %1").arg(message));
        if (dataChanged)
            Q_EMIT dataChanged->result(DataPair::error(message).toVariant());
    } catch (const std::exception &e) {
        // Reporting is the last step of a failing worker; standard error is all that is left.
        std::fprintf(stderr, "error report failed: %s\n", e.what());
    }
}

void emitErrorReport(const std::exception &error, WorkSignals *dataChanged)
{
    emitErrorReport(describeError(error), QString::fromLocal8Bit(error.what()), dataChanged);
}

} // namespace ble
