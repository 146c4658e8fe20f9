#include "ble/ota_image.h"

#include "ble/errors.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ble {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

/// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
};

std::string systemError()
{
    return std::strerror(errno);
}

/// The whole content of a regular file of at most MAX_FS_FILE_BYTES.
QByteArray readRegularFile(const QString &filename)
{
    const std::string name = filename.toStdString();
    // Without waiting: opening a FIFO for reading would otherwise wait for a writer for ever.
    const int fd
        = ::open(QFile::encodeName(filename).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const std::string reason = systemError();
        struct stat st { };
        // A socket cannot be opened at all; say what it is rather than the system's reason.
        if (::stat(QFile::encodeName(filename).constData(), &st) == 0 && !S_ISREG(st.st_mode))
            throw FileError("cannot read " + name + ": not a regular file");
        throw FileError("cannot open " + name + ": " + reason);
    }
    const Descriptor closer { fd };
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        throw FileError("cannot read " + name + ": " + systemError());
    if (!S_ISREG(st.st_mode))
        throw FileError("cannot read " + name + ": not a regular file");
    const qint64 size = qint64(st.st_size);
    if (size > MAX_FS_FILE_BYTES)
        throw FileError("cannot read " + name + ": the file is " + std::to_string(size)
            + " bytes, more than the " + std::to_string(MAX_FS_FILE_BYTES) + " a programming file may have");

    QByteArray content;
    content.resize(int(size));
    qint64 done = 0;
    for (;;) {
        // The file may have grown since fstat: one byte past the limit shows it.
        if (done == content.size()) {
            if (done > MAX_FS_FILE_BYTES)
                throw FileError("cannot read " + name + ": the file grew past the "
                    + std::to_string(MAX_FS_FILE_BYTES) + " bytes a programming file may have");
            content.resize(int(std::min<qint64>(done + 65536, MAX_FS_FILE_BYTES + 1)));
        }
        const ssize_t n = ::read(fd, content.data() + done, std::size_t(content.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw FileError("cannot read " + name + ": " + systemError());
        if (n == 0)
            break;
        done += n;
    }
    content.resize(int(done));
    return content;
}

} // namespace

bool isRegularFile(const QString &path)
{
    struct stat st { };
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

Bytes getBitstream(const QString &filename)
{
    const std::string name = filename.toStdString();
    const QByteArray content = readRegularFile(filename);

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
    if (image.size() < headerSize + 2)
        throw FormatError(name, 0, "fewer than two bitstream bytes");
    // The first two bitstream bytes are replaced whatever they were.
    image[headerSize] = 0xFF;
    image[headerSize + 1] = 0xFF;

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
