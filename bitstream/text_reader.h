#pragma once

// Internal to the bitstream library: file access shared by the readers.

#include "bitstream/file_name.h"

#include <cstdint>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace bitstream::detail {

/// Longest line any reader holds in memory; longer ones are refused rather than exhausting memory.
constexpr int MAX_LINE_LENGTH = 256 * 1024 * 1024;
/// Largest raw file read whole; far beyond any flash these parts drive.
constexpr qint64 MAX_RAW_FILE_SIZE = 512LL * 1024 * 1024;

/// @return @p path in the form QFile takes.
QString qtPath(const std::string &path);
using bitstream::endsWith;

/// Throws vx::FileFormatError for @p file (and @p line when above 0).
[[noreturn]] void fail(const std::string &file, int line, const std::string &what);

/// Opens @p path for reading. @throws vx::FileFormatError naming the file when it cannot.
void openForReading(QFile &file, const std::string &path);
/// @return the whole file. @throws vx::FileFormatError when it cannot be opened or read.
QByteArray readAllBytes(const std::string &path);

/// @return whether @p n bytes at @p p are well-formed UTF-8.
bool isValidUtf8(const char *p, int n);

/// Removes leading and trailing blanks, tabs, vertical tabs, form feeds and line-end characters.
QByteArray trimmedLine(const QByteArray &line);

/// Reads a text file line by line in fixed-size blocks. A line ends at LF, CR LF or a lone CR;
/// a line end at the very end of the file starts no further line.
class LineReader {
public:
    /// @throws vx::FileFormatError when @p path cannot be opened.
    explicit LineReader(const std::string &path);

    /// Reads the next line into @p line, without its line end.
    /// @return false at the end of the file.
    /// @throws vx::FileFormatError on a read error or a line longer than MAX_LINE_LENGTH.
    bool next(QByteArray &line);

    /// @return the 1-based number of the line last returned by next().
    int lineNumber() const { return m_lineNumber; }
    const std::string &path() const { return m_path; }

    /// @return @p line decoded as UTF-8 text.
    /// @throws vx::FileFormatError naming this file and line when it is not valid UTF-8.
    QString decode(const QByteArray &line) const;
    /// Like decode(), but only validates and returns the bytes as std::string.
    std::string text(const QByteArray &line) const;

private:
    bool fill();

    std::string m_path;
    QFile m_file;
    QByteArray m_buffer;
    int m_pos = 0;
    bool m_eof = false;
    bool m_skipLf = false;
    int m_lineNumber = 0;
};

} // namespace bitstream::detail
