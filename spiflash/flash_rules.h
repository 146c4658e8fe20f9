#pragma once

#include "catalogue/clock.h"
#include "catalogue/exflash.h"
#include "spiflash/spi_flash_errors.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

/// Rules every path to the SPI flash keeps alike: the geometry, the one address-width rule,
/// the ranges an operation may touch, and the bounds of the waits for a busy flash.
namespace spiflash {

constexpr std::size_t kPageBytes = 256;
constexpr std::size_t kSectorBytes = 4096;
constexpr long long kPagesPerSector = 16;
constexpr long long kBytesPerMbit = 1024 * 1024 / 8;
constexpr long long kPagesPerMbit = kBytesPerMbit / static_cast<long long>(kPageBytes);
/// Pages three and four address bytes reach.
constexpr long long kThreeBytePages = 1LL << 16;
constexpr long long kFourBytePages = 1LL << 24;
/// Flashes larger than this take four address bytes; up to it three (a 128 Mbit part is
/// reached whole with three).
constexpr long long kMaxThreeByteMbit = 128;

/// Bounds of the waits for the write-in-progress bit, per operation.
namespace busy {
/// After a page program (the worst case is a few ms); also after a status-register write.
constexpr std::chrono::milliseconds kPage { 50 };
/// After a 4 KiB sector erase (the worst case is about 0.4 s).
constexpr std::chrono::seconds kSector { 2 };
/// After a chip erase, per Mbit of the flash record, and at least kMinChip (a 64 Mbit part
/// takes up to 100 s, a 256 Mbit one up to 400 s).
constexpr std::chrono::seconds kChipPerMbit { 2 };
constexpr std::chrono::seconds kMinChip { 150 };
} // namespace busy

/// The bounds an object waits by: page and sector as set, the chip erase by the flash
/// record's size unless set.
struct BusyBounds {
    vx::Clock::Duration page = busy::kPage;
    vx::Clock::Duration sector = busy::kSector;
    /// Zero: chipEraseBound() of the record.
    vx::Clock::Duration chip { 0 };
};

/// The record's size in Mbit.
/// @throws vx::ValueError without a record, or for a size that is not a whole decimal number
long long flashMbit(const vx::ExFlash *spi);

/// Address bytes by the record: 4 beyond kMaxThreeByteMbit, else 3 (also without a record).
/// @throws vx::ValueError for a record with a bad size
int addressWidth(const vx::ExFlash *spi);

/// Pages reachable from page 0 with @p width address bytes: the flash's, or all that the
/// width reaches without a record.
long long reachablePages(const vx::ExFlash *spi, int width);

/// Refuses pages @p first to @p first + @p count - 1 unless all are reachable.
/// @throws vx::ValueError naming @p operation
void requirePages(const vx::ExFlash *spi, long long first, long long count, int width, const char *operation);

/// The chip-erase bound for the record (@p override when it is above zero): the per-Mbit
/// bound with its floor; a record without a usable size counts as 64 Mbit.
vx::Clock::Duration chipEraseBound(const vx::ExFlash *spi, vx::Clock::Duration override = {});

/// The error of a wait that reached @p bound with the flash still busy.
SpiFlashTimeout stillBusy(const std::string &operation, vx::Clock::Duration bound, std::uint8_t status);

/// A page index as the start and end messages show it: upper-case hex, at least 4 digits.
std::string pageText(long long page);
/// "0x" and lower-case hex without leading zeros ("0x0", "0x1000").
std::string lowerHex(std::uint64_t value);
/// Whole milliseconds and " ms".
std::string milliseconds(vx::Clock::Duration d);

} // namespace spiflash
