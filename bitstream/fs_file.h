#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bitstream/byte_list.h"

namespace bitstream {

/// Trailing flag word of a bitstream; kept for callers that look for it.
inline const std::string BITFILE_ENDING_FLAGS = "77777777";
/// Bit pattern that marks an encrypted image when it appears in data line 2.
inline const std::string ENCRYPTION_MARKER = "1010010111001011";
/// "FF" entries in front of the data bytes in the byte list of a .fs file.
constexpr int FS_PREAMBLE_LENGTH = 20;

/// Lower-case key text to value text, from the "//key: value" entries of a bitstream header.
using HeaderDictionary = std::map<std::string, std::string>;

/// Tells the two generations of text bitstream apart by the first tool-version line.
/// Releases whose major, minor and micro parts are each at least 1, 9 and 2 write the new
/// header; anything else, and a file without a version line, uses the old one.
/// @param fsFileName path of the file, whatever its ending.
/// @return true for the old header format.
/// @throws vx::FileFormatError when the file cannot be opened or read as UTF-8 text up to
///         its version line.
bool isOlderCommentFormat(const std::string &fsFileName);

/// Reader of .fs and .binx bitstreams: header queries, data lines and the byte list.
///
/// The constructor reads the file (data lines and header); the flag and text queries answer
/// from what it read. usercode() and idcode() repeat the version test at every call.
class FsFile {
public:
    /// Reads the data lines (for ".fs") and the header.
    /// @param fsFileName path; ".fs" and ".binx" are read, any other ending gives an empty header.
    /// @throws vx::FileFormatError for a missing or unreadable .fs or .binx file, an old-format
    ///         file whose data lines 0 and 2 are missing or line 0 is not bit text, or a .binx
    ///         header that is shorter than its length field or not UTF-8.
    explicit FsFile(const std::string &fsFileName);

    const std::string &fsFileName() const { return m_fsFileName; }
    /// The data lines of a .fs file (empty for other endings).
    const std::vector<std::string> &lines() const { return m_lines; }
    /// The header dictionary; no value for a new-format .fs file without a line beginning "1111".
    const std::optional<HeaderDictionary> &fsheader() const { return m_fsheader; }

    /// @return the header as the constructor builds it (reads the file again).
    /// @throws vx::FileFormatError as the constructor does.
    std::optional<HeaderDictionary> getHeader() const;
    /// @param conments header text of "//key: value" entries, in any line layout.
    /// @return the dictionary; a later entry with the same key replaces an earlier one.
    static HeaderDictionary analysiser(const std::string &conments);

    // Flag queries: true when the entry's value is "on" in any letter case.
    // Each throws vx::FileFormatError when the file has no header (fsheader() holds no value).
    bool isSecureMode() const;
    bool isEncrypted() const;
    bool isCompressed() const;
    bool hasSecuritybit() const;
    bool isJTAGAsRegularIO() const;
    bool isBackgroundprogramming() const;

    /// @return the "spiaddr" entry, default "0x00000000". @throws vx::FileFormatError without header.
    std::string spiaddr() const;
    /// @return old header format: "00000000" when encrypted, else the 8 hex digits of the fifth
    ///         data line from the end from its character 32; new header format: the "usercode"
    ///         entry as stored (default "0x00000000").
    /// @throws vx::FileFormatError when the file is gone, has no header, or the data line is
    ///         missing or not bit text.
    std::string usercode() const;
    /// @return old header format: "00000000" when encrypted, else the hex of data line 3 from
    ///         its character 32; new header format: the catalogue IDCODE of the device named
    ///         by "device-package" (its first two "-" fields), or "00000000".
    /// @throws vx::FileFormatError as usercode().
    std::string idcode() const;
    /// @return the "checksum" entry, default "0x0000". @throws vx::FileFormatError without header.
    std::string chksum() const;
    /// @return the "created time" entry, default "-". @throws vx::FileFormatError without header.
    std::string createdTime() const;
    /// @return the "quarnel version" entry, default "-". @throws vx::FileFormatError without header.
    std::string quarnelVersion() const;

    /// @param fsFileName path of a .fs file.
    /// @return its data lines in file order, trimmed, comment lines left out, empty lines kept;
    ///         an empty list when nothing exists at the path or it does not end with ".fs".
    /// @throws vx::FileFormatError when the file cannot be read or is not UTF-8 text.
    static std::vector<std::string> readlines(const std::string &fsFileName);

    /// @param fsFileName path of a .fs or .bin file.
    /// @param fileBytes when given, set to the bytes taken from the file: the data bytes of a
    ///        .fs file, the bytes of a .bin file (neither the preamble nor the fill counted).
    /// @return the byte list: for .fs FS_PREAMBLE_LENGTH "FF" entries then the data bytes, for
    ///         .bin the file's bytes; padded with "FF" to whole pages, and entries 20 and 21
    ///         set to "FF".
    /// @throws vx::FileFormatError for a missing or unreadable file, any other ending, an empty
    ///         .bin file, or a data line that is not bit text of whole bytes (naming the line).
    static ByteList contents(const std::string &fsFileName, int *fileBytes = nullptr);

private:
    const HeaderDictionary &header() const;
    std::string value(const char *key, const char *fallback) const;
    bool flag(const char *key) const;
    std::string lineHex(std::size_t index, std::size_t from) const;

    std::string m_fsFileName;
    std::vector<std::string> m_lines;
    std::optional<HeaderDictionary> m_fsheader;
};

namespace detail {
/// The byte list of a .fs or .bin file; @p forceEntries sets entries 20 and 21 to "FF" and
/// refuses a list shorter than 22 entries. Other endings give an empty list before the check.
/// @param fileBytes when given, set as by FsFile::contents
ByteList readImage(const std::string &path, bool forceEntries, int *fileBytes = nullptr);
/// @return bin2hex of @p bits, with a conversion failure reported against @p file.
std::string bitsToHex(const std::string &file, const std::string &what, const std::string &bits);
} // namespace detail

} // namespace bitstream
