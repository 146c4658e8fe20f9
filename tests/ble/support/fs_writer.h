#pragma once

#include "ble/bytes.h"

#include <QString>

namespace ble::fixtures {

/// How writeFsFile lays out the bit text.
struct FsLayout {
    int bytesPerLine = 4; ///< bytes of bit text per line
    bool withComments = true; ///< a few "//" header lines first, as the maker's tool writes
    QString lineEnd = QStringLiteral("\n");
};

/// @return the `.fs` text of @p bytes: eight '0'/'1' characters per byte, MSB first.
QString fsText(const Bytes &bytes, const FsLayout &layout = {});

/**
 * Writes @p bytes as a `.fs` file at @p path.
 * @return false when the file cannot be written.
 */
bool writeFsFile(const QString &path, const Bytes &bytes, const FsLayout &layout = {});

/// @return @p count bytes of a fixed pseudo-random sequence seeded by @p seed.
Bytes patternBytes(std::size_t count, unsigned seed = 1);

} // namespace ble::fixtures
