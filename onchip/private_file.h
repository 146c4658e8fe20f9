#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// Files that hold device secrets (the authentication-code rows of the MCU-family part).
namespace onchip {

/// Writes @p size bytes from @p data to @p path in one step: they go into a temporary file
/// beside it that only its owner may read or write from the moment it exists, and that file
/// is synced and renamed over @p path once it is complete. A file already at @p path is
/// replaced whole or not at all; a symbolic link there is replaced, not followed.
/// @throws vx::Error naming @p path when it cannot be written (what was there stays)
void writePrivateFile(const std::string &path, const std::uint8_t *data, std::size_t size);

/// @return "folder/stem-N.suffix" for the smallest N from 1 that names nothing yet; an empty
///         @p folder is the current folder ("stem-N.suffix")
std::string unusedFileName(const std::string &folder, const std::string &stem, const std::string &suffix);

} // namespace onchip
