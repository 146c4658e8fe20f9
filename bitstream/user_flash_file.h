#pragma once

#include <map>
#include <optional>
#include <string>

#include "catalogue/devices.h"

namespace bitstream {

/// Absolute embedded-flash row address to the row's 64 words as 512 hex digits, slot 0 first.
using UserFlashRowMap = std::map<int, std::string>;

/// Data formats named by the "//File Format" header line.
constexpr int USERFLASH_FORMAT_BIN = 1;
constexpr int USERFLASH_FORMAT_HEX = 2;
/// Words per user-flash row and hex digits per word.
constexpr int USERFLASH_ROW_WORDS = 64;
constexpr int USERFLASH_WORD_DIGITS = 8;

/// Reader of user-flash data files: a header naming the data format and the device, then
/// word lines "[X:Y] DATA" (row index X, word index Y, both hex).
class UserFlashFile {
public:
    /// Stores the path; reads nothing.
    explicit UserFlashFile(const std::string &ufsFileName)
        : m_ufsfile(ufsFileName)
    {
    }

    const std::string &ufsfile() const { return m_ufsfile; }
    /// The device the header names; null until comments() has found it.
    const vx::DevicePtr &device() const { return m_device; }
    /// 0 before comments(), then USERFLASH_FORMAT_HEX, USERFLASH_FORMAT_BIN, or no value for a
    /// format line naming anything else.
    const std::optional<int> &dataformat() const { return m_dataformat; }

    /// Reads the header (the lines before the first line starting with "[") and sets
    /// dataformat() and device() from it.
    /// @throws vx::FileFormatError when the file cannot be read, the format is missing or
    ///         neither hex nor bin, or no known device is named.
    void comments();

    /// Reads the header, then every word line, and builds one row per row index from 0 up to
    /// the highest one named, at the device's user-flash addresses and in its word order; words
    /// the file leaves out take the device's fill value.
    /// @return the row map.
    /// @throws vx::FileFormatError (naming the line where there is one) for header faults, a
    ///         device without user flash, a row index outside the device's user-flash rows, a
    ///         word index above 63, DATA that is not hex (hex format) or not 32 bits (bin
    ///         format), a hex DATA longer than 8 digits, or a file without word lines.
    UserFlashRowMap contents();

private:
    std::string m_ufsfile;
    vx::DevicePtr m_device;
    std::optional<int> m_dataformat = 0;
};

} // namespace bitstream
