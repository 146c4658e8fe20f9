#pragma once

#include <string>
#include <vector>

#include "bitstream/byte_list.h"

namespace bitstream {

/// A second .fs reader that builds no header dictionary: checksum, encryption, IDCODE and
/// USERCODE come from fixed data lines of every file, and the secure-mode and
/// JTAG-as-regular-IO answers from exact comment texts near the start of the file.
class FsFileZQ {
public:
    /// Reads the data lines once (for a path ending ".fs"; otherwise there are none).
    /// @throws vx::FileFormatError when an existing .fs file cannot be read as text.
    explicit FsFileZQ(const std::string &fsFileName);

    const std::string &fsFileName() const { return m_fsFileName; }
    const std::vector<std::string> &lines() const { return m_lines; }

    /// @return whether "//SecureMode: ON" occurs within the first 1000 characters of the file.
    /// @throws vx::FileFormatError when the file is missing or not UTF-8 text.
    bool isSecureMode() const;
    /// @return whether "//JTAGAsRegularIO: ON" occurs within the first 1000 characters.
    /// @throws vx::FileFormatError as isSecureMode().
    bool isJTAGAsRegularIO() const;
    /// @return true without data lines, else whether data line 2 holds the encryption marker.
    /// @throws vx::FileFormatError with one or two data lines.
    bool isEncrypted() const;
    /// @return "00000000" when encrypted, else the hex of data line 3 from its character 32.
    /// @throws vx::FileFormatError when that line is missing or not bit text.
    std::string idcode() const;
    /// @return the hex of the whole data line 0, without prefix.
    /// @throws vx::FileFormatError without data lines or when line 0 is empty or not bit text.
    std::string chksum() const;
    /// @return "00000000" when encrypted, else the hex of the fifth data line from the end
    ///         from its character 32. @throws vx::FileFormatError as idcode().
    std::string usercode() const;

    /// The data lines, exactly as FsFile::readlines gives them.
    static std::vector<std::string> readlines(const std::string &fsFileName);
    /// The byte list of FsFile::contents without forcing entries 20 and 21: they keep the
    /// file's bytes. Other endings and an empty .bin file give an empty list.
    /// @throws vx::FileFormatError as FsFile::contents for unreadable files and bad data lines.
    static ByteList contents(const std::string &fsFileName);

private:
    bool commentWithinStart(const char *text) const;
    std::string fixedLineHex(std::size_t index) const;

    std::string m_fsFileName;
    std::vector<std::string> m_lines;
};

} // namespace bitstream
