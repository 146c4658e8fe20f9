#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bitstream/byte_list.h"

namespace bitstream {

/// MCU firmware and AC images, in the byte order the embedded-flash programmer sends them.
class ArmFwFile {
public:
    /// Stores the path; reads nothing.
    explicit ArmFwFile(const std::string &fwFileName)
        : m_fwFileName(fwFileName)
    {
    }
    const std::string &fwFileName() const { return m_fwFileName; }

    /// Reads an image file anew.
    /// - ".bin": little-endian 32-bit words; each word becomes its four bytes, most significant
    ///   first (a short last chunk is filled with FF bytes to 16 first).
    /// - ".ini": one line of up to 32 hex digits (four words W0..W3) per 16 bytes; each line
    ///   gives W3 W2 W1 W0, two digits per entry; digits past the 32nd are dropped.
    /// - any other ending: an empty list.
    /// The list is then padded with "FF" to whole pages.
    /// @param fwFileName path of the image.
    /// @param fileBytes when given, set to the bytes the file itself holds, before any fill:
    ///        the bytes of a ".bin", the bytes of the hex digits used in an ".ini", 0 otherwise.
    /// @throws vx::FileFormatError for a missing or unreadable file, or an ".ini" line whose
    ///         used characters are not hex digits or are odd in number (naming the line).
    static ByteList contents(const std::string &fwFileName, int *fileBytes = nullptr);

private:
    std::string m_fwFileName;
};

/// The raw bytes of an image file, in file order.
class ACBinFile {
public:
    /// Reads the whole file.
    /// @throws vx::FileFormatError when it cannot be opened or read.
    explicit ACBinFile(const std::string &filename);

    /// The bytes read by the constructor.
    const std::vector<std::uint8_t> &contents() const { return m_contents.bytes(); }
    /// @return the number of bytes held.
    int size() const { return m_contents.size(); }
    /// @return one entry per byte, in file order, without fill.
    ByteList hexContents() const { return m_contents; }
    /// @return hexContents() padded with "FF" to whole pages.
    ByteList hexContentsFilled() const;

private:
    ByteList m_contents;
};

} // namespace bitstream
