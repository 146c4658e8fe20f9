#pragma once

#include "bitstream/byte_list.h"
#include "jtag/base_jtag_mode.h"
#include "spiflash/flash_rules.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

/// Reaches the SPI NOR flash behind the FPGA through eight boundary-scan cells selected by
/// SCAN_2_SPI, with no design in the FPGA: every SPI clock is two DR scans of that short
/// chain, every bit read one more scan with read-back.
///
/// Chain texts are 8 characters, character 0 the cell nearest TDO:
/// 50A control/data (SPI clock), 50B control/data (chip select, active low),
/// 51A control/data (flash data input), 51B control/data (flash data output).
/// A control cell at 0 makes the FPGA drive the pin.
///
/// On this bridge the class also erases, programs, verifies and imports the flash. The
/// op codes come from the selected flash record (spi), which every flash operation needs.
/// Addresses: three address bytes, and four only for a record larger than 128 Mbit; such a
/// flash is put into 4-byte mode (B7) before the first addressed command and back (E9) on
/// every way out of the operation (failure, stop request and exception too), and a flash this
/// object switched to 4-byte mode with set4ByteModeEnable() is switched back before
/// three-byte commands. Pages and sectors beyond the flash or the address width, and images
/// that do not fit from their start page, are refused with vx::ValueError before anything is
/// sent.
///
/// What the flash refuses: programming, import, the chip erase and a sector erase read status
/// registers 1 and 2 first and end with an error message before any erase when the
/// block-protect bits guard what they would erase or program; after each page program, erase
/// and status write the status byte that ended the wait must show the write-enable latch
/// cleared, else the operation ends with an error message. Neither is followed by
/// "Finished.", "done" or progress 100. Programming and import keep the flash outside the
/// image: the bytes of a partly covered first or last sector are read before the first erase
/// and written back right after the erase of their sector.
///
/// Waits: every busy wait ends on the write-in-progress bit, on a stop request ("Terminated";
/// the calling operation then ends at once, see lastBusyWaitStopped()), or with
/// SpiFlashTimeout at the bound of its operation (page program, sector erase, chip erase).
class Bscan2spi : public Base_JTAG_Mode {
public:
    /// Bits shifted by one bridge read scan: the eight cells and the read-back tail.
    static constexpr int kReadScanBits = 28;

    explicit Bscan2spi(QObject *parent = nullptr);

    /// Bounds of the bridge's busy waits; a @p chip of zero: by the flash record's size
    /// (spiflash::chipEraseBound). Status-register writes use the @p page bound.
    void setBridgeBusyTimeouts(
        vx::Clock::Duration page, vx::Clock::Duration sector, vx::Clock::Duration chip);
    /// The chip-erase bound for the selected flash.
    vx::Clock::Duration bridgeChipEraseTimeout() const;

    /// Queues one SPI clock: a clock-low scan, then a clock-high scan with the same levels.
    /// Nothing is flushed.
    /// @param do_ "0" or "1": the data-output cell (1 leaves the pin to the flash)
    /// @param di "0" or "1": the level on the flash's data input
    /// @param cs "0" or "1": chip select (0 selects the flash)
    /// @throws vx::ValueError for any other text (nothing queued)
    void pjtag_bscan_to_spi_one_bit(const std::string &do_, const std::string &di, const std::string &cs);

    /// Queues two clocks with chip select high.
    void pjtag_bscan_to_spi_set_CS_hight();

    /// Queues one clock per bit of @p one_byte, most significant first, chip select low.
    /// @param one_byte hex text, normally two digits (each digit gives four clocks)
    /// @throws vx::ValueError for an empty or non-hexadecimal text (nothing queued)
    void pjtag_bscan_to_spi_one_byte(const std::string &one_byte);

    /// The same as pjtag_bscan_to_spi_one_byte(), for an op code.
    void pjtag_bscan_to_spi_inst(const std::string &inst);

    /// Reads the flash's JEDEC ID through the bridge (read-ID op code of spi), then leaves
    /// the bridge with ISC_DISABLE and ISC_NOOP. Chip select stays low.
    /// @return (6 upper-case hex digits, the 24 bits in the order read)
    /// @throws vx::ValueError without a selected flash, after the bridge entry and the
    ///         chip-select clocks were queued; vx::CableError from the reads
    std::pair<std::string, std::string> pjtag_bscan_read_spi_id();

    // ---- flash commands (the bridge entered, see bridgeEntry()) ----

    /// Reads the status register in one read command until its write-in-progress bit is 0;
    /// chip select stays low afterwards. Bounded by the chip-erase bound.
    /// @throws vx::ValueError without a flash record (nothing queued); SpiFlashTimeout at
    ///         the bound; vx::CableError from the reads
    void pjtag_bscan_inBusy();

    /// Erases the 4 KiB sector @p addr (byte address addr * 4096) and waits for it; the bridge
    /// stays entered, chip select high, and everything is sent before it returns.
    /// @throws vx::ValueError without a record, or for a sector beyond the flash or the
    ///         address width (nothing sent); SpiFlashTimeout at the sector bound
    void pjtag_bscan_sector_erase(long long addr);

    /// Erases the whole flash, waits for it and leaves the configuration interface; with
    /// @p reconfig the FPGA then reloads its configuration (REPROGRAM).
    /// @throws vx::ValueError without a record (nothing sent); SpiFlashTimeout at the bound
    void pjtag_bscan_bulk_erase(bool reconfig = true);

    /// Wakes the flash (AB), writes status register 1 (02) and 2 (01), each after a write
    /// enable, switches to 4-byte (B7, @p enable) or 3-byte addressing (E9), and reads status
    /// register 2; then leaves the configuration interface without REPROGRAM.
    /// @return the eight bits of status register 2, the first read at the left; empty when a
    ///         stop request ended it
    /// @throws vx::ValueError without a record (nothing sent); SpiFlashTimeout
    std::string set4ByteModeEnable(bool enable);

    // ---- programming, verify, import ----

    /// Queues one page frame (write enable, page program of @p one_page at byte address
    /// @p page_addr_num * 256, write disable). Nothing is sent.
    /// @param one_page 2 to 512 hex digits, the page's bytes in order
    /// @param address_bytes 3 or 4
    /// @throws vx::ValueError for a bad argument, a page the address bytes do not reach, or
    ///         without a record (nothing queued)
    void pjtag_bscan_prog_spi_one_page(
        const std::string &one_page, long long page_addr_num, int address_bytes = 3);

    /// Programs a .fs or .bin file from spi_start_address, erasing each sector before its
    /// first page, optionally verifies, then leaves the configuration interface and makes the
    /// FPGA reload its configuration.
    /// @throws file errors and vx::ValueError for pages beyond the flash or the address width
    ///         (after the TAP reset and the first progress, before the flash is touched);
    ///         SpiFlashTimeout
    void pjtag_bscan_prog_spi(const std::string &bitstreamFile, bool verify = false);

    /// Compares the flash from spi_start_address with writeDataBuffer in one read command,
    /// page by page; stops at the first page that differs. The read command stays open.
    /// @param bitstreamFile when not empty, writeDataBuffer becomes its byte list first
    /// @return true when every page matched; false for a difference or a stop request
    /// @throws vx::ValueError without a byte list or for pages beyond the flash or the address
    ///         width (nothing sent); file and cable errors
    bool pjtag_bscan_verify(const std::string &bitstreamFile = std::string());

    /// Writes a raw flash image from spi_start_address page by page, each sector erased
    /// before its first page and each page followed by its busy wait; prints the address
    /// width on standard output first; then leaves the configuration interface with REPROGRAM.
    /// @throws vx::Error when the file cannot be opened or read, or with the text
    ///         "len(this_data_bin) < 256" for a short last page (after the whole pages before
    ///         it were written); vx::ValueError for an image beyond the flash or the address
    ///         width (nothing sent); SpiFlashTimeout
    void pjtag_bscan_import(const std::string &bitstreamFile);

    /// Whether the last busy wait was ended by a stop request.
    bool lastBusyWaitStopped() const { return m_busyStopped; }

    /// The byte list of the last programming, or of the last verify given a file; what a
    /// verify without a file compares against.
    std::optional<bitstream::ByteList> writeDataBuffer;

protected:
    /// TAP reset, ISC_ENABLE, SCAN_2_SPI; each sent at once.
    void bridgeEntry();
    /// One SPI clock with chip select low and data 0, then one read scan.
    /// @return the flash's data-output level sampled after the rising edge
    bool bridgeReadBit();

private:
    void queueScan(char clock, char cs, char di, char do_);
    /// Queues one SPI clock, from texts made once per chain layout.
    void queueClock(bool cs, bool di, bool do_);
    /// Eight clocks of @p value, most significant bit first, chip select low, data output free.
    void queueByte(std::uint8_t value);
    /// Two clocks with chip select high.
    void queueChipSelectHigh();
    /// Chip select high, @p bytes as by queueByte(), chip select high.
    void queueCommand(std::initializer_list<std::uint8_t> bytes);
    /// @p bitCount low bits of @p value, most significant first, as clocks with data output 0.
    void queueBits(std::uint64_t value, int bitCount);
    /// Eight bridge reads, the first read as the most significant bit.
    std::uint8_t readBridgeByte();
    /// The record's op codes as bytes.
    struct Commands {
        std::uint8_t writeEnable;
        std::uint8_t writeDisable;
        std::uint8_t readStatus;
        std::uint8_t sectorErase;
        std::uint8_t bulkErase;
        std::uint8_t pageProgram;
        std::uint8_t readData;
    };
    /// The record's op codes. @throws vx::ValueError without a record or for a bad op code
    Commands commands(const char *operation) const;

    /// CS, the status op code, then polls until idle.
    /// @param stoppable whether a stop request ends the wait (not while leaving an operation)
    /// @return the status byte that showed it idle; none when a stop request ended the wait
    ///         ("Terminated" reported)
    std::optional<std::uint8_t> waitIdle(std::uint8_t readStatus, vx::Clock::Duration bound,
        const std::string &operation, bool stoppable = true);
    /// After a program, erase or status write: the wait, then the latch check on its last
    /// status byte. @return true when the operation has to end ("Terminated" or the refusal
    /// reported)
    bool waitCarriedOut(const Commands &c, vx::Clock::Duration bound, const std::string &operation,
        const std::string &command);
    /// Reads status registers 1 and 2 (chip select stays low) and refuses bytes [first, end)
    /// where they are protected. @return true when refused (the error reported)
    /// @p busy, when given: whether status register 1 showed a write in progress.
    bool protectionRefused(const Commands &c, std::uint64_t first, std::uint64_t end,
        const std::string &operation, bool *busy = nullptr);
    /// Entry, write enable, sector erase of @p sector with @p width address bytes, busy wait,
    /// write disable (queued).
    /// @return true when the operation has to end
    bool eraseSector(const Commands &c, long long sector, int width, const std::string &operation);
    /// Queues write enable and the page program of @p count bytes at @p data.
    void queuePageProgram(
        const Commands &c, long long page, const std::uint8_t *data, std::size_t count, int width);
    /// Write enable and page program, flush, busy wait and its latch check; the write disable
    /// then stays queued for the next write. @return true when the operation has to end
    bool writePage(
        const Commands &c, long long page, const std::uint8_t *data, int width, const std::string &operation);
    /// Sends what is queued, when anything is.
    void sendQueued();
    /// Before the first erase of an image at bytes [first, end): the protection check, the
    /// address mode for @p width, and the bytes of its first and last sector outside it read
    /// into @p kept. @return true when refused (the error reported)
    bool prepareImage(const Commands &c, std::uint64_t first, std::uint64_t end, int width,
        spiflash::KeptBytes &kept, const std::string &operation);
    /// Erases the page's sector unless it is @p lastSector (which it then becomes) and writes
    /// back what @p kept holds of it, then writes the page. @return true when the operation has
    /// to end
    bool eraseAndWrite(const Commands &c, long long page, const std::uint8_t *data, int width,
        long long &lastSector, const spiflash::KeptBytes &kept, const std::string &operation);
    /// Back to 3-byte mode when the scope ends, after a switch of this operation that it did
    /// not take back itself.
    spiflash::AddressModeRestore restoreAddressModeOnExit(const Commands &c);
    /// Queues write enable, @p on ? B7 : E9, write disable, and records the mode.
    void queueAddressMode(const Commands &c, bool on);
    /// Before addressed commands with @p width bytes: the address mode that width needs, when
    /// the flash may be in the other one (queued). @p known: trust the mode this object set
    /// earlier in the same operation.
    void prepareAddressMode(const Commands &c, int width, bool known);
    /// After a whole operation: back to 3-byte mode when it used 4 (queued).
    void restoreAddressMode(const Commands &c, int width);
    /// Compares writeDataBuffer with the flash from spi_start_address; the bridge entered here.
    bool verifyPages(const Commands &c, int width, bool modeKnown);
    /// ISC_DISABLE, REPROGRAM, ISC_NOOP.
    void leaveWithReprogram();

    spiflash::BusyBounds m_bounds;
    bool m_busyStopped = false;
    /// The flash was put into 4-byte mode by this object and not taken out since.
    bool m_flashFourByte = false;
    /// ... by an operation on its way to 4-byte commands, which takes it back on every way out.
    bool m_modeSwitched = false;

    /// Wire text of one clock per (cs, di, do), for m_clockPrefix prefix devices.
    std::array<std::string, 8> m_clockText;
    std::size_t m_clockPrefix = static_cast<std::size_t>(-1);
    /// The read scan's bit text for m_clockPrefix prefix devices.
    std::string m_readScanText;
};
