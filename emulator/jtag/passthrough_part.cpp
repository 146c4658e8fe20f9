#include "emulator/jtag/passthrough_part.h"

#include "catalogue/devices.h"

#include <cstdio>

namespace emu {

namespace {
/// Whether the catalogue part of @p idcode takes the Shift-DR entry clock as an SPI clock.
bool earlyBitDevice(std::uint32_t idcode)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(idcode));
    const vx::DevicePtr part = vx::getDeviceByExactIdcode(text);
    return part && part->early_bit;
}
} // namespace

SpiPassThroughPart::SpiPassThroughPart(FpgaDevice &fpga, std::optional<bool> earlyBit)
    : FpgaPart(fpga)
    , m_register(fpga, earlyBit.value_or(earlyBitDevice(fpga.config().idcode)))
{
}

DataRegister *SpiPassThroughPart::registerFor(std::uint8_t instruction)
{
    return instruction == fpga_op::JTAG_PROGRAM_SPI_FLASH ? &m_register : nullptr;
}

void SpiPassThroughPart::instructionLoaded(std::uint8_t instruction)
{
    (void)instruction;
    // No instruction can load inside Shift-DR; this only keeps the pins sane.
    m_register.end();
}

void SpiPassThroughPart::testLogicReset()
{
    m_register.end();
}

void SpiPassThroughPart::Register::shift(bool tdi)
{
    if (m_active)
        spiClock(tdi);
    else
        m_out = tdi; // a one-bit register outside a transaction
}

void SpiPassThroughPart::Register::tapStep(TapState from, TapState to, bool tdi)
{
    if (from == TapState::Exit2Dr && to == TapState::ShiftDr)
        begin(tdi);
    else if (from == TapState::ShiftDr)
        end();
}

void SpiPassThroughPart::Register::begin(bool tdi)
{
    m_bus = &m_fpga.spiFlash();
    m_active = true;
    ++m_transactions;
    // Chip select falls with the clock low; the delay flop still holds the idle line.
    m_bus->drive(false, false, tdi);
    m_lastTdi = tdi;
    m_out = m_bus->miso();
    if (m_earlyBit)
        spiClock(tdi);
}

void SpiPassThroughPart::Register::spiClock(bool tdi)
{
    // The flop takes the flash's output at the rising edge, before the flash moves on after
    // the falling one: TDO shows each bit one clock after the flash drove it.
    m_out = m_bus->miso();
    m_bus->drive(false, true, tdi);
    m_bus->drive(false, false, tdi);
    m_lastTdi = tdi;
    ++m_spiClocks;
}

void SpiPassThroughPart::Register::end()
{
    if (!m_active)
        return;
    m_active = false;
    m_bus->drive(true, false, m_lastTdi);
}

} // namespace emu
