#include "bitstream/user_flash_file.h"

#include <vector>

#include <QRegularExpression>

#include "base/hex.h"
#include "bitstream/fs_file.h"
#include "bitstream/text_reader.h"

namespace bitstream {

namespace {

// Built per call: a shared pattern object would be matched from several threads.
QRegularExpression devicePackagePattern()
{
    // Captures the first two "-" fields after a colon and blanks: ": VXab-cd-ef" gives "VXab-cd".
    return QRegularExpression(QStringLiteral(":\\s+(VX\\w+-\\w+)-"));
}

QRegularExpression wordLinePattern()
{
    // In "[0:1F] 00AB" group 2 is the row "0", group 3 the word "1F" and group 4 the data "00AB".
    return QRegularExpression(QStringLiteral("\\[((\\w+):(\\w+))\\]\\s+(\\w+)"));
}

bool isHexDigits(const QString &s)
{
    for (const QChar c : s) {
        if (vx::hex::digitValue(c.toLatin1()) < 0)
            return false;
    }
    return !s.isEmpty();
}

// Row and word indexes: hex, with an optional 0x prefix.
int parseIndex(const QString &text, const detail::LineReader &reader, const char *what)
{
    // The result lies in 0 to 0x7FFFFFFF, so callers test only the upper bound. Digits are hex
    // even without the prefix: "10" is 16. A bare "0x" leaves no digits and is refused.
    QString digits = text;
    if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        digits = digits.mid(2);
    bool ok = isHexDigits(digits);
    int value = 0;
    if (ok) {
        const qulonglong v = digits.toULongLong(&ok, 16);
        ok = ok && v <= 0x7FFFFFFF;
        value = static_cast<int>(v);
    }
    if (!ok) {
        detail::fail(reader.path(), reader.lineNumber(),
            std::string(what) + " \"" + text.toStdString() + "\" is not a hexadecimal number");
    }
    return value;
}

// y is the word index as the file gives it, before any mirroring; text is the data as hex digits,
// already padded.
struct Word {
    int y;
    std::string text;
};

} // namespace

void UserFlashFile::comments()
{
    // Both fields start afresh, so a second call keeps nothing from the first. 0 stands for no
    // format line seen, while an unknown format name clears the value; either state fails below.
    m_dataformat = 0;
    m_device.reset();
    const QRegularExpression devicePackage = devicePackagePattern();
    detail::LineReader reader(m_ufsfile);
    QByteArray raw;
    while (reader.next(raw)) {
        if (raw.startsWith('['))
            break;
        const QString line = reader.decode(raw);
        if (line.contains(QLatin1String("//File Format"))) {
            const QString format = line.split(QLatin1Char(':')).last().trimmed().toLower();
            if (format == QLatin1String("hex"))
                m_dataformat = USERFLASH_FORMAT_HEX;
            else if (format == QLatin1String("bin"))
                m_dataformat = USERFLASH_FORMAT_BIN;
            else
                m_dataformat.reset();
        }
        if (line.contains(QLatin1String("//Device-package"))) {
            const QRegularExpressionMatch m = devicePackage.match(line);
            if (m.hasMatch())
                m_device = vx::getDeviceByName(m.captured(1).toStdString());
        }
    }
    if (!m_dataformat || *m_dataformat == 0)
        detail::fail(m_ufsfile, 0, "header names no data format (\"//File Format\" hex or bin)");
    if (!m_device)
        detail::fail(m_ufsfile, 0, "header names no known device (\"//Device-package\")");
}

UserFlashRowMap UserFlashFile::contents()
{
    // Must come first: it throws unless format and device are both set, and the code below
    // dereferences them without a test.
    comments();
    const bool hexFormat = *m_dataformat == USERFLASH_FORMAT_HEX;
    std::map<int, std::vector<Word>> rows;
    int highest = -1;

    const QRegularExpression wordLine = wordLinePattern();
    detail::LineReader reader(m_ufsfile);
    QByteArray raw;
    while (reader.next(raw)) {
        const QString line = reader.decode(raw);
        if (line.contains(QLatin1String("//")))
            continue;
        const QRegularExpressionMatch m = wordLine.match(line);
        if (!m.hasMatch())
            continue;
        // Tested at every word line, so once highest is 0 or more the geometry is known to exist
        // after the loop.
        if (!m_device->userflash) {
            detail::fail(
                m_ufsfile, reader.lineNumber(), "device " + m_device->device_name + " has no user flash");
        }
        const vx::FlashType &geometry = *m_device->userflash;
        const int x = parseIndex(m.captured(2), reader, "row index");
        const int y = parseIndex(m.captured(3), reader, "word index");
        // A row index past the area would land on rows outside the user flash.
        if (x >= geometry.number) {
            detail::fail(m_ufsfile, reader.lineNumber(),
                "row index " + std::to_string(x) + " outside the " + std::to_string(geometry.number)
                    + " user-flash rows of " + m_device->device_name);
        }
        if (y >= USERFLASH_ROW_WORDS) {
            detail::fail(m_ufsfile, reader.lineNumber(),
                "word index " + std::to_string(y) + " outside the 64 words of a row");
        }
        const QString data = m.captured(4);
        std::string word;
        if (hexFormat) {
            if (!isHexDigits(data))
                detail::fail(
                    m_ufsfile, reader.lineNumber(), "word \"" + data.toStdString() + "\" is not hexadecimal");
            if (data.size() > USERFLASH_WORD_DIGITS) {
                detail::fail(m_ufsfile, reader.lineNumber(),
                    "word \"" + data.toStdString() + "\" has more than 8 hex digits");
            }
            word = data.toStdString();
        } else {
            const std::string bits = data.toStdString();
            if (bits.size() != 32 || bits.find_first_not_of("01") != std::string::npos)
                detail::fail(
                    m_ufsfile, reader.lineNumber(), "word \"" + bits + "\" is not a 32-bit binary text");
            word = detail::bitsToHex(m_ufsfile, "word", bits);
        }
        // Short hex words are right-aligned: "1F" becomes "0000001F". Without the padding, later
        // words in the joined row would shift.
        if (word.size() < USERFLASH_WORD_DIGITS)
            word.insert(0, USERFLASH_WORD_DIGITS - word.size(), '0');
        rows[x].push_back({ y, word });
        highest = std::max(highest, x);
    }
    if (highest < 0)
        detail::fail(m_ufsfile, 0, "no word lines (\"[row:word] data\")");

    const vx::FlashType &geometry = *m_device->userflash;
    const bool upwards = geometry.direction == 1;
    const std::string fill = geometry.defult_value == 1 ? "FFFFFFFF" : "00000000";
    UserFlashRowMap map;
    // Every row up to the highest one in the file gets an entry, holding only fill when it has no
    // words; rows beyond it are left out.
    for (int x = 0; x <= highest; ++x) {
        // With starts 100 and number 8, row 0 maps to 100 upwards and to 107 otherwise. As x is
        // below number, the address never falls below starts.
        const int address = upwards ? geometry.starts + x : geometry.starts + geometry.number - x - 1;
        std::vector<std::string> slots(USERFLASH_ROW_WORDS, fill);
        const auto it = rows.find(x);
        if (it != rows.end()) {
            // Words are placed in file order, so the later of two lines for the same word wins. Of
            // 64 words, word 0 lands in slot 63 when not upwards.
            for (const Word &w : it->second)
                slots[upwards ? w.y : USERFLASH_ROW_WORDS - 1 - w.y] = w.text;
        }
        std::string row;
        row.reserve(USERFLASH_ROW_WORDS * USERFLASH_WORD_DIGITS);
        for (const std::string &s : slots)
            row += s;
        map[address] = row;
    }
    return map;
}

} // namespace bitstream
