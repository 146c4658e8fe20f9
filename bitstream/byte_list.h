#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QByteArray>

namespace bitstream {

/// Entries per page: images are padded to whole pages and sent page by page.
constexpr int PAGE_SIZE = 256;
/// The fill byte of pages and of short reads.
constexpr std::uint8_t FILL_BYTE = 0xFF;

/// An image in transmission order, one entry per byte.
///
/// At the interface each entry is a text of two upper-case hex digits ("FF"); behind it the
/// list holds raw bytes, so programmers that stream whole pages take bytes() or hexText()
/// instead of building a text per byte.
class ByteList {
public:
    ByteList() = default;
    /// @param bytes the entries, first sent first.
    explicit ByteList(std::vector<std::uint8_t> bytes)
        : m_bytes(std::move(bytes))
    {
    }
    /// @param count number of entries, @param fill the value of each.
    ByteList(int count, std::uint8_t fill)
        : m_bytes(static_cast<std::size_t>(count), fill)
    {
    }

    /// @param entries texts of two hex digits each, either case.
    /// @return the list of their values.
    /// @throws vx::ValueError on an entry that is not two hex digits.
    static ByteList fromTexts(const std::vector<std::string> &entries);
    /// @param hex an even number of hex digits, either case, no prefix ("A5C3" gives A5, C3).
    /// @throws vx::ValueError on an odd length or a non-hex character.
    static ByteList fromHex(const std::string &hex);
    /// @param raw bytes in order.
    static ByteList fromByteArray(const QByteArray &raw);

    int size() const { return static_cast<int>(m_bytes.size()); }
    bool isEmpty() const { return m_bytes.empty(); }
    /// @return whole pages held (size() / PAGE_SIZE).
    int pageCount() const { return size() / PAGE_SIZE; }

    /// @return entry @p i as two upper-case hex digits.
    /// @throws vx::ValueError when @p i is out of range.
    std::string at(int i) const;
    /// @return the value of entry @p i (unchecked).
    std::uint8_t byteAt(int i) const { return m_bytes[static_cast<std::size_t>(i)]; }
    /// Sets entry @p i (unchecked).
    void setByte(int i, std::uint8_t value) { m_bytes[static_cast<std::size_t>(i)] = value; }

    void append(std::uint8_t value) { m_bytes.push_back(value); }
    void append(const ByteList &other);
    /// Appends one entry given as two hex digits. @throws vx::ValueError on anything else.
    void appendText(const std::string &entry);
    /// Appends FILL_BYTE until size() is a whole multiple of @p multiple.
    void padTo(int multiple, std::uint8_t fill = FILL_BYTE);

    /// The raw bytes, for hot paths (USB writes, compares).
    const std::vector<std::uint8_t> &bytes() const { return m_bytes; }
    std::vector<std::uint8_t> &bytes() { return m_bytes; }
    const std::uint8_t *data() const { return m_bytes.data(); }
    /// @return @p count entries from @p pos (clamped to the list) as raw bytes.
    QByteArray toByteArray(int pos = 0, int count = -1) const;

    /// @return every entry as two-digit text, in order.
    std::vector<std::string> toTexts() const;
    /// @return @p count entries from @p pos (clamped) joined into one hex text, e.g. a page
    ///         of 256 entries as 512 digits.
    std::string hexText(int pos = 0, int count = -1) const;
    /// @return entries @p pos .. @p pos + @p count - 1 (clamped to the list).
    ByteList mid(int pos, int count = -1) const;

    bool operator==(const ByteList &o) const { return m_bytes == o.m_bytes; }
    bool operator!=(const ByteList &o) const { return m_bytes != o.m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

/// @return @p value as two upper-case hex digits.
std::string byteText(std::uint8_t value);

} // namespace bitstream
