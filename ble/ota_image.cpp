/*
 * Reads a text file of 0 and 1 characters into a page-aligned flash image, and computes the
 * checksum used for packets. getBitstream() loads the whole file, walks it line by line, appends
 * the bytes after the fixed header, then overwrites the first two and pads the end. A bad
 * character stops the conversion with its line number, so no partial image is returned.
 */
#include "ble/ota_image.h"

#include "ble/errors.h"

#include <QByteArray>
#include <QFile>

namespace ble {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

} // namespace

Bytes getBitstream(const QString &filename)
{
    const std::string name = filename.toStdString();
    QFile file(filename);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError("cannot open " + name + ": " + file.errorString().toStdString());
    const QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw FileError("cannot read " + name + ": " + file.errorString().toStdString());
    file.close();

    Bytes image(std::begin(OTA_IMAGE_HEADER), std::end(OTA_IMAGE_HEADER));
    image.reserve(std::size_t(content.size() / 8) + OTA_PAGE_SIZE + sizeof OTA_IMAGE_HEADER);

    const char *p = content.constData();
    const char *const end = p + content.size();
    int lineNo = 0;
    while (p < end) {
        // One line, whatever its line end: \n, \r\n or \r.
        const char *lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r')
            ++lineEnd;
        const char *next = lineEnd;
        // A \r\n pair is skipped as one line end, so lineNo goes up once; the bound check keeps a
        // final \r from reading past the content.
        if (next < end)
            next += (*next == '\r' && next + 1 < end && next[1] == '\n') ? 2 : 1;
        ++lineNo;

        const char *b = p;
        const char *e = lineEnd;
        while (b < e && isBlank(*b))
            ++b;
        while (e > b && isBlank(e[-1]))
            --e;
        p = next;
        // Only a line that starts with // after trimming is a comment; a // after bits reaches the
        // digit check and throws. Blank lines yield no pieces but still count in lineNo.
        if (e - b >= 2 && b[0] == '/' && b[1] == '/')
            continue;

        // Pieces of eight characters from the line's start; a short last piece is read as the
        // number it spells, never joined to the next line.
        for (const char *piece = b; piece < e; piece += 8) {
            const char *pieceEnd = (e - piece > 8) ? piece + 8 : e;
            unsigned value = 0;
            for (const char *c = piece; c < pieceEnd; ++c) {
                if (*c != '0' && *c != '1')
                    throw FormatError(name, lineNo, "not bit text: '" + std::string(piece, pieceEnd) + "'");
                value = (value << 1) | unsigned(*c - '0');
            }
            image.push_back(std::uint8_t(value));
        }
    }

    constexpr std::size_t headerSize = sizeof OTA_IMAGE_HEADER;
    // This check also guarantees that the two writes below stay inside the image.
    if (image.size() < headerSize + 2)
        throw FormatError(name, 0, "fewer than two bitstream bytes");
    // The first two bitstream bytes are replaced whatever they were.
    image[headerSize] = 0xFF;
    image[headerSize + 1] = 0xFF;

    // With 300 bitstream bytes the image holds 309, the remainder is 53, and 203 bytes of FF bring
    // it to 512. An exact multiple gets no extra page.
    const std::size_t rest = image.size() % OTA_PAGE_SIZE;
    if (rest != 0)
        image.resize(image.size() + (OTA_PAGE_SIZE - rest), 0xFF);
    return image;
}

Crc crc16(const std::uint8_t *data, std::size_t size)
{
    std::uint16_t a = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // The byte enters at the low end and is shifted out to the right, lowest bit first, as the
        // reflected polynomial requires.
        a ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            a = (a & 1) ? std::uint16_t((a >> 1) ^ 0xA001) : std::uint16_t(a >> 1);
    }
    return { std::uint8_t(a >> 8), std::uint8_t(a & 0xFF) };
}

Crc crc16(const Bytes &bytes)
{
    return crc16(bytes.data(), bytes.size());
}

} // namespace ble
