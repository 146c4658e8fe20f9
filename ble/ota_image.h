#pragma once

#include "ble/bytes.h"

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace ble {

/// The 9-byte head of page 0: "VX1P" then five FF.
constexpr std::uint8_t OTA_IMAGE_HEADER[9] = { 0x56, 0x58, 0x31, 0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };
constexpr std::size_t OTA_PAGE_SIZE = 256;

/// The largest programming file read: its text is held whole in memory beside the image, and
/// 1 GiB of text is 128 MiB of bitstream, far more than any of these devices takes.
constexpr qint64 MAX_FS_FILE_BYTES = qint64(1) << 30;

/**
 * @return true when @p path names a regular file (after symbolic links). A FIFO, a device, a
 *         socket or a folder is none: reading one can block without bound or never end.
 */
bool isRegularFile(const QString &path);

/**
 * Builds the OTA image from a `.fs` bitstream: the header, the file's bytes with the first two
 * replaced by FF, padded with FF to a whole number of 256-byte pages.
 * @param filename path of the `.fs` file.
 * @return the image; its length is a multiple of 256.
 * @throws FileError when the file cannot be opened or read, is no regular file (checked on the
 *         opened file, which is opened without waiting for a writer) or is larger than
 *         MAX_FS_FILE_BYTES.
 * @throws FormatError when a line holds something other than bit text or a comment, or the
 *         file holds fewer than two bytes.
 */
Bytes getBitstream(const QString &filename);

/// CRC-16/ARC result, high byte first as it is appended to a packet.
using Crc = std::pair<std::uint8_t, std::uint8_t>;

/**
 * CRC-16/ARC (reflected polynomial 0xA001, initial 0, no final XOR).
 * @return (high byte, low byte).
 */
Crc crc16(const std::uint8_t *data, std::size_t size);
/// @overload
Crc crc16(const Bytes &bytes);

} // namespace ble
