#include "bitstream/text_reader.h"

#include <cstring>

#include <QFileInfo>

#include "base/errors.h"

namespace bitstream {

bool endsWith(const std::string &path, const char *ending)
{
    const std::size_t n = std::strlen(ending);
    // The length test comes first because the unsigned subtraction would wrap for a path shorter
    // than the ending.
    return path.size() >= n && path.compare(path.size() - n, n, ending) == 0;
}

} // namespace bitstream

namespace bitstream::detail {

namespace {

constexpr int BLOCK_SIZE = 1 << 20;

bool isBlank(char c)
{
    // A fixed set, so the result does not depend on the locale and a negative char needs no cast,
    // unlike with isspace().
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

QString qtPath(const std::string &path)
{
    return QFile::decodeName(QByteArray::fromStdString(path));
}

void fail(const std::string &file, int line, const std::string &what)
{
    throw vx::FileFormatError(file, line, what);
}

void openForReading(QFile &file, const std::string &path)
{
    file.setFileName(qtPath(path));
    if (QFileInfo(file.fileName()).isDir())
        fail(path, 0, "is a folder, not a file");
    if (!file.open(QIODevice::ReadOnly))
        fail(path, 0, "cannot open: " + file.errorString().toStdString());
}

QByteArray readAllBytes(const std::string &path)
{
    QFile file;
    openForReading(file, path);
    // The limit also keeps the casts to int below from overflowing.
    if (file.size() > MAX_RAW_FILE_SIZE)
        fail(path, 0, "file of " + std::to_string(file.size()) + " bytes is too large to read");
    QByteArray data;
    data.reserve(static_cast<int>(file.size()));
    for (;;) {
        char block[64 * 1024];
        const qint64 n = file.read(block, sizeof block);
        if (n < 0)
            fail(path, 0, "read error: " + file.errorString().toStdString());
        if (n == 0)
            break;
        // Tested again while reading, as a file can grow meanwhile and some special files report a
        // size of 0.
        if (data.size() + n > MAX_RAW_FILE_SIZE)
            fail(path, 0, "file is too large to read");
        data.append(block, static_cast<int>(n));
    }
    return data;
}

bool isValidUtf8(const char *p, int n)
{
    const auto *s = reinterpret_cast<const unsigned char *>(p);
    int i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        std::uint32_t cp;
        // C0 and C1 could only start overlong two-byte forms, and F5 to FF would lie past
        // U+10FFFF, so none of them is taken as a lead byte.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last byte needed is s[i + extra]; a character cut off by the end of the input is
        // refused before that byte is read.
        if (i + extra >= n)
            return false;
        for (int k = 1; k <= extra; ++k) {
            const unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = cp << 6 | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || (cp >= 0xD800 && cp <= 0xDFFF)
            || cp > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

QByteArray trimmedLine(const QByteArray &line)
{
    int from = 0;
    int to = line.size();
    while (from < to && isBlank(line[from]))
        ++from;
    while (to > from && isBlank(line[to - 1]))
        --to;
    if (from == 0 && to == line.size())
        return line;
    return line.mid(from, to - from);
}

LineReader::LineReader(const std::string &path)
    : m_path(path)
{
    openForReading(m_file, path);
}

bool LineReader::fill()
{
    if (m_eof)
        return false;
    // Dropping the consumed bytes keeps the buffer to one unfinished line plus one block. It also
    // moves m_pos, so positions held by next() become stale.
    if (m_pos > 0) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    const int old = m_buffer.size();
    m_buffer.resize(old + BLOCK_SIZE);
    const qint64 n = m_file.read(m_buffer.data() + old, BLOCK_SIZE);
    if (n < 0) {
        m_buffer.resize(old);
        fail(m_path, m_lineNumber + 1, "read error: " + m_file.errorString().toStdString());
    }
    m_buffer.resize(old + static_cast<int>(n));
    if (n == 0) {
        m_eof = true;
        return false;
    }
    return true;
}

bool LineReader::next(QByteArray &line)
{
    int scanFrom = m_pos;
    for (;;) {
        // The LF of a CR LF pair may arrive only with the next block, so the flag waits until
        // there is a byte to look at. Without it the pair would count as two line ends.
        if (m_skipLf && m_pos < m_buffer.size()) {
            m_skipLf = false;
            if (m_buffer[m_pos] == '\n') {
                ++m_pos;
                scanFrom = m_pos;
            }
        }
        const char *base = m_buffer.constData();
        int end = -1;
        for (int i = scanFrom; i < m_buffer.size(); ++i) {
            const char c = base[i];
            if (c == '\n' || c == '\r') {
                end = i;
                break;
            }
        }
        if (end >= 0) {
            if (end - m_pos > MAX_LINE_LENGTH)
                fail(m_path, m_lineNumber + 1,
                    "line longer than " + std::to_string(MAX_LINE_LENGTH) + " characters");
            line = m_buffer.mid(m_pos, end - m_pos);
            m_skipLf = base[end] == '\r';
            m_pos = end + 1;
            ++m_lineNumber;
            return true;
        }
        if (m_buffer.size() - m_pos > MAX_LINE_LENGTH)
            fail(m_path, m_lineNumber + 1,
                "line longer than " + std::to_string(MAX_LINE_LENGTH) + " characters");
        // Kept as a distance from m_pos because fill() shifts the buffer; bytes already searched
        // are not searched again.
        const int scanned = m_buffer.size() - m_pos;
        if (!fill()) {
            if (m_pos >= m_buffer.size())
                return false;
            // Last line without a line end.
            line = m_buffer.mid(m_pos);
            m_pos = m_buffer.size();
            ++m_lineNumber;
            return true;
        }
        scanFrom = m_pos + scanned;
    }
}

QString LineReader::decode(const QByteArray &line) const
{
    if (!isValidUtf8(line.constData(), line.size()))
        fail(m_path, m_lineNumber, "not valid UTF-8 text");
    return QString::fromUtf8(line.constData(), line.size());
}

std::string LineReader::text(const QByteArray &line) const
{
    if (!isValidUtf8(line.constData(), line.size()))
        fail(m_path, m_lineNumber, "not valid UTF-8 text");
    return line.toStdString();
}

} // namespace bitstream::detail
