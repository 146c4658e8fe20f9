/*
 * Produces input files for the image and worker tests. patternBytes makes repeatable data, fsText
 * turns bytes into lines of '0' and '1', and writeFsFile stores that text and reports failure
 * through its result.
 */
#include "ble/support/fs_writer.h"

#include <QFile>

namespace ble::fixtures {

QString fsText(const Bytes &bytes, const FsLayout &layout)
{
    QString out;
    if (layout.withComments) {
        out += QStringLiteral("//Device: VX1PRF-9C") + layout.lineEnd;
        out += QStringLiteral("   // indented comment") + layout.lineEnd;
        out += layout.lineEnd;
    }
    // A count of zero or less is treated as one byte per line, which also keeps the modulo below
    // from dividing by zero.
    const int perLine = layout.bytesPerLine > 0 ? layout.bytesPerLine : 1;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        for (int bit = 7; bit >= 0; --bit)
            out += QLatin1Char(((bytes[i] >> bit) & 1) ? '1' : '0');
        // The last byte ends its line even when the line is not full: five bytes at four per line
        // give lines of 32 and 8 digits.
        if ((i + 1) % std::size_t(perLine) == 0 || i + 1 == bytes.size())
            out += layout.lineEnd;
    }
    return out;
}

bool writeFsFile(const QString &path, const Bytes &bytes, const FsLayout &layout)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = fsText(bytes, layout).toLatin1();
    return file.write(text) == text.size();
}

Bytes patternBytes(std::size_t count, unsigned seed)
{
    Bytes out(count);
    // A zero state would stay zero for ever under the shifts and xors below, so seed 0 is replaced
    // and gives the same sequence as seed 1. From 1 the first state is 0x42021, and its bits 8 to
    // 15 make the first byte 0x20.
    std::uint32_t x = seed ? seed : 1;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = std::uint8_t(x >> 8);
    }
    return out;
}

} // namespace ble::fixtures
