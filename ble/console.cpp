#include "ble/console.h"

#include <cstdio>
#include <mutex>

namespace ble {

void writeConsoleLine(const QString &line)
{
    // One lock for every worker, so lines of two threads never interleave.
    static std::mutex mutex;
    const QByteArray bytes = line.toLocal8Bit() + '\n';
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void writeConsoleLine(const ConsoleSink &sink, const QString &line)
{
    if (sink)
        sink(line);
    else
        writeConsoleLine(line);
}

} // namespace ble
