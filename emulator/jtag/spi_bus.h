#pragma once

#include <cstdint>

namespace emu {

/// The SPI pins between the FPGA and its SPI NOR flash. Every path to the flash
/// (boundary-scan cells, the pass-through instruction, the flash-loader design) drives
/// the one flash model through this interface, so the flash keeps one state for all.
/// Mode 0: the flash samples MOSI on the rising SCK edge and changes MISO after the falling one.
class SpiBus {
public:
    virtual ~SpiBus() = default;
    /// Puts levels on the host-driven pins; the flash acts on the edges they make.
    /// @param chipSelect level of CS# (false = selected)
    /// @param clock level of SCK
    /// @param mosi level of the flash's data input
    virtual void drive(bool chipSelect, bool clock, bool mosi) = 0;
    /// Level of the flash's data output (1 while it does not drive: the pin is pulled up).
    virtual bool miso() const = 0;

    /// Selects (true) or deselects the flash, with SCK low.
    void select(bool selected);
    /// One SCK period with @p mosi; @return the MISO level sampled on the rising edge.
    bool transferBit(bool mosi);
    /// Eight clocks, most significant bit first; @return the byte read meanwhile.
    std::uint8_t transferByte(std::uint8_t mosi);

protected:
    bool m_selected = false;
};

/// Nothing on the pins: MISO floats high, everything driven is ignored.
class FloatingSpiBus : public SpiBus {
public:
    void drive(bool, bool, bool) override {}
    bool miso() const override { return true; }
};

} // namespace emu
