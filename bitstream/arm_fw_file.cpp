/*
 * Turns firmware image files into the order in which their entries are sent, then fills them up to
 * whole pages. The file ending picks the reader: a raw image has the bytes inside each 32-bit word
 * reversed, a text image has the words of each line reversed. The AC image class keeps its bytes
 * in file order and pads only a copy.
 */
#include "bitstream/arm_fw_file.h"

#include <algorithm>

#include "base/hex.h"
#include "bitstream/text_reader.h"

namespace bitstream {

namespace {

// Bytes per 32-bit word and words per chunk (one .ini line holds one chunk).
constexpr int WORD_BYTES = 4;
constexpr int CHUNK_BYTES = 16;
// Hex digits of one .ini line that carry data.
constexpr int LINE_DIGITS = 2 * CHUNK_BYTES;

/// @return the bytes of the file
int readRawImage(const std::string &path, std::vector<std::uint8_t> &out)
{
    const QByteArray raw = detail::readAllBytes(path);
    const auto *p = reinterpret_cast<const std::uint8_t *>(raw.constData());
    const std::size_t n = static_cast<std::size_t>(raw.size());
    out.reserve(n + CHUNK_BYTES);
    for (std::size_t chunk = 0; chunk < n; chunk += CHUNK_BYTES) {
        std::uint8_t bytes[CHUNK_BYTES];
        // Filled before the copy, so a short last chunk still reverses as whole words: an 18-byte
        // file gives 32 entries, the second chunk starting FF FF b17 b16.
        std::fill(std::begin(bytes), std::end(bytes), FILL_BYTE);
        std::copy(p + chunk, p + std::min(n, chunk + CHUNK_BYTES), bytes);
        for (int w = 0; w < CHUNK_BYTES; w += WORD_BYTES) {
            for (int b = WORD_BYTES - 1; b >= 0; --b)
                out.push_back(bytes[w + b]);
        }
    }
    return raw.size();
}

void readTextImage(const std::string &path, std::vector<std::uint8_t> &out)
{
    detail::LineReader reader(path);
    QByteArray raw;
    while (reader.next(raw)) {
        const QByteArray line = detail::trimmedLine(raw);
        const int used = std::min(line.size(), LINE_DIGITS);
        if (used == 0)
            continue;
        for (int i = 0; i < used; ++i) {
            if (vx::hex::digitValue(line[i]) < 0) {
                detail::fail(path, reader.lineNumber(),
                    "firmware line holds a non-hex character at column " + std::to_string(i + 1));
            }
        }
        // An even count is what lets the loop below read line[i + 1] without passing the end of a
        // short line.
        if (used % 2 != 0) {
            detail::fail(path, reader.lineNumber(),
                "firmware line holds an odd number of hex digits (" + std::to_string(used) + ")");
        }
        // Word W3 is sent first; the digits inside each word keep their order.
        for (int word = LINE_DIGITS / 8 - 1; word >= 0; --word) {
            // Words beyond a short line add nothing: 10 digits give the single byte of W1 first,
            // then the four bytes of W0.
            for (int i = word * 8; i < std::min(used, word * 8 + 8); i += 2)
                out.push_back(static_cast<std::uint8_t>(vx::hex::byteValue(line[i], line[i + 1])));
        }
    }
}

} // namespace

ByteList ArmFwFile::contents(const std::string &fwFileName, int *fileBytes)
{
    std::vector<std::uint8_t> bytes;
    int fromFile = 0;
    if (detail::endsWith(fwFileName, ".bin")) {
        fromFile = readRawImage(fwFileName, bytes);
    } else if (detail::endsWith(fwFileName, ".ini")) {
        readTextImage(fwFileName, bytes);
        fromFile = static_cast<int>(bytes.size());
    }
    if (fileBytes)
        *fileBytes = fromFile;
    ByteList list(std::move(bytes));
    // An empty list stays empty, since zero is already a whole number of pages.
    list.padTo(PAGE_SIZE);
    return list;
}

ACBinFile::ACBinFile(const std::string &filename)
    : m_contents(ByteList::fromByteArray(detail::readAllBytes(filename)))
{
}

ByteList ACBinFile::hexContentsFilled() const
{
    ByteList list = m_contents;
    list.padTo(PAGE_SIZE);
    return list;
}

} // namespace bitstream
