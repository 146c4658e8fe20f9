#pragma once

#include "ble/bytes.h"

#include <array>
#include <cstdint>
#include <optional>

namespace ble::ota {

// Command bytes written to the command characteristic.
constexpr std::uint8_t CMD_READ_ID_CODE = 0x11;
constexpr std::uint8_t CMD_PAGE_BEGIN = 0x12;
constexpr std::uint8_t CMD_READ_USER_CODE = 0x13;
constexpr std::uint8_t CMD_PAGE_DATA = 0x14;
constexpr std::uint8_t CMD_SRAM_BEGIN = 0x20;
constexpr std::uint8_t CMD_SRAM_PAGE_END = 0x21;
constexpr std::uint8_t CMD_SRAM_END = 0x22;
constexpr std::uint8_t CMD_SRAM_ERASE = 0x23;
constexpr std::uint8_t CMD_FLASH_ERASE = 0x30;
constexpr std::uint8_t CMD_FLASH_PAGE_WRITE = 0x31;
constexpr std::uint8_t CMD_REPROGRAM = 0x3C;
constexpr std::uint8_t CMD_READ_STATUS_REGISTER = 0x41;

/// Second byte of CMD_FLASH_ERASE. An alternating bit pattern that no other command byte,
/// fill value (00, FF) or single flipped bit of them can produce, so a stray or damaged write
/// cannot erase the flash.
constexpr std::uint8_t FLASH_ERASE_GUARD = 0xA5;

/// Byte 1 of the erase answer when the flash was erased.
constexpr std::uint8_t FLASH_ERASED_ANSWER = 0xF1;
/// The whole status answer of a successfully configured SRAM.
constexpr std::array<std::uint8_t, 4> SRAM_DONE_STATUS = { 0x00, 0x01, 0xF0, 0x20 };

constexpr int PAGE_SIZE = 256;
constexpr int PKG_LENGTH = 16; ///< data bytes per packet
constexpr int PACKET_SIZE = 20; ///< 0x14 0x10, 16 data bytes, CRC high, CRC low
constexpr std::uint8_t PACKET_HEAD_0 = 0x14;
constexpr std::uint8_t PACKET_HEAD_1 = 0x10;
constexpr int PACKETS_PER_PAGE = PAGE_SIZE / PKG_LENGTH;
constexpr int FLASH_PAGE_WRITE_SIZE = 6;

/// @return the one-byte command @p cmd.
Bytes encodeCommand(std::uint8_t cmd);
/// @return 14 10, the 16 bytes at @p data, and the CRC of those 18 bytes, high byte first.
Bytes encodePageData(const std::uint8_t *data);
/// @return 31 00 and @p pageIndex as four bytes, most significant first.
Bytes encodeFlashPageWrite(std::uint32_t pageIndex);
/// @return 30 FLASH_ERASE_GUARD.
Bytes encodeFlashErase();

/// @return true when @p answer is exactly SRAM_DONE_STATUS.
bool isSramDone(const Bytes &answer);

/**
 * Device-side reassembly of one page from its data packets: feed() each written packet between
 * CMD_PAGE_BEGIN (begin()) and the page's end command.
 */
class PageAssembler {
public:
    enum class Feed { Accepted, BadLength, BadHead, BadCrc, TooMany };

    /// Starts a new page, dropping whatever was gathered.
    void begin();
    /// @return how the packet was taken; only Accepted packets add data.
    Feed feed(const Bytes &packet);
    /// @return true after begin() and exactly 16 accepted packets with no rejected one.
    bool complete() const;
    bool started() const { return m_started; }
    /// Bytes gathered so far (256 when complete()).
    const Bytes &data() const { return m_data; }

private:
    bool m_started = false;
    bool m_bad = false;
    Bytes m_data;
};

} // namespace ble::ota
