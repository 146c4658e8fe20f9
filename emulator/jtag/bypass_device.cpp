/*
 * Models a device known only by its instruction length and optional IDCODE: the latched
 * instruction selects the 32-bit identification register or, for any other value, the one-bit
 * bypass register.
 */
#include "emulator/jtag/jtag_device.h"

#include "base/errors.h"

namespace emu {

BypassDevice::BypassDevice(
    std::string name, int irLength, std::optional<std::uint32_t> idcode, std::uint32_t idcodeInstruction)
    : m_name(std::move(name))
    , m_irLength(irLength)
    , m_idcode(idcode)
    , m_idcodeInstruction(idcodeInstruction)
    , m_bypass(1, [](ShiftRegister &r) { r.loadValue(0); })
    , m_idRegister(32, [this](ShiftRegister &r) { r.loadValue(m_idcode.value_or(0)); })
{
    if (irLength < 1 || irLength > 32)
        throw vx::ValueError("instruction length must be 1 to 32, got " + std::to_string(irLength));
    testLogicReset();
}

std::uint32_t BypassDevice::bypassInstruction() const
{
    // All ones across the instruction register: length 4 gives 0xF. Length 32 is handled apart
    // because shifting a 32-bit value by 32 is undefined.
    return m_irLength == 32 ? 0xFFFFFFFFu : ((1u << m_irLength) - 1u);
}

void BypassDevice::updateInstruction(std::uint32_t instruction)
{
    m_instruction = instruction;
}

void BypassDevice::testLogicReset()
{
    // A scan straight after reset thus reads the IDCODE, or a single 0 bit from a device without
    // one.
    m_instruction = m_idcode ? m_idcodeInstruction : bypassInstruction();
}

DataRegister &BypassDevice::dataRegister()
{
    if (m_idcode && m_instruction == m_idcodeInstruction)
        return m_idRegister;
    return m_bypass;
}

} // namespace emu
