#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

/// The SPI NOR flash models the emulator offers, by name: what a board file's "flash = NAME"
/// puts behind the FPGA. Constants only, so the board file reads the table without the model.
namespace emu {

/// W25Q64FW (1.8 V, 64 Mbit) AC characteristics, typical and maximum, of the current datasheet
/// revision (older revisions give shorter page and sector times).
namespace w25q64fw {
using namespace std::chrono_literals;
constexpr std::string_view NAME = "W25Q64FW";
constexpr std::uint32_t JEDEC_ID = 0xEF6017;
constexpr std::uint32_t SIZE_BYTES = 8u * 1024u * 1024u;
constexpr std::chrono::nanoseconds PAGE_PROGRAM_TYP = 700us; ///< tPP
constexpr std::chrono::nanoseconds PAGE_PROGRAM_MAX = 5ms;
constexpr std::chrono::nanoseconds SECTOR_ERASE_TYP = 100ms; ///< tSE, 4 KiB
constexpr std::chrono::nanoseconds SECTOR_ERASE_MAX = 400ms;
constexpr std::chrono::nanoseconds BLOCK_ERASE_TYP = 150ms; ///< tBE2, 64 KiB
constexpr std::chrono::nanoseconds BLOCK_ERASE_MAX = 2000ms;
constexpr std::chrono::nanoseconds CHIP_ERASE_TYP = 20s; ///< tCE
constexpr std::chrono::nanoseconds CHIP_ERASE_MAX = 100s;
constexpr std::chrono::nanoseconds WRITE_STATUS_TYP = 10ms; ///< tW
constexpr std::chrono::nanoseconds WRITE_STATUS_MAX = 25ms;
/// Answer of release from power-down (AB) after its three dummy bytes.
constexpr std::uint8_t DEVICE_ID = 0x16;
} // namespace w25q64fw

/// W25Q256JV (3 V, 256 Mbit): only its first 16 MiB are reachable with three address bytes.
namespace w25q256jv {
using namespace std::chrono_literals;
constexpr std::string_view NAME = "W25Q256JV";
constexpr std::uint32_t JEDEC_ID = 0xEF4019;
constexpr std::uint32_t SIZE_BYTES = 32u * 1024u * 1024u;
constexpr std::uint8_t DEVICE_ID = 0x18;
constexpr std::chrono::nanoseconds PAGE_PROGRAM_TYP = 700us;
constexpr std::chrono::nanoseconds PAGE_PROGRAM_MAX = 5ms;
constexpr std::chrono::nanoseconds SECTOR_ERASE_TYP = 50ms;
constexpr std::chrono::nanoseconds SECTOR_ERASE_MAX = 400ms;
constexpr std::chrono::nanoseconds BLOCK_ERASE_TYP = 150ms;
constexpr std::chrono::nanoseconds BLOCK_ERASE_MAX = 2000ms;
constexpr std::chrono::nanoseconds CHIP_ERASE_TYP = 80s;
constexpr std::chrono::nanoseconds CHIP_ERASE_MAX = 400s;
constexpr std::chrono::nanoseconds WRITE_STATUS_TYP = 10ms;
constexpr std::chrono::nanoseconds WRITE_STATUS_MAX = 25ms;
} // namespace w25q256jv

/// How long the flash stays busy after each kind of write, counted from the chip-select
/// edge that ends the command.
struct SpiFlashTiming {
    std::chrono::nanoseconds pageProgram = w25q64fw::PAGE_PROGRAM_TYP;
    std::chrono::nanoseconds sectorErase = w25q64fw::SECTOR_ERASE_TYP;
    std::chrono::nanoseconds blockErase = w25q64fw::BLOCK_ERASE_TYP;
    std::chrono::nanoseconds chipErase = w25q64fw::CHIP_ERASE_TYP;
    std::chrono::nanoseconds writeStatus = w25q64fw::WRITE_STATUS_TYP;

    static constexpr SpiFlashTiming typical() { return SpiFlashTiming {}; }
    /// The datasheet's worst case.
    static constexpr SpiFlashTiming maximum()
    {
        return SpiFlashTiming { w25q64fw::PAGE_PROGRAM_MAX, w25q64fw::SECTOR_ERASE_MAX,
            w25q64fw::BLOCK_ERASE_MAX, w25q64fw::CHIP_ERASE_MAX, w25q64fw::WRITE_STATUS_MAX };
    }
};

/// What makes one flash model differ from another. Defaults describe a W25Q64FW.
struct SpiFlashModel {
    std::string_view name = w25q64fw::NAME;
    /// Manufacturer, memory type, capacity: the three bytes of command 9F.
    std::uint32_t jedecId = w25q64fw::JEDEC_ID;
    /// Capacity in bytes, a whole number of 64 KiB blocks.
    std::uint32_t sizeBytes = w25q64fw::SIZE_BYTES;
    /// Answer of release from power-down (AB).
    std::uint8_t deviceId = w25q64fw::DEVICE_ID;
    SpiFlashTiming timing = SpiFlashTiming::typical();
    /// Entering and leaving 4-byte address mode (B7, E9) needs the write-enable latch, as on
    /// some makers' parts; on others, as on the W25Q256JV, it does not.
    bool addressModeNeedsWriteEnable = false;
    /// A page program, erase or status write the part does not carry out (a protected area, a
    /// command of the wrong length) leaves the write-enable latch set, as on the W25Q parts;
    /// with this set the latch is cleared either way, as some other makers' parts do.
    bool refusalClearsWriteEnable = false;
};

/// Every model a board can carry; a new model is one more row.
inline constexpr SpiFlashModel kSpiFlashModels[] = {
    { w25q64fw::NAME, w25q64fw::JEDEC_ID, w25q64fw::SIZE_BYTES, w25q64fw::DEVICE_ID,
        SpiFlashTiming::typical(), false, false },
    { w25q256jv::NAME, w25q256jv::JEDEC_ID, w25q256jv::SIZE_BYTES, w25q256jv::DEVICE_ID,
        { w25q256jv::PAGE_PROGRAM_TYP, w25q256jv::SECTOR_ERASE_TYP, w25q256jv::BLOCK_ERASE_TYP,
            w25q256jv::CHIP_ERASE_TYP, w25q256jv::WRITE_STATUS_TYP },
        false, false },
};

/// @return the row named exactly @p name, or null.
constexpr const SpiFlashModel *findSpiFlashModel(std::string_view name)
{
    for (const SpiFlashModel &model : kSpiFlashModels) {
        if (model.name == name)
            return &model;
    }
    return nullptr;
}

} // namespace emu
