#pragma once

#include "emulator/jtag/fpga_device.h"

#include <cstdint>
#include <optional>

namespace emu {

/// The FPGA's JTAG-to-SPI pass-through under JTAG_PROGRAM_SPI_FLASH (0x16): TCK is the SPI
/// clock and TDI the flash's data input, for as long as one SPI transaction lasts.
///
/// A transaction is one stay in Shift-DR entered from Exit2-DR: chip select goes active on
/// the rising TCK edge that takes the TAP from Exit2-DR into Shift-DR and inactive on the one
/// that leaves Shift-DR. Every rising edge in Shift-DR is an SPI clock, the one that leaves
/// included; on early-bit devices (the VX2H family) the entry edge is an SPI clock as well,
/// so the flash takes the TDI level of that edge as its first bit. A Shift-DR stay entered
/// from Capture-DR selects nothing and shifts a one-bit register.
///
/// The flash's output reaches TDO through a flop loaded on each SPI clock's rising edge, so
/// TDO shows it one clock late, plus one clock for every device between the FPGA and TDO.
/// The FPGA's TDI is what the device before it drives: behind other devices the data comes
/// one clock late per device, and on the entry edge (Exit2-DR, where no device drives its TDO)
/// it floats high.
class SpiPassThroughPart : public FpgaPart {
public:
    /// @param earlyBit whether the Shift-DR entry edge is an SPI clock; no value: as the
    ///        device's configured IDCODE says (0000281B and 0000081B are early-bit devices)
    explicit SpiPassThroughPart(FpgaDevice &fpga, std::optional<bool> earlyBit = std::nullopt);

    DataRegister *registerFor(std::uint8_t instruction) override;
    void instructionLoaded(std::uint8_t instruction) override;
    void testLogicReset() override;

    bool earlyBit() const { return m_register.earlyBit(); }
    /// Chip select is active now.
    bool selecting() const { return m_register.active(); }
    /// Transactions begun.
    std::uint64_t transactions() const { return m_register.transactions(); }
    /// SPI clocks given to the flash.
    std::uint64_t spiClocks() const { return m_register.spiClocks(); }

private:
    class Register : public DataRegister {
    public:
        Register(FpgaDevice &fpga, bool earlyBit)
            : m_fpga(fpga)
            , m_earlyBit(earlyBit)
        {
        }
        void capture() override { }
        bool tdo() const override { return m_out; }
        void shift(bool tdi) override;
        void tapStep(TapState from, TapState to, bool tdi) override;
        /// Chip select inactive, if it was active.
        void end();

        bool earlyBit() const { return m_earlyBit; }
        bool active() const { return m_active; }
        std::uint64_t transactions() const { return m_transactions; }
        std::uint64_t spiClocks() const { return m_spiClocks; }

    private:
        void begin(bool tdi);
        void spiClock(bool tdi);

        FpgaDevice &m_fpga;
        bool m_earlyBit;
        SpiBus *m_bus = nullptr;
        bool m_active = false;
        bool m_lastTdi = false;
        bool m_out = true;
        std::uint64_t m_transactions = 0;
        std::uint64_t m_spiClocks = 0;
    };

    Register m_register;
};

} // namespace emu
