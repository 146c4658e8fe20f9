#pragma once

#include <cstdint>

/// The SPI NOR command set the flashes behind the FPGA speak: op codes and the status-register
/// bits they read. Pure constants, so that the emulator's flash model can take them without the
/// programming code. Which op codes a path takes from the flash record instead is its own
/// choice; these are the ones it sends as fixed.
namespace spiflash::spi_nor {

constexpr std::uint8_t kWriteStatus1 = 0x01; ///< one byte (register 1) or two (register 2 too)
constexpr std::uint8_t kPageProgram = 0x02;
constexpr std::uint8_t kReadData = 0x03;
constexpr std::uint8_t kWriteDisable = 0x04;
constexpr std::uint8_t kReadStatus1 = 0x05;
constexpr std::uint8_t kWriteEnable = 0x06;
constexpr std::uint8_t kFastRead = 0x0B; ///< as kReadData, with one dummy byte
constexpr std::uint8_t kSectorErase = 0x20; ///< 4 KiB
constexpr std::uint8_t kWriteStatus2 = 0x31;
constexpr std::uint8_t kReadStatus2 = 0x35;
constexpr std::uint8_t kChipErase = 0x60;
constexpr std::uint8_t kReadJedecId = 0x9F;
constexpr std::uint8_t kReleasePowerDown = 0xAB;
constexpr std::uint8_t kEnterFourByte = 0xB7;
constexpr std::uint8_t kPowerDown = 0xB9;
/// The chip erase by its other op code, the catalogue's bulk erase.
constexpr std::uint8_t kBulkErase = 0xC7;
constexpr std::uint8_t kBlockErase64K = 0xD8;
constexpr std::uint8_t kExitFourByte = 0xE9;

} // namespace spiflash::spi_nor

/// Bits of status register 1 (05) and 2 (35) that the programming paths read.
namespace spiflash::status {
constexpr std::uint8_t kWriteInProgress = 0x01;
constexpr std::uint8_t kWriteEnableLatch = 0x02;
/// BP0-BP2: the block-protect field every part of this kind has in the same place.
constexpr std::uint8_t kBlockProtect = 0x1C;
constexpr std::uint8_t kBlockProtectShift = 2;
/// W25Q family: the area is counted from the bottom (TB), in 4 KiB sectors (SEC), and
/// complemented (CMP, status register 2).
constexpr std::uint8_t kTopBottom = 0x20;
constexpr std::uint8_t kSectorProtect = 0x40;
constexpr std::uint8_t kComplement = 0x40;
} // namespace spiflash::status
