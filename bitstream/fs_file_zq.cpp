/*
 * Answers questions about a text bitstream from two sources: the data lines, which the constructor
 * reads once, and the start of the file, which each secure-mode or JTAG query opens and reads
 * afresh. idcode() and usercode() first ask isEncrypted(), so its line-count check runs before
 * theirs. Line reading, the byte list and hex conversion are shared with FsFile.
 */
#include "bitstream/fs_file_zq.h"

#include <QFile>
#include <QString>
#include <QVector>

#include "bitstream/fs_file.h"
#include "bitstream/text_reader.h"

namespace bitstream {

namespace {

// The comment texts are looked for among the first characters only, where the tools write them.
constexpr int COMMENT_WINDOW = 1000;
// Enough bytes for COMMENT_WINDOW characters of up to four bytes, plus CR LF pairs.
constexpr int COMMENT_WINDOW_BYTES = 4 * COMMENT_WINDOW + 4;

// Cuts @p bytes back to its last complete UTF-8 character.
int completeUtf8Prefix(const QByteArray &bytes)
{
    // Steps back over at most three continuation bytes to the lead byte, then drops that character
    // if the lead promises more bytes than follow. For an end of E4 BD, back is 1 and need is 2,
    // so both bytes go.
    int end = bytes.size();
    int back = 0;
    while (
        back < 3 && end - back - 1 >= 0 && (static_cast<unsigned char>(bytes[end - back - 1]) & 0xC0) == 0x80)
        ++back;
    if (end - back - 1 >= 0) {
        const unsigned char lead = static_cast<unsigned char>(bytes[end - back - 1]);
        const int need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        if (need > back)
            end -= back + 1;
    }
    return end;
}

} // namespace

FsFileZQ::FsFileZQ(const std::string &fsFileName)
    : m_fsFileName(fsFileName)
{
    if (detail::endsWith(m_fsFileName, ".fs"))
        m_lines = FsFile::readlines(m_fsFileName);
}

bool FsFileZQ::commentWithinStart(const char *text) const
{
    QFile file;
    detail::openForReading(file, m_fsFileName);
    QByteArray head = file.read(COMMENT_WINDOW_BYTES);
    // Only a full read can have cut a character in two; in a shorter file a broken last character
    // must still fail the check below.
    if (head.size() == COMMENT_WINDOW_BYTES)
        head.truncate(completeUtf8Prefix(head));
    if (!detail::isValidUtf8(head.constData(), head.size()))
        detail::fail(m_fsFileName, 0, "not valid UTF-8 text");
    QString decoded = QString::fromUtf8(head.constData(), head.size());
    // A line end counts as one character, whichever form it has.
    decoded.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Must follow the CR LF replacement, or each pair would become two line ends.
    decoded.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Counted in code points, since a QString stores a character above U+FFFF as two units.
    const QVector<uint> codePoints = decoded.toUcs4();
    const QString window = QString::fromUcs4(codePoints.constData(), qMin(codePoints.size(), COMMENT_WINDOW));
    return window.contains(QLatin1String(text));
}

bool FsFileZQ::isSecureMode() const
{
    return commentWithinStart("//SecureMode: ON");
}
bool FsFileZQ::isJTAGAsRegularIO() const
{
    return commentWithinStart("//JTAGAsRegularIO: ON");
}

bool FsFileZQ::isEncrypted() const
{
    // Makes idcode() and usercode() give "00000000" for a path that does not end in ".fs".
    if (m_lines.empty())
        return true;
    if (m_lines.size() < 3)
        detail::fail(m_fsFileName, 0, "no data line 2 to hold the encryption marker");
    return m_lines[2].find(ENCRYPTION_MARKER) != std::string::npos;
}

std::string FsFileZQ::fixedLineHex(std::size_t index) const
{
    const std::string &line = m_lines[index];
    // The size test keeps substr() from throwing std::out_of_range on a line under 32 characters.
    // The index itself is checked by the callers.
    const std::string bits = line.size() > 32 ? line.substr(32) : std::string();
    return detail::bitsToHex(m_fsFileName, "data line " + std::to_string(index) + " from character 32", bits);
}

std::string FsFileZQ::idcode() const
{
    if (isEncrypted())
        return "00000000";
    if (m_lines.size() < 4)
        detail::fail(
            m_fsFileName, 0, "IDCODE needs at least 4 data lines, has " + std::to_string(m_lines.size()));
    return fixedLineHex(3);
}

std::string FsFileZQ::usercode() const
{
    if (isEncrypted())
        return "00000000";
    if (m_lines.size() < 5)
        detail::fail(
            m_fsFileName, 0, "USERCODE needs at least 5 data lines, has " + std::to_string(m_lines.size()));
    // With 100 data lines this is index 95; with the minimum of 5 it is index 0.
    return fixedLineHex(m_lines.size() - 5);
}

std::string FsFileZQ::chksum() const
{
    if (m_lines.empty())
        detail::fail(m_fsFileName, 0, "no data line 0 to hold the checksum");
    return detail::bitsToHex(m_fsFileName, "data line 0 (checksum)", m_lines[0]);
}

std::vector<std::string> FsFileZQ::readlines(const std::string &fsFileName)
{
    return FsFile::readlines(fsFileName);
}

ByteList FsFileZQ::contents(const std::string &fsFileName)
{
    return detail::readImage(fsFileName, false);
}

} // namespace bitstream
