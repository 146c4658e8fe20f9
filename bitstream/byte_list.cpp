/*
 * Converts between raw bytes and two-digit hex text, and cuts or extends the byte vector behind a
 * list. Text coming in passes through one parser, which throws on a bad entry before it is stored.
 * Ranges going out pass through one clamp, so a request past the end comes back shorter instead of
 * failing; reading one entry as text throws on a bad position.
 */
#include "bitstream/byte_list.h"

#include <algorithm>

#include "base/errors.h"
#include "base/hex.h"

namespace bitstream {

namespace {

// The text names the entry by its position only: lists may carry secrets.
std::uint8_t parseEntry(const char *digits, std::size_t size, std::size_t index)
{
    // The size is tested first so that no character outside the entry is read; -1 lets one check
    // below catch both failures.
    const int value = size == 2 ? vx::hex::byteValue(digits[0], digits[1]) : -1;
    if (value < 0)
        throw vx::ValueError("byte list entry " + std::to_string(index) + " is not two hex digits");
    return static_cast<std::uint8_t>(value);
}

// Clamps [pos, pos + count) to [0, size).
std::pair<std::size_t, std::size_t> clampRange(std::size_t size, int pos, int count)
{
    // A negative pos becomes 0 without shortening count, so pos -3 with count 5 gives entries 0 to
    // 4.
    const std::size_t from = pos < 0 ? 0 : std::min(size, static_cast<std::size_t>(pos));
    const std::size_t left = size - from;
    // Comparing count with what is left avoids adding it to pos, which could overflow: size 10,
    // pos 8, count 5 gives 2 entries. A negative count means up to the end.
    const std::size_t n = count < 0 ? left : std::min(left, static_cast<std::size_t>(count));
    return { from, n };
}

} // namespace

std::string byteText(std::uint8_t value)
{
    return vx::hex::byteText(value);
}

ByteList ByteList::fromTexts(const std::vector<std::string> &entries)
{
    ByteList list;
    list.m_bytes.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        list.m_bytes.push_back(parseEntry(entries[i].data(), entries[i].size(), i));
    return list;
}

ByteList ByteList::fromHex(const std::string &hex)
{
    if (hex.size() % 2 != 0)
        throw vx::ValueError("hex text of odd length: \"" + hex + "\"");
    ByteList list;
    list.m_bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2)
        list.m_bytes.push_back(parseEntry(hex.data() + i, 2, i / 2));
    return list;
}

ByteList ByteList::fromByteArray(const QByteArray &raw)
{
    const auto *p = reinterpret_cast<const std::uint8_t *>(raw.constData());
    return ByteList(std::vector<std::uint8_t>(p, p + raw.size()));
}

std::string ByteList::at(int i) const
{
    if (i < 0 || i >= size())
        throw vx::ValueError(
            "byte list index " + std::to_string(i) + " outside 0.." + std::to_string(size() - 1));
    return byteText(m_bytes[static_cast<std::size_t>(i)]);
}

void ByteList::append(const ByteList &other)
{
    m_bytes.insert(m_bytes.end(), other.m_bytes.begin(), other.m_bytes.end());
}

void ByteList::appendText(const std::string &entry)
{
    // Parsed before the vector grows, so a throw leaves the list as it was.
    m_bytes.push_back(parseEntry(entry.data(), entry.size(), m_bytes.size()));
}

void ByteList::padTo(int multiple, std::uint8_t fill)
{
    if (multiple <= 0)
        return;
    const std::size_t m = static_cast<std::size_t>(multiple);
    const std::size_t rest = m_bytes.size() % m;
    // 300 entries with a multiple of 256 leave a rest of 44, so 212 are added to reach 512.
    if (rest != 0)
        m_bytes.resize(m_bytes.size() + (m - rest), fill);
}

QByteArray ByteList::toByteArray(int pos, int count) const
{
    const auto [from, n] = clampRange(m_bytes.size(), pos, count);
    return QByteArray(reinterpret_cast<const char *>(m_bytes.data() + from), static_cast<int>(n));
}

std::vector<std::string> ByteList::toTexts() const
{
    std::vector<std::string> texts;
    texts.reserve(m_bytes.size());
    for (std::uint8_t b : m_bytes)
        texts.push_back(byteText(b));
    return texts;
}

std::string ByteList::hexText(int pos, int count) const
{
    const auto [from, n] = clampRange(m_bytes.size(), pos, count);
    return vx::hex::fromBytes(m_bytes.data() + from, n);
}

ByteList ByteList::mid(int pos, int count) const
{
    const auto [from, n] = clampRange(m_bytes.size(), pos, count);
    return ByteList(std::vector<std::uint8_t>(m_bytes.begin() + static_cast<std::ptrdiff_t>(from),
        m_bytes.begin() + static_cast<std::ptrdiff_t>(from + n)));
}

} // namespace bitstream
