#pragma once

#include "emulator/jtag/fpga_device.h"

#include <cstdint>
#include <vector>

namespace emu {

/// IDCODE, USERCODE and status register reads.
class IdentityPart : public FpgaPart {
public:
    explicit IdentityPart(FpgaDevice &fpga);
    DataRegister *registerFor(std::uint8_t instruction) override;

private:
    ShiftRegister m_idcode;
    ShiftRegister m_usercode;
    ShiftRegister m_status;
};

/// In-system configuration mode: enable, disable, SRAM erase, DONE erase.
/// Commands that need ISC mode are refused outside it (noted on the device).
class IscPart : public FpgaPart {
public:
    explicit IscPart(FpgaDevice &fpga)
        : FpgaPart(fpga)
    {
    }
    DataRegister *registerFor(std::uint8_t) override { return nullptr; }
    void instructionLoaded(std::uint8_t instruction) override;
};

/// The configuration SRAM: rows of the device's geometry, an address counter reset by
/// INIT_ADDRESS, read row by row under ISC_READ and written row by row under
/// PROGRAM_INC_RTL (each DR scan's Update advances the address). FAST_PROGRAM bits are
/// only counted here; a configuration part that understands bitstreams takes 0x17 over.
class SramPart : public FpgaPart {
public:
    explicit SramPart(FpgaDevice &fpga);
    DataRegister *registerFor(std::uint8_t instruction) override;
    void instructionLoaded(std::uint8_t instruction) override;

    int rowLength() const { return m_rowLength; }
    /// Configuration plus block-RAM rows.
    int totalRows() const { return static_cast<int>(m_rows.size()); }
    /// Row @p index, element 0 being the first bit out of TDO on read-back (all 0 when erased).
    std::vector<std::uint8_t> row(int index) const;
    void setRow(int index, std::vector<std::uint8_t> bits);
    void erase();
    bool blank() const;
    int address() const { return m_address; }
    std::uint64_t fastProgramBits() const { return m_fastBits; }

private:
    int m_rowLength;
    std::vector<std::vector<std::uint8_t>> m_rows; // empty = erased
    int m_address = 0;
    bool m_captured = false;
    ShiftRegister m_readRow;
    ShiftRegister m_writeRow;
    StreamRegister m_fast;
    std::uint64_t m_fastBits = 0;
};

/// The boundary-scan register. Capture takes what the cells see (settable by a test),
/// Update latches the shifted stream; under EXTEST the latch drives the pins.
class BoundaryScanPart : public FpgaPart {
public:
    explicit BoundaryScanPart(FpgaDevice &fpga);
    DataRegister *registerFor(std::uint8_t instruction) override;

    int length() const { return m_register.length(); }
    /// Levels the cells capture, element 0 being the cell nearest TDO.
    void setCaptured(std::vector<std::uint8_t> cells);
    const std::vector<std::uint8_t> &captured() const { return m_captured; }
    /// The update latch, element 0 nearest TDO.
    const std::vector<std::uint8_t> &latch() const { return m_latch; }
    bool drivingPins() const { return m_fpga.instruction() == fpga_op::EXTEST; }

private:
    std::vector<std::uint8_t> m_captured;
    std::vector<std::uint8_t> m_latch;
    ShiftRegister m_register;
};

/// Manufacturing data register (32 bits) under JTAG_MFG_INST; keeps the last word updated.
class MfgPart : public FpgaPart {
public:
    explicit MfgPart(FpgaDevice &fpga);
    DataRegister *registerFor(std::uint8_t instruction) override;
    std::uint32_t lastWord() const { return m_word; }
    int writes() const { return m_writes; }

private:
    ShiftRegister m_register;
    std::uint32_t m_word = 0;
    int m_writes = 0;
};

} // namespace emu
