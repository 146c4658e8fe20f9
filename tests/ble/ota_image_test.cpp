/*
 * Checks ble::crc16 against fixed values and ble::getBitstream, which turns a `.fs` text file into
 * a padded image. The image tests share a fixture that writes inputs into a temporary directory
 * and pass the resulting path to getBitstream. Expected images are put together by hand: the
 * header, 0xFF 0xFF in place of the first two data bytes, the remaining data, then 0xFF up to the
 * image size. The failing inputs are bad text, too little data, a missing file, paths that are not
 * regular files and an oversized file.
 */
#include "ble/errors.h"
#include "ble/ota_image.h"
#include "ble/support/fs_writer.h"

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <future>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using ble::Bytes;

struct CrcCase {
    const char *name;
    Bytes input;
    std::uint8_t high;
    std::uint8_t low;
};

// Gives 18 bytes, the two fixed ones and 16 copies of the fill, so the packetFF and packet00
// checks differ in the fill alone.
Bytes packetHead(std::uint8_t fill)
{
    Bytes b { 0x14, 0x10 };
    b.insert(b.end(), 16, fill);
    return b;
}

Bytes packetCounting()
{
    Bytes b { 0x14, 0x10 };
    for (int i = 0; i < 16; ++i)
        b.push_back(std::uint8_t(i));
    return b;
}

class Crc16Test : public ::testing::TestWithParam<CrcCase> { };

TEST_P(Crc16Test, MatchesCheckValue)
{
    const CrcCase &c = GetParam();
    const ble::Crc crc = ble::crc16(c.input);
    EXPECT_EQ(crc.first, c.high);
    EXPECT_EQ(crc.second, c.low);
}

// 0xBB3D for the digits 1 to 9 is the well-known check value of CRC-16/ARC. The case names become
// part of the test names, where GoogleTest accepts no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(CheckValues, Crc16Test,
    ::testing::Values(CrcCase { "empty", {}, 0x00, 0x00 },
        CrcCase { "digits", { 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39 }, 0xBB, 0x3D },
        CrcCase { "abc", { 0x61, 0x62, 0x63 }, 0x97, 0x38 },
        CrcCase { "packetFF", packetHead(0xFF), 0x41, 0x08 },
        CrcCase { "packet00", packetHead(0x00), 0x31, 0x48 },
        CrcCase { "packetCounting", packetCounting(), 0x26, 0x42 }),
    [](const ::testing::TestParamInfo<CrcCase> &info) { return std::string(info.param.name); });

class OtaImageTest : public ::testing::Test {
protected:
    // Uses EXPECT_TRUE because an ASSERT macro needs a function returning void. The QFile is
    // destroyed on return, which flushes the text before the caller opens the path.
    QString writeText(const QByteArray &text)
    {
        const QString path = m_dir.filePath(QStringLiteral("in%1.fs").arg(m_count++));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }
    QString writeBytes(const Bytes &bytes, const ble::fixtures::FsLayout &layout = {})
    {
        const QString path = m_dir.filePath(QStringLiteral("in%1.fs").arg(m_count++));
        EXPECT_TRUE(ble::fixtures::writeFsFile(path, bytes, layout));
        return path;
    }

    QTemporaryDir m_dir;
    // Numbers the files in0.fs, in1.fs and so on across both writers, so a test that loops over
    // cases gets a new file each time.
    int m_count = 0;
};

Bytes header()
{
    return Bytes(std::begin(ble::OTA_IMAGE_HEADER), std::end(ble::OTA_IMAGE_HEADER));
}

struct SizeCase {
    std::size_t bitstreamBytes;
    std::size_t imageBytes;
};

// OtaImageTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class OtaImageSizeTest : public OtaImageTest, public ::testing::WithParamInterface<SizeCase> { };

TEST_P(OtaImageSizeTest, HeaderReplacedBytesAndPadding)
{
    const SizeCase c = GetParam();
    const Bytes data = ble::fixtures::patternBytes(c.bitstreamBytes, 7);
    const Bytes image = ble::getBitstream(writeBytes(data));

    ASSERT_EQ(image.size(), c.imageBytes);
    Bytes expected = header();
    expected.push_back(0xFF);
    expected.push_back(0xFF);
    // Skips the two data bytes that 0xFF 0xFF replaced, so a SizeCase needs at least 2 bytes.
    expected.insert(expected.end(), data.begin() + 2, data.end());
    expected.resize(c.imageBytes, 0xFF);
    EXPECT_EQ(image, expected);
}

// The edges fit a 9-byte header: 9 + 247 = 256 fills one block exactly, 9 + 248 = 257 spills into
// a second, and 9 + 503 = 512 fills two.
INSTANTIATE_TEST_SUITE_P(Sizes, OtaImageSizeTest,
    ::testing::Values(SizeCase { 2, 256 }, SizeCase { 3, 256 }, SizeCase { 247, 256 }, SizeCase { 248, 512 },
        SizeCase { 503, 512 }, SizeCase { 1000, 1024 }));

TEST_F(OtaImageTest, LineEndingsCommentsAndShortPieces)
{
    struct Case {
        const char *name;
        QByteArray text;
        Bytes bitstream;
    };
    // The first two bytes come out as 0xFF whatever the text says, so piece handling shows in the
    // later ones. A line is cut into eights from the left: 101100111011 gives 10110011 (0xB3) and
    // 1011 (0x0B). A piece ends with its line, so 101 is 0x05 and takes no bits from the line
    // below.
    const Case cases[] = {
        { "lf", "//c\n1111000010110011\n", { 0xFF, 0xFF } },
        { "crlf", "//c\r\n0000000100000010\r\n10110011\r\n", { 0xFF, 0xFF, 0xB3 } },
        { "cr", "00000001\r00000010\r10110011", { 0xFF, 0xFF, 0xB3 } },
        { "blankAndIndentedComment", "\n   \n   // note\n0000000000000000\n  10110011  \n",
            { 0xFF, 0xFF, 0xB3 } },
        { "shortPieceIsItsNumber", "0000000000000000\n101100111011\n", { 0xFF, 0xFF, 0xB3, 0x0B } },
        { "shortPieceNotJoined", "0000000000000000\n101\n00000001\n", { 0xFF, 0xFF, 0x05, 0x01 } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = ble::getBitstream(writeText(c.text));
        Bytes expected = header();
        expected.insert(expected.end(), c.bitstream.begin(), c.bitstream.end());
        expected.resize(256, 0xFF);
        EXPECT_EQ(image, expected);
    }
}

TEST_F(OtaImageTest, ConversionErrorsNameFileAndLine)
{
    struct Case {
        const char *name;
        QByteArray text;
        int line;
    };
    // Lines count from 1. A comment is accepted on a line of its own but not after bits, and a
    // blank between bits is an error although blanks around them are not.
    const Case cases[] = {
        { "letter", "0000000000000000\n0000x000\n", 2 },
        { "trailingComment", "0000000000000000 // two bytes\n", 1 },
        { "innerBlank", "0000 0000\n", 1 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ble::getBitstream(writeText(c.text));
            ADD_FAILURE() << "no error";
        } catch (const ble::FormatError &e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_NE(std::string(e.what()).find(".fs"), std::string::npos);
        }
    }
}

// Two bytes are the minimum: the first input holds none and the second holds one.
TEST_F(OtaImageTest, FewerThanTwoBytesFails)
{
    EXPECT_THROW(ble::getBitstream(writeText("//only a comment\n")), ble::FormatError);
    EXPECT_THROW(ble::getBitstream(writeText("10110011\n")), ble::FormatError);
}

TEST_F(OtaImageTest, MissingFileFails)
{
    EXPECT_THROW(ble::getBitstream(m_dir.filePath(QStringLiteral("missing.fs"))), ble::FileError);
}

TEST_F(OtaImageTest, OnlyARegularFileIsRead)
{
    const QString fifo = m_dir.filePath(QStringLiteral("pipe.fs"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString socketPath = m_dir.filePath(QStringLiteral("sock.fs"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const QByteArray encoded = QFile::encodeName(socketPath);
    // Strictly less, so that a zero of the cleared sun_path is left after the copied path to end
    // it.
    ASSERT_LT(std::size_t(encoded.size()), sizeof addr.sun_path);
    std::copy(encoded.begin(), encoded.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    // Reading /dev/zero would never reach an end, so the kind of file must be settled before the
    // contents are read.
    const QString cases[] = { fifo, socketPath, QStringLiteral("/dev/zero"), m_dir.path() };
    for (const QString &path : cases) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_FALSE(ble::isRegularFile(path));
        // No writer ever comes to the FIFO: a read that waited for one would never end.
        auto read = std::async(std::launch::async, [path] {
            try {
                ble::getBitstream(path);
                return std::string("no error");
            } catch (const ble::FileError &e) {
                return std::string(e.what());
            }
        });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_NE(read.get().find("not a regular file"), std::string::npos);
    }
    ::close(sock);
    EXPECT_TRUE(ble::isRegularFile(writeBytes(ble::fixtures::patternBytes(4, 1))));
    EXPECT_FALSE(ble::isRegularFile(QString()));
}

TEST_F(OtaImageTest, AFileOverTwoGibibytesFailsNamingItsSize)
{
    // Sparse: it takes no room on the disk.
    const QString path = m_dir.filePath(QStringLiteral("huge.fs"));
    // The cast comes before the shift because 2^31 does not fit a 32-bit int. The result,
    // 2147483649, must appear in the message followed by " bytes".
    const qint64 size = (qint64(1) << 31) + 1;
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
    }
    try {
        ble::getBitstream(path);
        ADD_FAILURE() << "no error";
    } catch (const ble::FileError &e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(size) + " bytes"), std::string::npos) << e.what();
    }
}

} // namespace
