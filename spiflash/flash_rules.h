#pragma once

#include "base/clock.h"
#include "catalogue/exflash.h"
#include "spiflash/spi_flash_errors.h"
#include "spiflash/spi_nor_commands.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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

/// Pages an image of @p bytes covers: its last part, shorter than a page, counts as one.
long long imagePages(std::uint64_t bytes);
/// Refuses an image of @p bytes from page @p first unless all of it fits: an image is written
/// whole or not at all, never cut short at the flash's end.
/// @throws vx::ValueError naming @p operation
void requireImage(
    const vx::ExFlash *spi, long long first, std::uint64_t bytes, int width, const char *operation);

/// The chip-erase bound for the record (@p override when it is above zero): the per-Mbit
/// bound with its floor; a record without a usable size counts as 64 Mbit.
vx::Clock::Duration chipEraseBound(const vx::ExFlash *spi, vx::Clock::Duration override = {});

/// The error of a wait that reached @p bound with the flash still busy.
SpiFlashTimeout stillBusy(const std::string &operation, vx::Clock::Duration bound, std::uint8_t status);

/// Status registers 1 and 2 as read before an operation.
struct ProtectionStatus {
    std::uint8_t sr1 = 0;
    std::uint8_t sr2 = 0;
};

/// The bytes [first, end) a W25Q-family flash of @p flashBytes guards (first == end: none).
std::pair<std::uint64_t, std::uint64_t> w25qProtectedBytes(std::uint64_t flashBytes, ProtectionStatus s);

/// Why bytes [@p first, @p end) may not be erased or programmed under @p s: the protected range
/// by the W25Q table for a Winbond record up to 128 Mbit; for any other record (or none) any
/// block-protect bit set. Empty when nothing stands in the way.
std::string protectionRefusal(const vx::ExFlash *spi, ProtectionStatus s, std::uint64_t first,
    std::uint64_t end, const std::string &operation);

/// The end of the protection check both paths make once they have read @p s: tells @p busy
/// (when given) whether an earlier write is still under way, and passes a refusal
/// (protectionRefusal()) to @p report. @return whether it refused.
bool refuseProtected(const vx::ExFlash *spi, ProtectionStatus s, std::uint64_t first, std::uint64_t end,
    const std::string &operation, bool *busy, const std::function<void(const std::string &)> &report);

/// Why the status byte @p status that the wait after @p command (its name and address, as
/// "page program at 0x1000") has just read shows the command ignored: the write-enable latch
/// still set, which a completed program, erase or status write clears. Empty when it is clear.
std::string latchRefusal(const std::string &operation, const std::string &command, std::uint8_t status);

/// The whole sectors around bytes [first, end): what erasing for an image there clears.
std::pair<std::uint64_t, std::uint64_t> erasedSpan(std::uint64_t first, std::uint64_t end);

/// The bytes of the first and the last sector of an image at bytes [first, end) that are not
/// the image's: what erasing those sectors would lose. They are read before the first erase
/// and written back right after the erase of their sector.
class KeptBytes {
public:
    struct Range {
        std::uint64_t address = 0;
        std::size_t count = 0;
    };

    KeptBytes() = default;
    KeptBytes(std::uint64_t first, std::uint64_t end);

    /// What to read before the first erase: none, one or two ranges, in address order.
    const std::vector<Range> &ranges() const { return m_ranges; }
    /// The bytes read for ranges()[@p index].
    void keep(std::size_t index, std::vector<std::uint8_t> bytes);
    /// Puts the kept bytes that fall into page @p page over the 256 bytes at @p data (the
    /// part of a page that an image leaves off).
    void overlay(long long page, std::uint8_t *data) const;
    /// The pages of sector @p sector outside the image whose kept bytes are not all FF, with
    /// their 256 bytes: what to program again after that sector's erase.
    std::vector<std::pair<long long, std::vector<std::uint8_t>>> pagesToRestore(long long sector) const;

private:
    std::uint64_t m_first = 0;
    std::uint64_t m_end = 0;
    std::vector<Range> m_ranges;
    std::vector<std::vector<std::uint8_t>> m_bytes;
};

/// Takes the flash back to 3-byte addressing, which the FPGA boots with, on every way out of
/// an operation that switched it to 4-byte mode: @p restore runs when the scope ends and does
/// nothing when the operation went back itself. A failure of it (a lost cable) is passed to
/// @p report rather than thrown from here.
class AddressModeRestore {
public:
    AddressModeRestore(std::function<void()> restore, std::function<void(const std::string &)> report);
    ~AddressModeRestore();
    AddressModeRestore(const AddressModeRestore &) = delete;
    AddressModeRestore &operator=(const AddressModeRestore &) = delete;

private:
    std::function<void()> m_restore;
    std::function<void(const std::string &)> m_report;
};

/// A page index as the start and end messages show it: upper-case hex, at least 4 digits.
std::string pageText(long long page);
/// "0x" and lower-case hex without leading zeros ("0x0", "0x1000").
std::string lowerHex(std::uint64_t value);
/// Whole milliseconds and " ms".
std::string milliseconds(vx::Clock::Duration d);

} // namespace spiflash
