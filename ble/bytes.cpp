/*
 * Converts byte vectors to hex text and moves 32-bit numbers in and out of them with shifts, so
 * the result does not depend on the machine's byte order.
 */
#include "ble/bytes.h"

#include <stdexcept>

namespace ble {

QString hexText(const Bytes &bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    QString out;
    out.reserve(int(bytes.size() * 2));
    for (std::uint8_t b : bytes) {
        out.append(QLatin1Char(digits[b >> 4]));
        out.append(QLatin1Char(digits[b & 0x0F]));
    }
    return out;
}

void appendBigEndian32(Bytes &out, std::uint32_t value)
{
    // Each cast keeps the low eight bits of the shifted value: 0x00012345 is appended as 00 01 23
    // 45.
    out.push_back(std::uint8_t(value >> 24));
    out.push_back(std::uint8_t(value >> 16));
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}

std::uint32_t readBigEndian32(const Bytes &in, std::size_t offset)
{
    if (offset + 4 > in.size())
        throw std::out_of_range("readBigEndian32: fewer than four bytes");
    return (std::uint32_t(in[offset]) << 24) | (std::uint32_t(in[offset + 1]) << 16)
        | (std::uint32_t(in[offset + 2]) << 8) | std::uint32_t(in[offset + 3]);
}

} // namespace ble
