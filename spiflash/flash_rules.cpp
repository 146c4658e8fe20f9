/*
 * Turns a flash record's size into an address width, a page limit and a chip-erase time limit, and
 * formats the numbers and the timeout error shown in messages. No state is kept: flashMbit()
 * checks the size text, and addressWidth(), reachablePages() and chipEraseBound() build on it. Of
 * these, only chipEraseBound() swallows a bad size; the others let the ValueError through.
 */
#include "spiflash/flash_rules.h"

#include "catalogue/base_transform.h"
#include "catalogue/errors.h"
#include "catalogue/hex.h"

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
