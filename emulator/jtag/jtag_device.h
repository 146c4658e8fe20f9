#pragma once

#include "emulator/jtag/data_register.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace emu {

/// One device on the JTAG chain as the TAP chain sees it. The chain owns the shared
/// TAP state and the instruction shift register; the device says what its instruction
/// means and which data register it selects.
class JtagDevice {
public:
    virtual ~JtagDevice() = default;
    virtual std::string name() const = 0;
    /// Instruction register length in bits (1 .. 32).
    virtual int irLength() const = 0;
    /// Value loaded into the instruction shift register at Capture-IR (bit 0 nearest TDO);
    /// IEEE 1149.1 asks for ...01 in the two lowest bits.
    virtual std::uint32_t irCapture() const = 0;
    /// Update-IR: @p instruction becomes current.
    virtual void updateInstruction(std::uint32_t instruction) = 0;
    virtual std::uint32_t instruction() const = 0;
    /// Test-Logic-Reset: the instruction returns to IDCODE (or BYPASS).
    virtual void testLogicReset() = 0;
    /// The data register the current instruction selects.
    virtual DataRegister &dataRegister() = 0;
    /// One TCK spent in Run-Test/Idle (TMS low), for devices that time work in clocks.
    virtual void idleClock() { }
};

/// A device the programmer only passes through: any instruction selects the one-bit
/// bypass register, except the optional IDCODE instruction, which is also current after reset.
class BypassDevice : public JtagDevice {
public:
    /// @param name label in traces
    /// @param irLength instruction register length
    /// @param idcode 32-bit IDCODE; without one the device resets into BYPASS
    /// @param idcodeInstruction instruction selecting the IDCODE register (default: 1)
    BypassDevice(std::string name, int irLength, std::optional<std::uint32_t> idcode = std::nullopt,
        std::uint32_t idcodeInstruction = 1);

    std::string name() const override { return m_name; }
    int irLength() const override { return m_irLength; }
    std::uint32_t irCapture() const override { return 0x1; }
    void updateInstruction(std::uint32_t instruction) override;
    std::uint32_t instruction() const override { return m_instruction; }
    void testLogicReset() override;
    DataRegister &dataRegister() override;

    /// The all-ones BYPASS instruction of this device.
    std::uint32_t bypassInstruction() const;

private:
    std::string m_name;
    int m_irLength;
    std::optional<std::uint32_t> m_idcode;
    std::uint32_t m_idcodeInstruction;
    std::uint32_t m_instruction = 0;
    ShiftRegister m_bypass;
    ShiftRegister m_idRegister;
};

} // namespace emu
