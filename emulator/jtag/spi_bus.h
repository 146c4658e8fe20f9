#pragma once

#include <cstdint>
#include <optional>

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
    /// Devices that think in bytes override it with a faster path of the same effect.
    virtual std::uint8_t transferByte(std::uint8_t mosi);
    /// Byte-wise hosts (the flash loader) need the eight bits a device will drive during the
    /// next byte before they have clocked it. @return that byte when the device sits at a
    /// byte boundary and can tell, else no value (the host then clocks bit by bit).
    virtual std::optional<std::uint8_t> pendingOutByte() const { return std::nullopt; }
    /// True while the device itself drives the data-output pin (so that another driver on it
    /// would fight it).
    virtual bool drivingMiso() const { return false; }

protected:
    bool m_selected = false;
};

/// Nothing on the pins: MISO floats high, everything driven is ignored.
class FloatingSpiBus : public SpiBus {
public:
    void drive(bool, bool, bool) override { }
    bool miso() const override { return true; }
    std::uint8_t transferByte(std::uint8_t) override { return 0xFF; }
    std::optional<std::uint8_t> pendingOutByte() const override { return 0xFF; }
};

} // namespace emu
