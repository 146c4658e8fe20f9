#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

/// Files that hold device secrets (the authentication-code rows of the MCU-family part).
/// Their bytes go into a temporary file beside the target that only its owner may read or
/// write from the moment it exists; the file is synced, then takes its name in one step, and
/// the folder is synced so that the name lasts.
namespace onchip {

/// Writes @p size bytes from @p data to @p path. A file already at @p path is replaced whole
/// or not at all; a symbolic link there is replaced, not followed.
/// @throws vx::Error naming @p path when it cannot be written (what was there stays)
void writePrivateFile(const std::string &path, const std::uint8_t *data, std::size_t size);

/// Writes @p size bytes from @p data to a new file "folder/stem-N.suffix", N the smallest
/// number from 1 whose name is free. It never replaces anything, not even a file or link
/// that takes a name meanwhile.
/// @param folder empty: the current folder (the path is then "stem-N.suffix")
/// @return the file's path
/// @throws vx::Error naming the folder or the file when it cannot be written
std::string writeNewPrivateFile(const std::string &folder, const std::string &stem, const std::string &suffix,
    const std::uint8_t *data, std::size_t size);

/// The newest file "folder/stem-N.suffix" that writeNewPrivateFile() could have written: the
/// last modified, of two modified at once the higher N.
/// @param folder empty: the current folder
/// @return its path as writeNewPrivateFile() gives it, or no value when there is none
std::optional<std::string> newestNumberedFile(
    const std::string &folder, const std::string &stem, const std::string &suffix);

} // namespace onchip
