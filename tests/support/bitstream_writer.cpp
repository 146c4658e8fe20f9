#include "support/bitstream_writer.h"

#include <algorithm>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/hex.h"

namespace testsupport {

namespace {

// The length is checked first so that the message can name the field; bad digits are left to
// hexBytes. An IDCODE of 4 bytes needs exactly 8 digits, without a 0x prefix.
std::vector<std::uint8_t> fixedHex(const std::string &hex, std::size_t bytes, const char *what)
{
    if (hex.size() != 2 * bytes)
        throw std::invalid_argument(
            std::string(what) + " must be " + std::to_string(2 * bytes) + " hex digits: " + hex);
    return hexBytes(hex);
}

// Taking the array by reference lets the compiler deduce N, so the whole word is copied and no
// length can be passed wrongly.
template <std::size_t N> void append(std::vector<std::uint8_t> &to, const std::uint8_t (&word)[N])
{
    to.insert(to.end(), word, word + N);
}

const char *onOff(bool on)
{
    return on ? "ON" : "OFF";
}

QByteArray lineEnd(LineEnd e)
{
    switch (e) {
    case LineEnd::CrLf:
        return "\r\n";
    case LineEnd::Cr:
        return "\r";
    case LineEnd::Lf:
        break;
    }
    return "\n";
}

// The byte groups of the standard layout, one per data line.
std::vector<std::vector<std::uint8_t>> layoutLines(const BitstreamRecipe &recipe)
{
    std::vector<std::vector<std::uint8_t>> lines;
    std::vector<std::uint8_t> line = { 0xFF, 0xFF };
    const std::vector<std::uint8_t> checksum = fixedHex(recipe.checksum, 2, "checksum");
    line.insert(line.end(), checksum.begin(), checksum.end());
    lines.push_back(line);

    line.clear();
    append(line, SYNC_WORD);
    lines.push_back(line);

    // The control line keeps its 8 bytes in both cases. Encryption overwrites just the first two,
    // giving A5 CB and six zeros, so later offsets don't move.
    line.assign(8, 0x00);
    if (recipe.encrypted)
        std::copy(std::begin(ENCRYPTION_WORD), std::end(ENCRYPTION_WORD), line.begin());
    lines.push_back(line);

    line.clear();
    append(line, IDCODE_PREFIX);
    const std::vector<std::uint8_t> idcode = fixedHex(recipe.idcode, 4, "IDCODE");
    line.insert(line.end(), idcode.begin(), idcode.end());
    lines.push_back(line);

    // A width of zero or less becomes 1, since a zero step would loop forever. A payload of 20
    // bytes at 8 per line gives lines of 8, 8 and 4; an empty payload gives none.
    const std::size_t perLine = static_cast<std::size_t>(std::max(1, recipe.bytesPerLine));
    for (std::size_t i = 0; i < recipe.payload.size(); i += perLine) {
        const auto from = recipe.payload.begin() + static_cast<std::ptrdiff_t>(i);
        const auto to = recipe.payload.begin()
            + static_cast<std::ptrdiff_t>(std::min(recipe.payload.size(), i + perLine));
        lines.emplace_back(from, to);
    }

    line.clear();
    append(line, USERCODE_PREFIX);
    const std::vector<std::uint8_t> usercode = fixedHex(recipe.usercode, 4, "USERCODE");
    line.insert(line.end(), usercode.begin(), usercode.end());
    lines.push_back(line);

    // parseStream steps back over exactly three filler lines to reach the USERCODE, so this count
    // and its 8 * 3 belong together.
    for (int i = 0; i < 3; ++i) {
        line.clear();
        append(line, FILLER_WORD);
        lines.push_back(line);
    }
    line.clear();
    append(line, END_WORD);
    lines.push_back(line);
    return lines;
}

} // namespace

// The shift binds tighter than the mask, so each bit is taken from the top down: A5 gives
// 10100101.
std::string bitText(const std::vector<std::uint8_t> &bytes)
{
    std::string s;
    s.reserve(bytes.size() * 8);
    for (std::uint8_t b : bytes) {
        for (int bit = 7; bit >= 0; --bit)
            s += (b >> bit & 1) ? '1' : '0';
    }
    return s;
}

std::vector<std::uint8_t> hexBytes(const std::string &hex)
{
    if (hex.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits: " + hex);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // A negative value marks a pair that isn't hex. The even length checked above keeps hex[i
        // + 1] inside the text.
        const int value = vx::hex::byteValue(hex[i], hex[i + 1]);
        if (value < 0)
            throw std::invalid_argument("not hex: " + hex);
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint32_t seed)
{
    std::vector<std::uint8_t> bytes(count);
    // A zero state would stay zero through every xorshift step, so seed 0 is replaced and gives
    // the same bytes as seed 1.
    std::uint32_t x = seed ? seed : 1;
    for (std::uint8_t &b : bytes) {
        // xorshift32: cheap, repeatable on every platform.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The top byte is used. From seed 1 the first state is 0x00042021, so the first byte is
        // 00.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

std::vector<std::string> headerLines(const BitstreamRecipe &recipe)
{
    // Validate the codes even when they end up only in data lines.
    fixedHex(recipe.idcode, 4, "IDCODE");
    fixedHex(recipe.usercode, 4, "USERCODE");
    fixedHex(recipe.checksum, 2, "checksum");

    std::vector<std::string> lines;
    // The old header carries no flags or codes. An empty version drops its line here, while the
    // new format falls back to a default.
    if (recipe.format == HeaderFormat::Old) {
        lines.push_back("//Copyright (C) fixture writer");
        if (!recipe.version.empty())
            lines.push_back("//QUARNEL Version: " + recipe.version);
        lines.push_back("//Created Time: " + recipe.createdTime);
        for (const auto &[key, value] : recipe.extraEntries)
            lines.push_back("//" + key + ": " + value);
        return lines;
    }
    lines.push_back("//Copyright (C) fixture writer");
    lines.push_back("//File Title: Bitstream file");
    lines.push_back(
        "//QUARNEL Version: " + (recipe.version.empty() ? std::string("V1.9.8") : recipe.version));
    lines.push_back("//Created Time: " + recipe.createdTime);
    lines.push_back("//Device-package: " + recipe.devicePackage);
    lines.push_back("//CrcCheck: ON");
    lines.push_back(std::string("//Compress: ") + onOff(recipe.compress));
    lines.push_back(std::string("//Encryption: ") + onOff(recipe.encrypted));
    lines.push_back(std::string("//SecurityBit: ") + onOff(recipe.securityBit));
    lines.push_back(std::string("//SecureMode: ") + onOff(recipe.secureMode));
    lines.push_back(std::string("//JTAGAsRegularIO: ") + onOff(recipe.jtagAsRegularIO));
    lines.push_back(std::string("//BackgroundProgramming: ") + onOff(recipe.backgroundProgramming));
    lines.push_back("//SPIAddr: " + recipe.spiaddr);
    lines.push_back("//UserCode: 0x" + recipe.usercode);
    lines.push_back("//Checksum: 0x" + recipe.checksum);
    for (const auto &[key, value] : recipe.extraEntries)
        lines.push_back("//" + key + ": " + value);
    return lines;
}

std::vector<std::string> dataLines(const BitstreamRecipe &recipe)
{
    // Replacement lines are returned unchecked, so buildFs can write broken files from them,
    // whereas streamBytes throws on lines that aren't whole bytes of 0 and 1.
    if (recipe.dataLines)
        return *recipe.dataLines;
    std::vector<std::string> lines;
    for (const auto &bytes : layoutLines(recipe))
        lines.push_back(bitText(bytes));
    return lines;
}

std::vector<std::uint8_t> streamBytes(const BitstreamRecipe &recipe)
{
    std::vector<std::uint8_t> bytes;
    if (recipe.dataLines) {
        for (const std::string &line : *recipe.dataLines) {
            // An empty line passes and adds no bytes. The message quotes at most 40 characters, as
            // data lines can be long.
            if (line.size() % 8 != 0 || line.find_first_not_of("01") != std::string::npos)
                throw std::invalid_argument(
                    "data line is not whole bytes of bit text: " + line.substr(0, 40));
            for (std::size_t i = 0; i < line.size(); i += 8) {
                std::uint8_t b = 0;
                for (std::size_t k = 0; k < 8; ++k)
                    b = static_cast<std::uint8_t>(b << 1 | (line[i + k] == '1'));
                bytes.push_back(b);
            }
        }
        return bytes;
    }
    for (const auto &line : layoutLines(recipe))
        bytes.insert(bytes.end(), line.begin(), line.end());
    return bytes;
}

QByteArray buildFs(const BitstreamRecipe &recipe)
{
    const QByteArray eol = lineEnd(recipe.lineEnd);
    QByteArray out;
    // Each line gets an ending, the last one included.
    auto put = [&](const std::string &line) {
        out += QByteArray::fromStdString(line);
        out += eol;
    };
    for (const std::string &l : headerLines(recipe))
        put(l);
    for (const std::string &l : recipe.extraHeaderLines)
        put(l);
    for (const std::string &l : dataLines(recipe))
        put(l);
    for (const std::string &l : recipe.trailingLines)
        put(l);
    return out;
}

QByteArray buildBinx(const BitstreamRecipe &recipe)
{
    // Header lines end in LF here whatever recipe.lineEnd says, and trailingLines are not used.
    QByteArray text;
    for (const std::string &l : headerLines(recipe)) {
        text += QByteArray::fromStdString(l);
        text += '\n';
    }
    for (const std::string &l : recipe.extraHeaderLines) {
        text += QByteArray::fromStdString(l);
        text += '\n';
    }
    // The length field has two bytes, so a longer text would be cut silently by the casts below. A
    // text of 300 bytes is written as 01 2C.
    if (text.size() > 0xFFFF)
        throw std::invalid_argument(".binx header text longer than 65535 bytes");
    QByteArray out;
    out += static_cast<char>(text.size() >> 8 & 0xFF);
    out += static_cast<char>(text.size() & 0xFF);
    out += text;
    out += buildBin(recipe);
    return out;
}

QByteArray buildBin(const BitstreamRecipe &recipe)
{
    const std::vector<std::uint8_t> bytes = streamBytes(recipe);
    // The constructor copies the bytes, so the result outlives the local vector.
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()));
}

std::vector<std::uint8_t> loadedFsImage(const BitstreamRecipe &recipe)
{
    std::vector<std::uint8_t> image(FS_PREAMBLE, 0xFF);
    const std::vector<std::uint8_t> stream = streamBytes(recipe);
    image.insert(image.end(), stream.begin(), stream.end());
    // Rounds up to whole pages: 68 stream bytes after the preamble make 88 and grow to 256, while
    // an exact multiple stays as it is. The result has at least 256 entries, so the two writes
    // below stay in range even for an empty stream.
    image.resize((image.size() + 255) / 256 * 256, 0xFF);
    image[20] = 0xFF;
    image[21] = 0xFF;
    return image;
}

std::optional<StreamFields> parseStream(const std::vector<std::uint8_t> &data, std::size_t offset)
{
    const std::size_t idAt = offset + STREAM_IDCODE_OFFSET;
    // After the 4 IDCODE bytes come at least five 8-byte lines: USERCODE, three fillers and the
    // end word. The shortest stream is thus 68 bytes, and the check keeps later reads in range.
    if (data.size() < idAt + 4 + 8 * 5)
        return std::nullopt;
    if (!std::equal(std::begin(IDCODE_PREFIX), std::end(IDCODE_PREFIX),
            data.begin() + static_cast<std::ptrdiff_t>(idAt - 4)))
        return std::nullopt;
    // The trailer is the last END_WORD; only FF fill may follow it.
    const auto endAt = std::find_end(data.begin() + static_cast<std::ptrdiff_t>(idAt), data.end(),
        std::begin(END_WORD), std::end(END_WORD));
    // The end word must leave room for the USERCODE line and the fillers. In a 68-byte stream it
    // starts at 60, which is the lowest position accepted.
    if (endAt == data.end() || endAt - data.begin() < static_cast<std::ptrdiff_t>(idAt + 4 + 8 * 4))
        return std::nullopt;
    // Counts back from the end word because the payload length is unknown: 60 - 24 - 4 puts the
    // USERCODE at 32, with its prefix at 28.
    const auto userAt = endAt - 8 * 3 - 4;
    if (!std::equal(std::begin(USERCODE_PREFIX), std::end(USERCODE_PREFIX), userAt - 4))
        return std::nullopt;
    StreamFields fields;
    fields.idcode = vx::hex::fromBytes(data.data() + idAt, 4);
    fields.usercode = vx::hex::fromBytes(&*userAt, 4);
    const std::size_t controlAt = offset + 4 + 8;
    fields.encrypted = data[controlAt] == ENCRYPTION_WORD[0] && data[controlAt + 1] == ENCRYPTION_WORD[1];
    return fields;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw std::runtime_error("cannot create folder for " + path.toStdString());
    QFile file(path);
    // The write runs only if the open succeeded, and a short count is treated as a failure as
    // well.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error(
            "cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

QString writeFs(const QString &dir, const QString &fileName, const BitstreamRecipe &recipe)
{
    const QString path = QDir(dir).filePath(fileName);
    // The content is built before writeFile opens the path, so a recipe that throws leaves an
    // existing file untouched.
    writeFile(path, buildFs(recipe));
    return path;
}

} // namespace testsupport
