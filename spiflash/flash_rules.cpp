#include "spiflash/flash_rules.h"

#include "base/errors.h"
#include "base/hex.h"
#include "catalogue/base_transform.h"

#include <algorithm>
#include <cstdio>

namespace spiflash {

namespace {
constexpr long long kDefaultMbit = 64;
// Nine digits keep std::stoll from overflowing and leave room for the later multiplication by
// pages or bytes per Mbit.
constexpr std::size_t kMaxSizeDigits = 9;
} // namespace

long long flashMbit(const vx::ExFlash *spi)
{
    if (!spi)
        throw vx::ValueError("no SPI flash is selected");
    const std::string &size = spi->size;
    if (size.empty() || size.size() > kMaxSizeDigits
        || !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw vx::ValueError("SPI flash size '" + size + "' is not a whole number of Mbit");
    return std::stoll(size);
}

int addressWidth(const vx::ExFlash *spi)
{
    // The null test comes first because flashMbit() throws without a record.
    return spi && flashMbit(spi) > kMaxThreeByteMbit ? 4 : 3;
}

long long reachablePages(const vx::ExFlash *spi, int width)
{
    const long long addressable = width == 4 ? kFourBytePages : kThreeBytePages;
    return spi ? std::min(addressable, flashMbit(spi) * kPagesPerMbit) : addressable;
}

void requirePages(const vx::ExFlash *spi, long long first, long long count, int width, const char *operation)
{
    const long long reachable = reachablePages(spi, width);
    // Subtracting avoids overflow in first + count. With 65536 reachable pages, first 0xFFFF and
    // count 2 fail because 2 > 1, while first 65536 with count 0 passes.
    if (first < 0 || count < 0 || first > reachable || count > reachable - first)
        throw vx::ValueError(std::string(operation) + ": pages 0x" + pageText(std::max(0LL, first)) + " to 0x"
            + pageText(std::max(0LL, first + count - 1)) + " lie beyond the " + std::to_string(reachable)
            + " pages that " + (spi ? "the flash and " : "") + std::to_string(width)
            + " address bytes reach");
}

long long imagePages(std::uint64_t bytes)
{
    return static_cast<long long>((bytes + kPageBytes - 1) / kPageBytes);
}

void requireImage(
    const vx::ExFlash *spi, long long first, std::uint64_t bytes, int width, const char *operation)
{
    requirePages(spi, first, imagePages(bytes), width, operation);
}

vx::Clock::Duration chipEraseBound(const vx::ExFlash *spi, vx::Clock::Duration override)
{
    if (override.count() > 0)
        return override;
    long long mbit = kDefaultMbit;
    if (spi) {
        try {
            mbit = flashMbit(spi);
        } catch (const vx::ValueError &) {
            // A record without a usable size gets the floor.
        }
    }
    // 64 Mbit gives 128 s and is raised to 150 s; 256 Mbit gives 512 s.
    return std::max<vx::Clock::Duration>(busy::kMinChip, busy::kChipPerMbit * mbit);
}

SpiFlashTimeout stillBusy(const std::string &operation, vx::Clock::Duration bound, std::uint8_t status)
{
    std::string hex;
    vx::hex::appendByte(hex, status);
    return SpiFlashTimeout(
        operation + ": the SPI flash is still busy after " + milliseconds(bound) + " (status " + hex + ")");
}

namespace {

constexpr unsigned kProtectAll = 7;
/// Without SEC the smallest area is 1/64 of the array, and never less than one 64 KiB block.
constexpr std::uint64_t kSmallestShare = 64;
constexpr std::uint64_t kBlockBytes = 64 * 1024;
/// With SEC the area grows from one 4 KiB sector up to 32 KiB.
constexpr std::uint64_t kLargestSectorArea = 32 * 1024;
const std::string kKnownVendor = "Winbond";

std::string byteText(std::uint8_t v)
{
    std::string s;
    vx::hex::appendByte(s, v);
    return s;
}

std::string statusText(ProtectionStatus s)
{
    return "status registers 1 and 2: " + byteText(s.sr1) + " " + byteText(s.sr2);
}

/// The record's size in bytes when the W25Q table describes it, else 0.
std::uint64_t w25qBytes(const vx::ExFlash *spi)
{
    if (!spi || spi->vendor != kKnownVendor)
        return 0;
    try {
        const long long mbit = flashMbit(spi);
        // The larger parts have a fourth block-protect bit where the others keep TB.
        return mbit > 0 && mbit <= kMaxThreeByteMbit ? static_cast<std::uint64_t>(mbit * kBytesPerMbit) : 0;
    } catch (const vx::ValueError &) {
        return 0;
    }
}

} // namespace

std::pair<std::uint64_t, std::uint64_t> w25qProtectedBytes(std::uint64_t flashBytes, ProtectionStatus s)
{
    const unsigned bp = (s.sr1 & status::kBlockProtect) >> status::kBlockProtectShift;
    std::uint64_t length = 0;
    if (bp == kProtectAll)
        length = flashBytes;
    else if (bp != 0 && (s.sr1 & status::kSectorProtect))
        length = std::min<std::uint64_t>(kSectorBytes << (bp - 1), kLargestSectorArea);
    else if (bp != 0)
        length = std::max(flashBytes / kSmallestShare, kBlockBytes) << (bp - 1);
    length = std::min(length, flashBytes);
    const bool bottom = (s.sr1 & status::kTopBottom) != 0;
    if (s.sr2 & status::kComplement)
        return bottom ? std::make_pair(length, flashBytes)
                      : std::make_pair(std::uint64_t { 0 }, flashBytes - length);
    return bottom ? std::make_pair(std::uint64_t { 0 }, length)
                  : std::make_pair(flashBytes - length, flashBytes);
}

std::string protectionRefusal(const vx::ExFlash *spi, ProtectionStatus s, std::uint64_t first,
    std::uint64_t end, const std::string &operation)
{
    if (first >= end)
        return std::string();
    const std::uint64_t flashBytes = w25qBytes(spi);
    if (flashBytes == 0) {
        if ((s.sr1 & status::kBlockProtect) == 0)
            return std::string();
        return operation + ": block-protect bits of the SPI flash are set (" + statusText(s)
            + ") and the protection table of "
            + (spi ? "vendor '" + spi->vendor + "'" : std::string("this flash"))
            + " is not known: the protection must be cleared first; nothing was erased";
    }
    const auto [from, to] = w25qProtectedBytes(flashBytes, s);
    if (from >= to || first >= to || end <= from)
        return std::string();
    return operation + ": the SPI flash protects bytes " + lowerHex(from) + " to " + lowerHex(to - 1) + " ("
        + statusText(s) + "), and this would erase or program bytes " + lowerHex(first) + " to "
        + lowerHex(end - 1) + ": nothing was erased; the protection must be cleared first";
}

bool refuseProtected(const vx::ExFlash *spi, ProtectionStatus s, std::uint64_t first, std::uint64_t end,
    const std::string &operation, bool *busy, const std::function<void(const std::string &)> &report)
{
    if (busy)
        *busy = (s.sr1 & status::kWriteInProgress) != 0;
    const std::string refusal = protectionRefusal(spi, s, first, end, operation);
    if (refusal.empty())
        return false;
    report(refusal);
    return true;
}

std::string latchRefusal(const std::string &operation, const std::string &command, std::uint8_t status)
{
    if ((status & status::kWriteEnableLatch) == 0)
        return std::string();
    return operation + ": the SPI flash ignored the " + command
        + ": its write-enable latch is still set after it (status " + byteText(status) + ")";
}

std::pair<std::uint64_t, std::uint64_t> erasedSpan(std::uint64_t first, std::uint64_t end)
{
    return { first / kSectorBytes * kSectorBytes, (end + kSectorBytes - 1) / kSectorBytes * kSectorBytes };
}

KeptBytes::KeptBytes(std::uint64_t first, std::uint64_t end)
    : m_first(first)
    , m_end(end)
{
    if (first >= end)
        return;
    const auto [head, tail] = erasedSpan(first, end);
    if (head < first)
        m_ranges.push_back(Range { head, static_cast<std::size_t>(first - head) });
    if (end < tail)
        m_ranges.push_back(Range { end, static_cast<std::size_t>(tail - end) });
    m_bytes.resize(m_ranges.size());
}

void KeptBytes::keep(std::size_t index, std::vector<std::uint8_t> bytes)
{
    if (index >= m_ranges.size() || bytes.size() != m_ranges[index].count)
        throw vx::ValueError("kept bytes: " + std::to_string(bytes.size()) + " bytes for range "
            + std::to_string(index) + " of " + std::to_string(m_ranges.size()));
    m_bytes[index] = std::move(bytes);
}

void KeptBytes::overlay(long long page, std::uint8_t *data) const
{
    const std::uint64_t from = static_cast<std::uint64_t>(page) * kPageBytes;
    const std::uint64_t to = from + kPageBytes;
    for (std::size_t i = 0; i < m_ranges.size(); ++i) {
        const std::vector<std::uint8_t> &bytes = m_bytes[i];
        const std::uint64_t a = std::max(from, m_ranges[i].address);
        const std::uint64_t b = std::min(to, m_ranges[i].address + bytes.size());
        for (std::uint64_t k = a; k < b; ++k)
            data[k - from] = bytes[k - m_ranges[i].address];
    }
}

std::vector<std::pair<long long, std::vector<std::uint8_t>>> KeptBytes::pagesToRestore(long long sector) const
{
    std::vector<std::pair<long long, std::vector<std::uint8_t>>> out;
    for (long long page = sector * kPagesPerSector; page < (sector + 1) * kPagesPerSector; ++page) {
        const std::uint64_t from = static_cast<std::uint64_t>(page) * kPageBytes;
        if (from + kPageBytes > m_first && from < m_end)
            continue; // the image's page: the kept part rides with it
        std::vector<std::uint8_t> data(kPageBytes, 0xFF);
        overlay(page, data.data());
        if (std::any_of(data.begin(), data.end(), [](std::uint8_t b) { return b != 0xFF; }))
            out.emplace_back(page, std::move(data));
    }
    return out;
}

AddressModeRestore::AddressModeRestore(
    std::function<void()> restore, std::function<void(const std::string &)> report)
    : m_restore(std::move(restore))
    , m_report(std::move(report))
{
}

AddressModeRestore::~AddressModeRestore()
{
    try {
        m_restore();
    } catch (const std::exception &e) {
        m_report(std::string("the SPI flash may still be in 4-byte address mode: ") + e.what());
    }
}

std::string pageText(long long page)
{
    std::string hex = base_transform::dec2hex(static_cast<std::uint64_t>(page));
    if (hex.size() < 4)
        hex.insert(0, 4 - hex.size(), '0');
    return hex;
}

std::string lowerHex(std::uint64_t value)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    return buf;
}

std::string milliseconds(vx::Clock::Duration d)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

} // namespace spiflash
