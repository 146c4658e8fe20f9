#pragma once

#include "bitstream/byte_list.h"
#include "jtag/base_jtag_mode.h"
#include "spiflash/flash_rules.h"
#include "spiflash/passthrough_frame.h"
#include "spiflash/spi_flash_errors.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

/// Reaches the SPI NOR flash behind the FPGA through its JTAG-to-SPI pass-through
/// (instruction JTAG_PROGRAM_SPI_FLASH, 16): one SPI transaction per pass-through frame (see
/// spiflash/passthrough_frame.h), the framing chosen by the FPGA's IDCODE.
///
/// Addresses: three address bytes, and four only for a flash record larger than 128 Mbit;
/// such a flash is put into 4-byte mode (B7, with write enable) before the first 4-byte
/// command, and back into 3-byte mode (E9) on every way out of the operation (a failure, a
/// stop request or an exception too), so that the FPGA can boot from it. Ranges beyond the
/// address width or the flash, and images that do not fit from their start page, are refused
/// with vx::ValueError before anything is sent.
///
/// What the flash refuses: programming, import, chip erase and a sector erase read status
/// registers 1 and 2 first and end with an error message before any erase when the
/// block-protect bits guard what they would erase or program (spiflash::protectionRefusal);
/// after each page program and erase the status byte that ended the wait must show the
/// write-enable latch cleared, else the operation ends with an error message. Neither is
/// followed by "Finished." or progress 100.
///
/// Programming and import keep the flash outside the image: the bytes of a partly covered
/// first or last sector are read before the first erase and written back right after the
/// erase of their sector.
///
/// Waits: every wait for answer bytes ends at the read deadline (readTimeout(), on the
/// object's clock) with vx::CableError naming the operation; every status wait ends on the
/// write-in-progress bit, or with SpiFlashTimeout at the bound of the operation (page
/// program, sector erase, chip erase), or on a stop request.
///
/// Reports go through msgChanged and progressChanged; a stop request ends an operation with
/// the error message "Terminated".
class SPIFlash_Program : public Base_JTAG_Mode {
public:
    /// (flash found, FPGA IDCODE of the framing that found it, flash ID).
    using DetectedFlash = std::tuple<bool, std::optional<std::string>, std::optional<std::string>>;

    /// Bounds of the status waits (see spiflash::busy): after a page program, a 4 KiB sector
    /// erase, and a chip erase per Mbit of the flash record with a floor.
    static constexpr std::chrono::milliseconds kDefaultPageTimeout = spiflash::busy::kPage;
    static constexpr std::chrono::seconds kDefaultSectorTimeout = spiflash::busy::kSector;
    static constexpr std::chrono::seconds kChipTimeoutPerMbit = spiflash::busy::kChipPerMbit;
    static constexpr std::chrono::seconds kMinChipTimeout = spiflash::busy::kMinChip;
    /// Pause between status reads that found the flash busy.
    static constexpr std::chrono::microseconds kDefaultBusyPollInterval { 20 };
    /// Flashes larger than this take four address bytes.
    static constexpr long long kMaxThreeByteMbit = spiflash::kMaxThreeByteMbit;

    explicit SPIFlash_Program(QObject *parent = nullptr);

    /// Bounds of the status waits; a @p chip of zero: by the flash record's size.
    void setBusyTimeouts(vx::Clock::Duration page, vx::Clock::Duration sector, vx::Clock::Duration chip);
    void setBusyPollInterval(vx::Clock::Duration interval) { m_busyPollInterval = interval; }
    /// The bound of a chip erase for the selected flash.
    vx::Clock::Duration chipEraseTimeout() const;

    // The small operations expect the TAP in Run-Test/Idle with instruction 16 loaded,
    // except readSPI_ID and chipErease, which load it themselves.

    /// WREN frame, flushed.
    /// @throws vx::ValueError for an early-bit device behind prefix devices (see encode())
    void setWriteEnable(const std::string &deviceID);
    /// WRDI frame, flushed.
    void setWriteDisable(const std::string &deviceID);

    /// Reads the status register until its write-in-progress bit is 0, within the chip-erase
    /// bound.
    /// @return false when the flash is idle; true when a stop request came first
    /// @throws SpiFlashTimeout at the bound; vx::CableError when the answer does not come
    bool spi_isBusy(const std::string &deviceID);

    /// Clears the FPGA's SRAM configuration, switches the pass-through on and reads the JEDEC ID.
    /// @return six upper-case hex digits; "000000" when nothing came back within 0.1 s; fewer
    ///         digits when fewer than four bytes came
    std::string readSPI_ID(const std::string &deviceID);

    /// Reads the ID with the other devices' framing, then with @p fpga_id_code's.
    /// @param falsh_id_code not read
    /// @param vendor does not change the result
    /// @return (true, framing IDCODE, ID) for an ID from 0xFFFF to 0xFFFFFE (the second read
    ///         wins), else (false, none, none)
    DetectedFlash detectFlash(const std::string &fpga_id_code,
        const std::string &falsh_id_code = std::string(), const std::string &vendor = std::string());

    /// Write enable, erase of the 4 KiB sector @p addr, status wait, write disable.
    /// @throws vx::ValueError for a sector beyond the flash record (beyond 4095 without one),
    ///         before anything is sent; SpiFlashTimeout at the sector bound
    void sectorErase(const std::string &deviceID, long long addr);
    /// TAP reset, pass-through on, write enable and chip erase, status wait, write disable.
    /// @throws SpiFlashTimeout at the chip-erase bound
    void chipErease(const std::string &deviceID);

    /// Compares the flash from spi_start_address with writeDataBuffer, one READ transaction
    /// for all pages.
    /// @param bitstreamFile when not empty, writeDataBuffer becomes its byte list first
    /// @return true when every page matched
    /// @throws vx::ValueError without a byte list, or for pages beyond the address width or
    ///         the flash (before anything is sent); file and cable errors
    bool spi_verify(const std::string &deviceID, const std::string &bitstreamFile = std::string());

    /// Saves the whole flash to @p outputfile as a raw image, checking the flash ID before
    /// every sector. The image is written to a side file created exclusively beside it
    /// ("<outputfile>.part", or a fresh name when that exists; never through a link), synced
    /// and renamed over the target when complete; an export that does not complete leaves the
    /// whole sectors read in the side file.
    /// @throws vx::ValueError for a size that is not a decimal number of Mbit, or a flash
    ///         beyond four address bytes; vx::Error when the file cannot be written
    void spi_export(const std::string &deviceID, const std::string &outputfile);
    /// Reads the sector at byte address @p sector_address and writes it to @p outputfile:
    /// sector 0 creates or truncates the file, every other sector is appended.
    void spi_export_sector(
        const std::string &deviceID, const std::string &outputfile, long long sector_address);

    /// Programs a .fs or .bin file from spi_start_address, erasing each sector before its
    /// first page, and optionally verifies; then the FPGA reloads its configuration.
    void spi_program(const std::string &bitstreamFile, const std::string &deviceID, bool verify = false);
    /// Writes a raw flash image from spi_start_address, checking the flash ID every 16 pages
    /// and erasing each sector before its first page; then as spi_program().
    void spi_import(const std::string &bitstreamFile, const std::string &deviceID, bool verify = false);

    /// The byte list of the last programming or import (the pages written), or of the last
    /// verify given a file; what a verify without a file compares against.
    std::optional<bitstream::ByteList> writeDataBuffer;

private:
    using Framing = spiflash::passthrough::Framing;

    void queue(const spiflash::passthrough::Frame &frame);
    /// Polls the receive queue until @p atLeast bytes (and every answer still owed) have
    /// arrived, then reads all that is waiting.
    std::vector<std::uint8_t> awaitQueued(std::size_t atLeast, const char *operation);
    /// One status-register read (@p second: register 2), from Run-Test/Idle back to it.
    std::uint8_t readStatusByte(Framing framing, bool second, const char *operation);
    /// Reads the status register until write-in-progress is 0.
    /// @param stoppable whether a stop request ends the wait (not while leaving an operation)
    /// @return the status byte that showed it, or none when a stop request ended the wait
    ///         (nothing reported yet)
    std::optional<std::uint8_t> waitIdle(
        Framing framing, vx::Clock::Duration bound, const char *operation, bool stoppable = true);
    /// After a program, erase or status write: the wait, then the latch check on its last
    /// status byte.
    /// @return true when the operation has to end ("Terminated" or the refusal reported)
    bool waitCarriedOut(
        Framing framing, vx::Clock::Duration bound, const char *operation, const std::string &command);
    /// Reads status registers 1 and 2 and refuses bytes [first, end) where they are protected.
    /// @return true when refused (the error reported)
    /// @p busy, when given: whether status register 1 showed a write in progress.
    bool protectionRefused(
        Framing framing, std::uint64_t first, std::uint64_t end, const char *operation, bool *busy = nullptr);
    /// @return whether a stop request is pending (taking it)
    bool stopRequested();
    void reportTerminated();

    /// The flash record's size in Mbit. @throws vx::ValueError without a record or for a bad size
    long long flashMbit() const;
    /// Address bytes by the flash record: 4 beyond 128 Mbit, else 3 (also without a record).
    int addressWidth() const;
    /// Pages reachable from page 0: the flash's, or those of three address bytes without a record.
    long long reachablePages(int width) const;
    void requirePages(long long first, long long count, int width, const char *operation) const;

    /// Pass-through on (instruction 16) and the GPIO pins set, from any TAP state.
    void passThroughOn(bool setPins);
    void setFourByteMode(Framing framing, bool on);
    /// Back to 3-byte mode when the scope ends, unless the operation went back itself.
    spiflash::AddressModeRestore restoreAddressModeOnExit(Framing framing);
    /// @return true when the erase ended the operation ("Terminated" or a refusal reported)
    bool eraseSector(Framing framing, long long sector, int width, const char *operation);
    /// WREN and PP in one write, status wait, WRDI.
    /// @return true when the operation has to end ("Terminated" or a refusal reported)
    bool writePage(
        Framing framing, long long page, const std::uint8_t *data, int width, const char *operation);
    bool verifyPages(const std::string &deviceID, int width);
    /// Reads @p count bytes from @p address with one READ, from Run-Test/Idle with the
    /// pass-through on; the READ stays open.
    std::vector<std::uint8_t> readBytes(
        Framing framing, std::uint64_t address, std::size_t count, int width, const char *operation);
    /// Reads one sector (16 pages in one READ) after the pass-through set-up.
    std::vector<std::uint8_t> readSector(const std::string &deviceID, std::uint64_t address, int width);
    /// Before the first erase of an image at bytes [first, end): the protection check, 4-byte
    /// mode for @p width 4, and the bytes of its first and last sector outside it read into
    /// @p kept.
    /// @return true when the operation has to end (the refusal reported)
    bool prepareImage(Framing framing, std::uint64_t first, std::uint64_t end, int width,
        spiflash::KeptBytes &kept, const char *operation);
    /// Erases the page's sector unless it is @p lastErased (which it then becomes) and writes
    /// back what @p kept holds of it, then writes the page.
    /// @return true when the operation has to end ("Terminated" or a refusal reported)
    bool eraseAndWrite(Framing framing, long long page, const std::uint8_t *data, int width,
        long long &lastErased, const spiflash::KeptBytes &kept, const char *operation);
    /// After the page loop: progress 100, the end message, the verify when asked; then 3-byte
    /// mode again for a 4-byte flash, REPROGRAM, ISC_NOOP and "Finished.". A failed verify
    /// ends it with "SPI Verify failed!".
    void finishProgramming(
        const std::string &deviceID, long long start, long long count, int width, bool verify);

    spiflash::BusyBounds m_bounds;
    vx::Clock::Duration m_busyPollInterval = kDefaultBusyPollInterval;
    /// The flash was switched to 4-byte mode by this object and not back since.
    bool m_fourByte = false;
};
