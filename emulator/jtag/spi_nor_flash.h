#pragma once

#include "base/clock.h"
#include "emulator/jtag/spi_bus.h"
#include "emulator/jtag/spi_flash_models.h"
#include "spiflash/spi_nor_commands.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace emu {

/// SPI NOR command bytes the flash model understands, by the model's own names.
namespace spi_cmd {
constexpr std::uint8_t WRITE_STATUS1 = spiflash::spi_nor::kWriteStatus1;
constexpr std::uint8_t PAGE_PROGRAM = spiflash::spi_nor::kPageProgram;
constexpr std::uint8_t READ_DATA = spiflash::spi_nor::kReadData;
constexpr std::uint8_t WRITE_DISABLE = spiflash::spi_nor::kWriteDisable;
constexpr std::uint8_t READ_STATUS1 = spiflash::spi_nor::kReadStatus1;
constexpr std::uint8_t WRITE_ENABLE = spiflash::spi_nor::kWriteEnable;
constexpr std::uint8_t FAST_READ = spiflash::spi_nor::kFastRead;
constexpr std::uint8_t SECTOR_ERASE = spiflash::spi_nor::kSectorErase;
constexpr std::uint8_t WRITE_STATUS2 = spiflash::spi_nor::kWriteStatus2;
constexpr std::uint8_t READ_STATUS2 = spiflash::spi_nor::kReadStatus2;
constexpr std::uint8_t CHIP_ERASE = spiflash::spi_nor::kChipErase;
constexpr std::uint8_t JEDEC_ID = spiflash::spi_nor::kReadJedecId;
constexpr std::uint8_t RELEASE_POWER_DOWN = spiflash::spi_nor::kReleasePowerDown;
constexpr std::uint8_t ENTER_4BYTE_MODE = spiflash::spi_nor::kEnterFourByte;
constexpr std::uint8_t POWER_DOWN = spiflash::spi_nor::kPowerDown;
constexpr std::uint8_t CHIP_ERASE_ALT = spiflash::spi_nor::kBulkErase;
constexpr std::uint8_t BLOCK_ERASE_64K = spiflash::spi_nor::kBlockErase64K;
constexpr std::uint8_t EXIT_4BYTE_MODE = spiflash::spi_nor::kExitFourByte;
} // namespace spi_cmd

/// Status register 1 bits. BUSY and WEL are volatile and read-only; the others are
/// non-volatile, written by 01 after a write enable, and survive a power cycle.
namespace spi_status {
constexpr std::uint8_t BUSY = 0x01; ///< write in progress
constexpr std::uint8_t WEL = 0x02; ///< write-enable latch
constexpr std::uint8_t BP0 = 0x04; ///< block protect, three bits
constexpr std::uint8_t BP1 = 0x08;
constexpr std::uint8_t BP2 = 0x10;
constexpr std::uint8_t TB = 0x20; ///< protected blocks counted from the top (0) or bottom (1)
constexpr std::uint8_t SEC = 0x40; ///< protect 4 KiB sectors instead of 64 KiB blocks
constexpr std::uint8_t SRP0 = 0x80; ///< status register protect 0
/// The bits 01 writes.
constexpr std::uint8_t WRITABLE = 0xFC;
/// The block-protect field and the bits that shape its area.
constexpr std::uint8_t BP_MASK = BP0 | BP1 | BP2;
constexpr std::uint8_t PROTECTION = BP_MASK | TB | SEC;
} // namespace spi_status

/// Status register 2 bits. SRP1, QE and CMP are non-volatile (01 with two data bytes or 31
/// write them); LB1-LB3 are one-time programmable: a 1 written there stays for good; SUS is
/// volatile and read-only; bit 2 is reserved and reads 0.
namespace spi_status2 {
constexpr std::uint8_t SRP1 = 0x01; ///< status register protect 1
constexpr std::uint8_t QE = 0x02; ///< quad enable
constexpr std::uint8_t LB1 = 0x08; ///< security register locks, one-time programmable
constexpr std::uint8_t LB2 = 0x10;
constexpr std::uint8_t LB3 = 0x20;
constexpr std::uint8_t CMP = 0x40; ///< complement the block-protect range
constexpr std::uint8_t SUS = 0x80; ///< erase or program suspended
constexpr std::uint8_t LOCK_BITS = LB1 | LB2 | LB3;
constexpr std::uint8_t REWRITABLE = SRP1 | QE | CMP;
} // namespace spi_status2

constexpr std::uint32_t SPI_PAGE_SIZE = 256;
constexpr std::uint32_t SPI_SECTOR_SIZE = 4096;
constexpr std::uint32_t SPI_BLOCK_SIZE = 65536;
/// Bytes three address bytes reach: larger parts add a four-byte address mode.
constexpr std::uint32_t kThreeByteReach = 1u << 24;

/// One flash as it arrives on a board: its model and the state its status registers come in.
/// Defaults describe an unprotected W25Q64FW.
struct SpiFlashConfig : SpiFlashModel {
    /// The non-volatile bits of status register 1 as the part arrives (spi_status::WRITABLE;
    /// the others are ignored).
    std::uint8_t status1 = 0x00;
    /// Status register 2 as the part arrives (SUS and the reserved bit are ignored).
    std::uint8_t status2 = 0x00;

    /// A part of @p model, unprotected.
    static SpiFlashConfig of(const SpiFlashModel &model);
    /// A W25Q256JV: 256 Mbit, three or four address bytes.
    static SpiFlashConfig w25q256jv();
};

/// Counters over the life of a flash.
struct SpiFlashStats {
    std::uint64_t transactions = 0;
    std::uint64_t pagePrograms = 0;
    std::uint64_t sectorErases = 0;
    std::uint64_t blockErases = 0;
    std::uint64_t chipErases = 0;
    std::uint64_t statusReads = 0;
    std::uint64_t statusWrites = 0;
    std::uint64_t idReads = 0;
    /// Switches between three- and four-byte addressing that took effect.
    std::uint64_t addressModeChanges = 0;
    std::uint64_t bytesRead = 0;
    /// Commands the flash did not carry out (busy, no write enable, cut short, unknown).
    std::uint64_t refused = 0;
};

/// A serial NOR flash in SPI mode 0 behind the FPGA's pins. It acts on the pin edges driven
/// through SpiBus (bit by bit, as the boundary-scan bridge and the pass-through do) or on
/// whole bytes (the flash loader), with one state for both. Writes take the time of the
/// timing table on the injected clock, during which only the status reads are accepted;
/// page program, erase and status writes need the write-enable latch and clear it when
/// done; programming only clears bits and wraps within the 256-byte page. A status read
/// repeats its register for as long as the clock runs, so one read can watch a write end.
/// Reads, programs and erases take three address bytes, or four once B7 has switched the
/// part to 4-byte addressing; in three-byte mode only the first 16 MiB are reached.
/// After B9 the part sleeps and answers nothing but AB. Inspect it only while no cable call
/// is running.
///
/// Write protection as on the W25Q64FW: BP2-BP0 with TB, SEC and CMP guard one area of the
/// array (see protectedRange()); a page program or sector or block erase that touches it,
/// and a chip erase while any of it is guarded, are not carried out (the write-enable latch
/// stays set, see SpiFlashConfig::refusalClearsWriteEnable). The status-register protect bits
/// and the WP# pin are not modelled.
class SpiNorFlash : public SpiBus {
public:
    /// @throws vx::ValueError when the size is not a whole number of 64 KiB blocks
    explicit SpiNorFlash(vx::Clock &clock, SpiFlashConfig config = SpiFlashConfig {});

    const SpiFlashConfig &config() const { return m_config; }

    // SpiBus
    void drive(bool chipSelect, bool clock, bool mosi) override;
    bool miso() const override;
    std::uint8_t transferByte(std::uint8_t mosi) override;
    std::optional<std::uint8_t> pendingOutByte() const override;

    /// Status register 1 as command 05 reads it now.
    std::uint8_t status1() const;
    /// Status register 2 as command 35 reads it now.
    std::uint8_t status2() const { return m_sr2; }
    /// Four address bytes (after B7) rather than three.
    bool fourByteMode() const { return m_fourByte; }
    /// In deep power-down (after B9, until AB).
    bool poweredDown() const { return m_poweredDown; }
    /// The bytes [first, end) that the protection bits guard now (first == end: none).
    /// Without SEC, BP 1 to 6 guard 1/64 to 1/2 of the array (the W25Q64FW's 64 KiB block
    /// table, scaled to the part's size); with SEC, 4, 8, 16 or 32 KiB; BP 7 the whole array.
    /// TB counts the area from address 0 instead of from the top; CMP guards the rest instead.
    std::pair<std::uint32_t, std::uint32_t> protectedRange() const;
    /// Whether any byte of [address, address + length) is guarded.
    bool isProtected(std::uint32_t address, std::uint32_t length) const;
    /// Power off and on: the volatile state (write-enable latch, address mode, power-down, a
    /// write under way) is lost; contents and non-volatile status bits stay.
    void powerCycle();
    bool busy() const;
    bool writeEnabled() const;
    /// The flash drives its data-output pin now (selected and in an output phase).
    bool drivingMiso() const override;
    bool selected() const { return !m_cs; }

    // Contents.
    const std::vector<std::uint8_t> &contents() const { return m_memory; }
    /// Copies @p data to @p offset.
    /// @throws vx::ValueError when it does not fit
    void load(const std::vector<std::uint8_t> &data, std::uint32_t offset = 0);
    /// Every byte becomes @p value (0xFF: erased).
    void fill(std::uint8_t value);
    /// Loads a raw image file from offset 0. @throws vx::Error when it cannot be read or is too big
    void loadFile(const std::string &path);
    /// Writes the whole contents to @p path. @throws vx::Error when it cannot be written
    void dumpFile(const std::string &path) const;

    // Faults.
    /// The flash answers with this JEDEC ID (e.g. a wrong one).
    void setJedecId(std::uint32_t id) { m_config.jedecId = id & 0xFFFFFFu; }
    /// From the @p nthRead-th JEDEC ID command on (counted from 1 over the flash's life, this
    /// one included) the flash answers @p id: a part swapped or failing during a run.
    void changeJedecIdAt(std::uint64_t nthRead, std::uint32_t id)
    {
        m_idChangeAt = nthRead;
        m_idChangeTo = id & 0xFFFFFFu;
    }
    /// The write-in-progress bit never clears, and nothing but status reads is accepted.
    void setStuckBusy(bool on = true) { m_stuckBusy = on; }
    /// No flash on the pins: the data-output pin floats high and nothing is stored.
    void setPresent(bool on) { m_present = on; }
    bool present() const { return m_present; }
    /// Every read of byte @p address returns it XOR @p mask.
    void flipOnRead(std::uint32_t address, std::uint8_t mask) { m_readFlips[address] = mask; }
    /// Every program of byte @p address stores the data XOR @p mask (only the cleared bits land).
    void flipOnProgram(std::uint32_t address, std::uint8_t mask) { m_programFlips[address] = mask; }
    /// Bytes [@p first, @p end) refuse program and erase whatever the status registers say, as
    /// an individual block lock does, which 05 and 35 do not show; first == end unlocks.
    void lockArea(std::uint32_t first, std::uint32_t end) { m_locked = { first, end }; }
    /// Busy times become @p timing from the next write on.
    void setTiming(const SpiFlashTiming &timing) { m_config.timing = timing; }
    void clearFaults();

    // Recording.
    const SpiFlashStats &stats() const { return m_stats; }
    /// Commands the flash refused and why, in order (capped at a few thousand).
    const std::vector<std::string> &notes() const { return m_notes; }

private:
    void beginTransaction();
    void endTransaction();
    /// One whole byte from the host; sets m_next / m_nextDriving for the byte after it.
    void onByte(std::uint8_t in);
    /// The answer after byte @p index of a JEDEC ID or status-register read.
    void answerRegister(std::uint32_t index);
    std::uint32_t wrap(std::uint32_t address) const { return address % m_config.sizeBytes; }
    std::uint32_t addressBytes() const { return m_fourByte ? 4u : 3u; }
    /// The address as the part decodes it: 24 bits in three-byte mode.
    std::uint32_t decoded(std::uint32_t address) const
    {
        return wrap(m_fourByte ? address : address & 0xFFFFFFu);
    }
    void writeStatus2(std::uint8_t value);
    std::uint8_t readByte(std::uint32_t address);
    void startBusy(std::chrono::nanoseconds duration);
    void settle() const;
    void refuse(const std::string &why);
    /// Refuses a write command that had the latch: the latch as the part's kind keeps it.
    void dropWrite(const std::string &why);
    /// Protected by the status bits or locked.
    bool guarded(std::uint32_t address, std::uint32_t length) const;

    vx::Clock &m_clock;
    SpiFlashConfig m_config;
    std::vector<std::uint8_t> m_memory;

    // Pins and the bit engine.
    bool m_cs = true;
    bool m_clk = false;
    int m_bitCount = 0;
    std::uint8_t m_inShift = 0;
    bool m_byteDone = false;
    std::uint8_t m_out = 0xFF;
    int m_outBit = 7;
    bool m_driving = false;
    std::uint8_t m_next = 0xFF;
    bool m_nextDriving = false;

    // The transaction under way.
    std::uint8_t m_cmd = 0;
    bool m_ignored = false;
    std::uint32_t m_bytes = 0;
    std::uint32_t m_address = 0;
    std::vector<std::uint8_t> m_page;
    std::uint32_t m_pageBytes = 0;

    /// Data bytes of a status-register write.
    std::uint8_t m_statusData[2] = { 0, 0 };

    // Write state; mutable because the latch clears lazily when a busy time has passed.
    mutable bool m_wel = false;
    mutable bool m_writing = false;
    vx::Clock::Duration m_busyUntil { 0 };

    // Status registers: the non-volatile bits only (BUSY and WEL are computed).
    std::uint8_t m_sr1 = 0;
    std::uint8_t m_sr2 = 0;
    // Volatile modes.
    bool m_fourByte = false;
    bool m_poweredDown = false;

    bool m_stuckBusy = false;
    bool m_present = true;
    std::uint64_t m_idChangeAt = 0;
    std::uint32_t m_idChangeTo = 0;
    std::pair<std::uint32_t, std::uint32_t> m_locked { 0, 0 };
    std::map<std::uint32_t, std::uint8_t> m_readFlips;
    std::map<std::uint32_t, std::uint8_t> m_programFlips;

    SpiFlashStats m_stats;
    std::vector<std::string> m_notes;
};

} // namespace emu
