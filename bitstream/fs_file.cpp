/*
 * Reads bitstream files in two separate ways: as header settings and as an image of bytes padded
 * to whole pages. An FsFile loads its data lines first and then its header, because old-format
 * files have their checksum and encryption state worked out from those lines. The query methods
 * look settings up in the stored header, while USERCODE and IDCODE come from the data lines when
 * the format is old. The image path keeps no state and packs each text line of 0 and 1 characters
 * into bytes.
 */
#include "bitstream/fs_file.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "base/errors.h"
#include "bitstream/text_reader.h"
#include "catalogue/base_transform.h"
#include "catalogue/devices.h"

namespace bitstream {

namespace {

// Entries that every byte list from FsFile::contents carries as "FF".
constexpr int FORCED_ENTRY_A = 20;
constexpr int FORCED_ENTRY_B = 21;

// Old-format files carry no usable header text; these are the values their tools wrote.
const HeaderDictionary &oldFormatFixedEntries()
{
    static const HeaderDictionary entries = {
        { "backgroundprogramming", "OFF" },
        { "compress", "OFF" },
        { "crccheck", "ON" },
        { "created time", "Fri Jul 26 10:07:30 2019" },
        { "file title", "Bitstream file" },
        { "jtagasregulario", "OFF" },
        { "part number", "VX2H-LV18LQ144C8/I7" },
        { "securemode", "OFF" },
        { "securitybit", "ON" },
        { "spiaddr", "0xffffffff" },
        { "usercode", "0x00000000" },
    };
    return entries;
}

// Appends the bytes of one trimmed data line, eight characters per byte, most significant bit
// first. Anything but whole bytes of '0' and '1' would shift every later byte, so it is refused.
void appendBitLine(const QByteArray &line, std::vector<std::uint8_t> &out, const detail::LineReader &reader)
{
    const int n = line.size();
    const auto *s = reinterpret_cast<const unsigned char *>(line.constData());
    if (n % 8 != 0)
        detail::fail(reader.path(), reader.lineNumber(),
            "data line of " + std::to_string(n) + " bits is not a whole number of bytes");
    // Remembered so that a refused line can be taken back out of the list.
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(n / 8));
    // Taken only after the resize, which may move the vector's storage.
    std::uint8_t *dst = out.data() + start;
    for (int i = 0; i < n; i += 8) {
        // Eight characters are packed in one 64-bit value, the first in the lowest byte whatever
        // the host's byte order. For "10100101" the XOR leaves bytes 1 0 1 0 0 1 0 1, and the
        // multiplication brings them to bits 63 down to 56. No two partial products share a bit,
        // so no carry disturbs the result, A5.
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k)
            v |= static_cast<std::uint64_t>(s[i + k]) << (8 * k);
        // '0' and '1' become 0 and 1; any other character leaves bits outside the lowest one.
        v ^= 0x3030303030303030ULL;
        if ((v & ~0x0101010101010101ULL) != 0) {
            // The search needs no bound: the test above has shown that one of these eight
            // characters is neither 0 nor 1.
            int bad = i;
            while (s[bad] == '0' || s[bad] == '1')
                ++bad;
            out.resize(start);
            detail::fail(reader.path(), reader.lineNumber(),
                "data line holds a character other than 0 and 1 at column " + std::to_string(bad + 1));
        }
        // Gathers the lowest bit of each byte, first character into the top bit.
        *dst++ = static_cast<std::uint8_t>((v * 0x8040201008040201ULL) >> 56);
    }
}

void readTextImage(const std::string &path, std::vector<std::uint8_t> &out)
{
    detail::LineReader reader(path);
    QByteArray raw;
    while (reader.next(raw)) {
        const QByteArray line = detail::trimmedLine(raw);
        if (line.isEmpty())
            continue;
        if (line.startsWith("//")) {
            reader.text(line); // comments must still be text
            continue;
        }
        appendBitLine(line, out, reader);
    }
}

std::string toStd(const QString &s)
{
    return s.toUtf8().toStdString();
}

} // namespace

namespace detail {

std::string bitsToHex(const std::string &file, const std::string &what, const std::string &bits)
{
    try {
        return base_transform::bin2hex(bits);
    } catch (const vx::ValueError &e) {
        // Turns a conversion error into a file error that names the file and the part of it
        // concerned. The function relies on fail() not returning.
        fail(file, 0, what + ": " + e.what());
    }
}

ByteList readImage(const std::string &path, bool forceEntries, int *fileBytes)
{
    std::vector<std::uint8_t> bytes;
    int fromFile = 0;
    if (endsWith(path, ".fs")) {
        // Fill bytes go ahead of the bits read from the text. They are subtracted again below, so
        // fileBytes counts only what the data lines gave.
        bytes.assign(FS_PREAMBLE_LENGTH, FILL_BYTE);
        readTextImage(path, bytes);
        fromFile = static_cast<int>(bytes.size()) - FS_PREAMBLE_LENGTH;
    } else if (endsWith(path, ".bin")) {
        const QByteArray raw = readAllBytes(path);
        const auto *p = reinterpret_cast<const std::uint8_t *>(raw.constData());
        bytes.assign(p, p + raw.size());
        fromFile = raw.size();
    }
    // Set before the size check, so the caller has the count even when that check fails.
    if (fileBytes)
        *fileBytes = fromFile;
    ByteList list(std::move(bytes));
    list.padTo(PAGE_SIZE);
    if (forceEntries) {
        // Must follow the padding: the list is then either empty or at least 256 entries long, so
        // this stops only an empty one and both forced positions exist.
        if (list.size() <= FORCED_ENTRY_B) {
            fail(path, 0,
                endsWith(path, ".bin") || endsWith(path, ".fs") ? "file holds no image bytes"
                                                                : "not a .fs or .bin bitstream");
        }
        list.setByte(FORCED_ENTRY_A, FILL_BYTE);
        list.setByte(FORCED_ENTRY_B, FILL_BYTE);
    }
    return list;
}

} // namespace detail

bool isOlderCommentFormat(const std::string &fsFileName)
{
    const QRegularExpression versionLine(
        QStringLiteral("QUARNEL\\sVersion:\\s[vV](\\d)\\.(\\d)\\.(\\d)(\\w*)"));
    // Version 1.8.0 stands in when no version line matches, which makes such a file count as old.
    // With the test at the end, 1.9.1 is old and 1.9.2 is not.
    int major = 1;
    int minor = 8;
    int micro = 0;
    detail::LineReader reader(fsFileName);
    QByteArray line;
    while (reader.next(line)) {
        // A cheap filter that spares most work on other lines. A line with the word but no version
        // in it does not end the search.
        if (!line.contains("QUARNEL"))
            continue;
        // Only the version line itself needs to be text; a .binx header sits among binary bytes.
        // Converted by its length: the length field of a header shorter than 256 bytes starts
        // the first line with a NUL byte, where a plain conversion would stop.
        const QRegularExpressionMatch m = versionLine.match(QString::fromUtf8(line.constData(), line.size()));
        if (m.hasMatch()) {
            major = m.captured(1).toInt();
            minor = m.captured(2).toInt();
            micro = m.captured(3).toInt();
            break;
        }
    }
    // Each part is compared by itself, as the tools did: 2.0.0 counts as old.
    return !(major >= 1 && minor >= 9 && micro >= 2);
}

FsFile::FsFile(const std::string &fsFileName)
    : m_fsFileName(fsFileName)
{
    // Has to come before getHeader(), which takes the checksum and the encryption marker of an
    // old-format file from m_lines.
    if (detail::endsWith(m_fsFileName, ".fs"))
        m_lines = readlines(m_fsFileName);
    m_fsheader = getHeader();
}

std::optional<HeaderDictionary> FsFile::getHeader() const
{
    if (detail::endsWith(m_fsFileName, ".fs") && isOlderCommentFormat(m_fsFileName)) {
        if (m_lines.size() < 3) {
            detail::fail(m_fsFileName, 0,
                "old-format bitstream needs at least 3 data lines, has " + std::to_string(m_lines.size()));
        }
        // A copy, so the entries added here do not end up in the shared static table.
        HeaderDictionary header = oldFormatFixedEntries();
        header["checksum"] = "0x" + detail::bitsToHex(m_fsFileName, "data line 0 (checksum)", m_lines[0]);
        header["encryption"] = m_lines[2].find(ENCRYPTION_MARKER) != std::string::npos ? "ON" : "OFF";
        return header;
    }
    if (detail::endsWith(m_fsFileName, ".binx")) {
        QFile file;
        detail::openForReading(file, m_fsFileName);
        const QByteArray lengthField = file.read(2);
        if (lengthField.size() < 2)
            detail::fail(m_fsFileName, 0, "shorter than the 2-byte header length");
        // The length is stored high byte first: bytes 01 2C give 1 * 256 + 44 = 300. The casts
        // keep bytes from 80 up from turning negative where char is signed.
        const int n
            = static_cast<unsigned char>(lengthField[0]) * 256 + static_cast<unsigned char>(lengthField[1]);
        const QByteArray text = file.read(n);
        if (!detail::isValidUtf8(text.constData(), text.size()))
            detail::fail(m_fsFileName, 0, "header text is not valid UTF-8");
        return analysiser(text.toStdString());
    }
    if (detail::endsWith(m_fsFileName, ".fs")) {
        std::string text;
        detail::LineReader reader(m_fsFileName);
        QByteArray line;
        while (reader.next(line)) {
            // Lines are joined without a separator because analysiser() splits the text at each
            // "//" again.
            if (line.contains("//"))
                text += reader.text(detail::trimmedLine(line));
            if (line.startsWith("1111"))
                return analysiser(text);
        }
        // No value means that the header never ended, which header() reports on first use; the
        // constructor itself does not fail for it. Other file kinds get an empty dictionary
        // instead, and their queries return fallbacks.
        return std::nullopt;
    }
    return HeaderDictionary();
}

HeaderDictionary FsFile::analysiser(const std::string &conments)
{
    HeaderDictionary header;
    const QStringList pieces
        = QString::fromUtf8(conments.data(), static_cast<int>(conments.size())).split(QStringLiteral("//"));
    for (const QString &raw : pieces) {
        const QString piece = raw.trimmed();
        // Only the first colon divides key from value, so "Created Time: Fri Jul 26 10:07:30 2019"
        // keeps its clock time whole under the key "created time".
        const int colon = piece.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        // Keys are stored in lower case, so lookups must use lower case too. When a key comes
        // twice, the later value wins.
        header[toStd(piece.left(colon).toLower())] = toStd(piece.mid(colon + 1).trimmed());
    }
    return header;
}

const HeaderDictionary &FsFile::header() const
{
    if (!m_fsheader)
        detail::fail(m_fsFileName, 0, "bitstream header has no end (no line beginning with 1111)");
    return *m_fsheader;
}

std::string FsFile::value(const char *key, const char *fallback) const
{
    // Goes through header(), so an unended header throws here even though a fallback was given.
    const HeaderDictionary &h = header();
    const auto it = h.find(key);
    return it == h.end() ? std::string(fallback) : it->second;
}

bool FsFile::flag(const char *key) const
{
    // A missing key gives an empty text and so counts as off; "ON" and "on" are equal.
    return QString::fromStdString(value(key, "")).toLower() == QLatin1String("on");
}

bool FsFile::isSecureMode() const
{
    return flag("securemode");
}
bool FsFile::isEncrypted() const
{
    return flag("encryption");
}
bool FsFile::isCompressed() const
{
    return flag("compress");
}
bool FsFile::hasSecuritybit() const
{
    return flag("securitybit");
}
bool FsFile::isJTAGAsRegularIO() const
{
    return flag("jtagasregulario");
}
bool FsFile::isBackgroundprogramming() const
{
    return flag("backgroundprogramming");
}

std::string FsFile::spiaddr() const
{
    return value("spiaddr", "0x00000000");
}
std::string FsFile::chksum() const
{
    return value("checksum", "0x0000");
}
std::string FsFile::createdTime() const
{
    return value("created time", "-");
}
std::string FsFile::quarnelVersion() const
{
    // The fixed entries hold no such key, so an old-format file answers "-".
    return value("quarnel version", "-");
}

std::string FsFile::lineHex(std::size_t index, std::size_t from) const
{
    // The index is not checked here; callers first make sure that enough data lines exist.
    const std::string &line = m_lines[index];
    // The comparison guards substr(), which throws when the start lies beyond the end of the line.
    const std::string bits = from < line.size() ? line.substr(from) : std::string();
    return detail::bitsToHex(
        m_fsFileName, "data line " + std::to_string(index) + " from character " + std::to_string(from), bits);
}

std::string FsFile::usercode() const
{
    // Opens and scans the file again on each call, so it must still be readable at this point.
    if (!isOlderCommentFormat(m_fsFileName))
        return value("usercode", "0x00000000");
    if (isEncrypted())
        return "00000000";
    if (m_lines.size() < 5)
        detail::fail(
            m_fsFileName, 0, "USERCODE needs at least 5 data lines, has " + std::to_string(m_lines.size()));
    // Counted from the end: with 1000 data lines this is index 995, with its first 32 characters
    // left out.
    return lineHex(m_lines.size() - 5, 32);
}

std::string FsFile::idcode() const
{
    if (!isOlderCommentFormat(m_fsFileName)) {
        const QStringList fields
            = QString::fromStdString(value("device-package", "")).split(QLatin1Char('-'));
        // Keeps the first two dash-separated fields in upper case, so "a-b-c" is looked up as
        // "A-B". A text with fewer fields is used whole.
        const QString name = fields.mid(0, 2).join(QLatin1Char('-')).toUpper();
        return vx::getIdcodeByName(toStd(name));
    }
    if (isEncrypted())
        return "00000000";
    if (m_lines.size() < 4)
        detail::fail(
            m_fsFileName, 0, "IDCODE needs at least 4 data lines, has " + std::to_string(m_lines.size()));
    // The fourth data line, again without its first 32 characters.
    return lineHex(3, 32);
}

std::vector<std::string> FsFile::readlines(const std::string &fsFileName)
{
    std::vector<std::string> lines;
    // A missing file or another ending gives an empty list here, not an error.
    if (!QFileInfo::exists(detail::qtPath(fsFileName)) || !detail::endsWith(fsFileName, ".fs"))
        return lines;
    detail::LineReader reader(fsFileName);
    QByteArray raw;
    while (reader.next(raw)) {
        const QByteArray line = detail::trimmedLine(raw);
        const std::string text = reader.text(line);
        // Blank lines stay in the list as empty entries and count in the positions that the
        // header, USERCODE and IDCODE lookups use.
        if (!line.startsWith("//"))
            lines.push_back(text);
    }
    return lines;
}

ByteList FsFile::contents(const std::string &fsFileName, int *fileBytes)
{
    // Passing true sets entries 20 and 21 to FF and makes an empty image an error.
    return detail::readImage(fsFileName, true, fileBytes);
}

} // namespace bitstream
