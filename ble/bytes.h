#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace ble {

/// Binary data on the BLE side: image bytes, packets, notification values.
using Bytes = std::vector<std::uint8_t>;

/// Every byte as two lower-case hex digits, no separators: {00, 0A, FF} gives "000aff".
QString hexText(const Bytes &bytes);

/// Appends @p value as four bytes, most significant first.
void appendBigEndian32(Bytes &out, std::uint32_t value);

/// Reads four bytes at @p offset, most significant first. @throws std::out_of_range when short.
std::uint32_t readBigEndian32(const Bytes &in, std::size_t offset);

} // namespace ble
