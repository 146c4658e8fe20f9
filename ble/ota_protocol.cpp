/*
 * Builds the command and data packets of the update protocol, and checks data packets while
 * collecting them into a page. encodePageData() and PageAssembler::feed() mirror each other: two
 * head bytes, the data, then the CRC, high byte first. begin() has to precede the packets of each
 * page.
 */
#include "ble/ota_protocol.h"

#include "ble/ota_image.h"

#include <algorithm>

namespace ble::ota {

Bytes encodeCommand(std::uint8_t cmd)
{
    return Bytes { cmd };
}

Bytes encodePageData(const std::uint8_t *data)
{
    Bytes packet;
    packet.reserve(PACKET_SIZE);
    packet.push_back(PACKET_HEAD_0);
    packet.push_back(PACKET_HEAD_1);
    packet.insert(packet.end(), data, data + PKG_LENGTH);
    // The CRC covers the head as well as the data, so it is taken before its own two bytes are
    // appended.
    const Crc crc = crc16(packet);
    packet.push_back(crc.first);
    packet.push_back(crc.second);
    return packet;
}

Bytes encodeFlashPageWrite(std::uint32_t pageIndex)
{
    Bytes out { CMD_FLASH_PAGE_WRITE, 0x00 };
    // Page 258 is sent as 00 00 01 02 after the two leading bytes.
    appendBigEndian32(out, pageIndex);
    return out;
}

Bytes encodeFlashErase()
{
    return Bytes { CMD_FLASH_ERASE, FLASH_ERASE_GUARD };
}

bool isSramDone(const Bytes &answer)
{
    return answer.size() == SRAM_DONE_STATUS.size()
        && std::equal(answer.begin(), answer.end(), SRAM_DONE_STATUS.begin());
}

void PageAssembler::begin()
{
    m_started = true;
    m_bad = false;
    m_data.clear();
}

PageAssembler::Feed PageAssembler::feed(const Bytes &packet)
{
    Feed result = Feed::Accepted;
    // The length is tested first because the later checks index into the packet.
    if (packet.size() != std::size_t(PACKET_SIZE))
        result = Feed::BadLength;
    else if (packet[0] != PACKET_HEAD_0 || packet[1] != PACKET_HEAD_1)
        result = Feed::BadHead;
    else if (crc16(packet.data(), PACKET_SIZE - 2) != Crc { packet[18], packet[19] })
        result = Feed::BadCrc;
    else if (!m_started || m_data.size() >= std::size_t(PAGE_SIZE))
        result = Feed::TooMany;

    if (result != Feed::Accepted) {
        // One rejected packet spoils the page: complete() stays false until begin() is called
        // again, even if good packets follow.
        m_bad = true;
        return result;
    }
    m_data.insert(m_data.end(), packet.begin() + 2, packet.begin() + 2 + PKG_LENGTH);
    return result;
}

bool PageAssembler::complete() const
{
    return m_started && !m_bad && m_data.size() == std::size_t(PAGE_SIZE);
}

} // namespace ble::ota
