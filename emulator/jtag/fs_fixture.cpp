/*
 * Builds synthetic bitstreams for the emulator and writes files to disk. lines() alone defines the
 * layout: fixtureStream() joins its lines into raw bytes and buildFixtureFs() prints the same
 * lines as bit text, so the two forms agree. pagedFixture() depends on kFramingBytes matching what
 * lines() emits around the payload, so change them together.
 */
#include "emulator/jtag/fs_fixture.h"

#include "base/errors.h"
#include "emulator/jtag/configuration_part.h"
#include "emulator/jtag/flash_parts.h"
#include "emulator/jtag/spi_nor_flash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <iterator>

namespace emu {

namespace {
constexpr std::uint8_t kSyncLine[8] = { 0xA5, 0xC3, 0x5A, 0x3C, 0x00, 0x00, 0x00, 0x00 };
/// Entries of 0xFF a reader puts in front of a .fs image.
constexpr std::uint32_t kPreamble = 20;
// In order: checksum line, sync line, control word, IDCODE line, USERCODE line, fillers and end
// word. With three fillers that is 68 bytes.
constexpr std::uint32_t kFramingBytes = 4 + 8 + 8 + 8 + 8 + 8 * bitstream_word::TRAILER_FILLERS + 8;

void put32(std::vector<std::uint8_t> &out, std::uint32_t v)
{
    // Most significant byte first: 0x0000281B is stored as 00 00 28 1B.
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> s));
}

std::vector<std::vector<std::uint8_t>> lines(const FsFixture &f)
{
    std::vector<std::vector<std::uint8_t>> out;
    out.push_back(
        { 0xFF, 0xFF, static_cast<std::uint8_t>(f.checksum >> 8), static_cast<std::uint8_t>(f.checksum) });
    out.emplace_back(std::begin(kSyncLine), std::end(kSyncLine));
    out.emplace_back(8, 0x00);
    std::vector<std::uint8_t> id(
        std::begin(bitstream_word::IDCODE_PREFIX), std::end(bitstream_word::IDCODE_PREFIX));
    put32(id, f.idcode);
    out.push_back(id);
    // A line length below 1 falls back to 8; a step of zero would keep the loop below from ever
    // ending.
    const std::size_t per = static_cast<std::size_t>(f.bytesPerLine < 1 ? 8 : f.bytesPerLine);
    // The last line may be short: 20 bytes at 8 per line give lines of 8, 8 and 4.
    for (std::size_t i = 0; i < f.payload.size(); i += per)
        out.emplace_back(f.payload.begin() + static_cast<std::ptrdiff_t>(i),
            f.payload.begin() + static_cast<std::ptrdiff_t>(std::min(f.payload.size(), i + per)));
    std::vector<std::uint8_t> user(
        std::begin(bitstream_word::USERCODE_PREFIX), std::end(bitstream_word::USERCODE_PREFIX));
    put32(user, f.usercode);
    out.push_back(user);
    for (int i = 0; i < bitstream_word::TRAILER_FILLERS; ++i)
        out.emplace_back(8, 0xFF);
    out.emplace_back(std::begin(bitstream_word::END), std::end(bitstream_word::END));
    return out;
}
} // namespace

std::vector<std::uint8_t> fixturePattern(std::size_t count, std::uint32_t seed)
{
    std::vector<std::uint8_t> out(count);
    // Zero is a fixed point of the xorshift steps below and would yield nothing but 00 bytes, so
    // seed 0 is replaced by a nonzero constant.
    std::uint32_t x = seed ? seed : 0x9E3779B9u;
    for (auto &b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

FsFixture flashLoaderFixture()
{
    FsFixture f;
    f.idcode = 0x0000281B;
    f.usercode = FLASH_LOADER_USERCODE;
    f.payload = fixturePattern(16 * 1024, 0xECB1);
    f.title = "Flash loader for VX2H-55 (emulator fixture)";
    return f;
}

FsFixture pagedFixture(std::uint32_t pages, std::uint32_t seed, std::uint32_t idcode, std::uint32_t usercode)
{
    if (pages < 1)
        throw vx::ValueError("a paged fixture needs at least one page");
    FsFixture f;
    f.idcode = idcode;
    f.usercode = usercode;
    const std::uint32_t total = pages * SPI_PAGE_SIZE;
    const std::uint32_t overhead = kPreamble + kFramingBytes;
    // The payload fills what preamble and framing leave: with 256-byte pages and three fillers,
    // one page holds 256 - 20 - 68 = 168 bytes. The comparison keeps the unsigned subtraction from
    // wrapping.
    f.payload = fixturePattern(total > overhead ? total - overhead : 0, seed);
    f.title = "Sample image of " + std::to_string(pages) + " pages (emulator fixture)";
    return f;
}

std::vector<std::uint8_t> fixtureStream(const FsFixture &fixture)
{
    std::vector<std::uint8_t> out;
    for (const auto &l : lines(fixture))
        out.insert(out.end(), l.begin(), l.end());
    return out;
}

std::string buildFixtureFs(const FsFixture &fixture)
{
    std::string text = "//" + fixture.title + "\n";
    for (const auto &l : lines(fixture)) {
        // The title line is the only one that is not bit text; here the byte 0xA5 becomes
        // 10100101.
        for (std::uint8_t b : l)
            for (int bit = 7; bit >= 0; --bit)
                text.push_back(((b >> bit) & 1u) ? '1' : '0');
        text.push_back('\n');
    }
    return text;
}

void writeFixtureFile(const std::string &path, const std::string &bytes)
{
    const QString name = QString::fromStdString(path);
    // mkpath() also succeeds when the folder already exists, so rewriting a fixture works.
    if (!QDir().mkpath(QFileInfo(name).absolutePath()))
        throw vx::Error("cannot create the folder of " + path);
    QFile file(name);
    // The file is opened without text mode, so LF line ends are kept on every platform. A short
    // write counts as a failure, the same as a failed open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()))
        throw vx::Error("cannot write " + path + ": " + file.errorString().toStdString());
}

} // namespace emu
