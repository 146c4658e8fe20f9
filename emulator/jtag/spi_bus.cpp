/*
 * Builds selection and mode 0 bit and byte transfers from the device's own drive() and miso().
 */
#include "emulator/jtag/spi_bus.h"

namespace emu {

void SpiBus::select(bool selected)
{
    m_selected = selected;
    drive(!selected, false, false);
}

bool SpiBus::transferBit(bool mosi)
{
    drive(!m_selected, false, mosi);
    // The flash changes MISO after falling edges, so this is the level the rising edge samples.
    const bool in = miso();
    drive(!m_selected, true, mosi);
    drive(!m_selected, false, mosi);
    return in;
}

std::uint8_t SpiBus::transferByte(std::uint8_t mosi)
{
    std::uint8_t in = 0;
    for (int bit = 7; bit >= 0; --bit)
        in = static_cast<std::uint8_t>((in << 1) | (transferBit(((mosi >> bit) & 1u) != 0) ? 1 : 0));
    return in;
}

} // namespace emu
