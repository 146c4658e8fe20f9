#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

/// Builds bitstream fixtures (.fs in the old and new header format, .binx, .bin) with chosen
/// IDCODE, USERCODE, checksum, flags and payload, so tests and emulators make their own files.
///
/// Data-line layout of a generated .fs (each line is bit text, most significant bit first):
///
/// | line      | bytes                                             | read as                       |
/// |-----------|---------------------------------------------------|-------------------------------|
/// | 0         | FF FF, checksum (2 bytes)                         | checksum; ends the new header |
/// | 1         | SYNC_WORD (8 bytes)                               |                               |
/// | 2         | control: ENCRYPTION_WORD when encrypted, else 00s | encryption marker             |
/// | 3         | IDCODE_PREFIX (4 bytes), IDCODE (4 bytes)         | IDCODE from bit 32            |
/// | 4 ..      | payload, bytesPerLine per line (last may be short)|                               |
/// | end - 5   | USERCODE_PREFIX (4 bytes), USERCODE (4 bytes)     | USERCODE from bit 32          |
/// | end - 4.. | three FILLER_WORD lines, then END_WORD            |                               |
///
/// The stream bytes are these lines' bytes in order. Stream bytes 0, 1, 20 and 21 are FF, so
/// the two entries a reader forces to FF (entries 20 and 21, after the 20-byte preamble of a
/// .fs or at the same offset of a .bin) never change the image a device receives.
namespace testsupport {

enum class HeaderFormat {
    Old, ///< no version line (or the older one given in `version`); fields live in data lines only
    New, ///< "//key: value" header with a version line of release 1.9.2 or later
};

enum class LineEnd { Lf, CrLf, Cr };

constexpr std::uint8_t SYNC_WORD[8] = { 0xA5, 0xC3, 0x5A, 0x3C, 0x00, 0x00, 0x00, 0x00 };
constexpr std::uint8_t ENCRYPTION_WORD[2] = { 0xA5, 0xCB }; ///< bit text 1010010111001011
constexpr std::uint8_t IDCODE_PREFIX[4] = { 0xFF, 0xFF, 0xE2, 0x06 };
constexpr std::uint8_t USERCODE_PREFIX[4] = { 0xFF, 0xFF, 0xE2, 0x0C };
constexpr std::uint8_t FILLER_WORD[8] = { 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
constexpr std::uint8_t END_WORD[8] = { 0xFF, 0xFF, 0xFF, 0xFF, 0x77, 0x77, 0x77, 0x77 };
/// Offset of the IDCODE within the stream bytes.
constexpr int STREAM_IDCODE_OFFSET = 4 + 8 + 8 + 4;
/// Entries of 0xFF in front of a .fs image as a reader loads it.
constexpr int FS_PREAMBLE = 20;

struct BitstreamRecipe {
    HeaderFormat format = HeaderFormat::New;
    /// Version written as "//QUARNEL Version: <version>". Empty: "V1.9.8" for New, no version
    /// line for Old.
    std::string version;
    std::string devicePackage = "VX2H-55-PBGA484"; ///< "//Device-package" entry (New)
    std::string idcode = "0000281B"; ///< 8 hex digits, in data line 3
    std::string usercode = "00000000"; ///< 8 hex digits, in its data line; header "0x"+it
    std::string checksum = "0000"; ///< 4 hex digits, in data line 0; header "0x"+it
    bool encrypted = false;
    bool secureMode = false;
    bool compress = false;
    bool securityBit = false;
    bool jtagAsRegularIO = false;
    bool backgroundProgramming = false;
    std::string spiaddr = "0x00000000";
    std::string createdTime = "Mon Jan  6 12:00:00 2025";
    /// Further header entries, one "//key: value" line each, after the standard ones.
    std::vector<std::pair<std::string, std::string>> extraEntries;
    /// Raw lines written verbatim after the header entries (before the data).
    std::vector<std::string> extraHeaderLines;
    /// Raw lines written verbatim after the data.
    std::vector<std::string> trailingLines;
    /// Configuration bytes between the IDCODE line and the USERCODE line.
    std::vector<std::uint8_t> payload;
    int bytesPerLine = 8;
    /// When set, these lines replace the whole data-line layout (for odd and broken files).
    std::optional<std::vector<std::string>> dataLines;
    LineEnd lineEnd = LineEnd::Lf;
};

/// Header fields recovered from stream bytes laid out as above.
struct StreamFields {
    std::string idcode; ///< 8 upper-case hex digits
    std::string usercode; ///< 8 upper-case hex digits
    bool encrypted = false;
};

/// @return @p bytes as bit text, most significant bit first.
std::string bitText(const std::vector<std::uint8_t> &bytes);
/// @return @p hex (an even number of hex digits) as bytes. @throws std::invalid_argument.
std::vector<std::uint8_t> hexBytes(const std::string &hex);
/// @return @p count bytes of a repeatable pseudo-random sequence started from @p seed.
std::vector<std::uint8_t> patternBytes(std::size_t count, std::uint32_t seed = 1);

/// @return the comment lines of the header (without line ends). @throws std::invalid_argument
///         for malformed IDCODE, USERCODE or checksum texts.
std::vector<std::string> headerLines(const BitstreamRecipe &recipe);
/// @return the data lines as bit text.
std::vector<std::string> dataLines(const BitstreamRecipe &recipe);
/// @return the bytes of the data lines in order (only for lines of whole bytes of 0 and 1).
std::vector<std::uint8_t> streamBytes(const BitstreamRecipe &recipe);

/// @return a .fs file: header lines, extra header lines, data lines, trailing lines.
QByteArray buildFs(const BitstreamRecipe &recipe);
/// @return a .binx file: 2-byte big-endian length, the header lines (LF-separated), then the
///         stream bytes as image data.
QByteArray buildBinx(const BitstreamRecipe &recipe);
/// @return a raw .bin image: the stream bytes.
QByteArray buildBin(const BitstreamRecipe &recipe);

/// @return the byte list a device receives for the .fs of @p recipe: 20 FF bytes, the stream,
///         FF fill to whole 256-byte pages, entries 20 and 21 set to FF.
std::vector<std::uint8_t> loadedFsImage(const BitstreamRecipe &recipe);
/// @return the fields of stream bytes that start at @p data + @p offset, or no value when the
///         data is too short or lacks the IDCODE prefix or the end word.
std::optional<StreamFields> parseStream(const std::vector<std::uint8_t> &data, std::size_t offset = 0);

/// Writes @p bytes to @p path, creating folders. @throws std::runtime_error on failure.
void writeFile(const QString &path, const QByteArray &bytes);
/// Writes the .fs of @p recipe into @p dir as @p fileName. @return the path. @throws std::runtime_error.
QString writeFs(const QString &dir, const QString &fileName, const BitstreamRecipe &recipe);

} // namespace testsupport
