#pragma once

#include "emulator/jtag/fpga_device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

/// Header and op codes of a flash-loader frame: every DR scan under 0x42 starts with the
/// bytes 09 BB op, most significant bit first; op says how many bytes the SPI transaction
/// that follows has.
namespace loader_op {
constexpr std::uint8_t HEADER0 = 0x09;
constexpr std::uint8_t HEADER1 = 0xBB;
constexpr std::uint8_t ONE_BYTE = 0xBD; ///< one command byte
constexpr std::uint8_t JEDEC_ID = 0xC4; ///< 9F and three answer bytes
constexpr std::uint8_t STATUS = 0xDD; ///< command and one answer byte
constexpr std::uint8_t PAGE_3B = 0xCC; ///< command, three address bytes, 256 data bytes
constexpr std::uint8_t PAGE_4B = 0xCD; ///< command, four address bytes, 256 data bytes
/// Clocks between the flash driving a bit and the loader showing it on TDO.
constexpr int TDO_DELAY = 3;
constexpr int HEADER_BITS = 24;
/// Transaction length in bytes of @p op, 0 for an op the loader does not know.
constexpr std::uint32_t transactionBytes(std::uint8_t op)
{
    switch (op) {
    case ONE_BYTE:
        return 1;
    case JEDEC_ID:
        return 4;
    case STATUS:
        return 2;
    case PAGE_3B:
        return 260;
    case PAGE_4B:
        return 261;
    default:
        return 0;
    }
}
} // namespace loader_op

/// USERCODE of the flash-loader design.
constexpr std::uint32_t FLASH_LOADER_USERCODE = 0x0000ECB1;

/// The flash-loader design's data register: one SPI transaction per DR scan. After the
/// 24 header bits it selects the flash for exactly the op code's number of bytes, passes
/// TDI to the flash and shows the flash's output on TDO three clocks late; bits beyond the
/// transaction only move the delay line. Works on whole bytes where the flash can.
class FlashLoaderRegister : public DataRegister {
public:
    explicit FlashLoaderRegister(FpgaDevice &fpga)
        : m_fpga(fpga)
    {
    }
    void capture() override;
    bool tdo() const override { return ((m_history >> (loader_op::TDO_DELAY - 1)) & 1u) != 0; }
    void shift(bool tdi) override;
    void update() override;
    /// Test-Logic-Reset or a lost frame: ends an open transaction.
    void abort();

    std::uint64_t frames() const { return m_frames; }
    /// Frames whose header the loader did not accept.
    std::uint64_t badFrames() const { return m_badFrames; }
    /// Frames that left Shift-DR before their transaction was complete.
    std::uint64_t shortFrames() const { return m_shortFrames; }

private:
    void endTransaction(bool complete);

    FpgaDevice &m_fpga;
    SpiBus *m_bus = nullptr;
    std::uint64_t m_bit = 0;
    std::uint32_t m_header = 0;
    std::uint32_t m_remaining = 0; ///< transaction bits still to go
    bool m_open = false;
    int m_byteBit = 0;
    bool m_bytePath = false;
    std::uint8_t m_outByte = 0xFF;
    std::uint8_t m_inByte = 0;
    /// Flash output of the latest clocks, the newest in bit 0; 1 while nothing drives.
    std::uint64_t m_history = ~std::uint64_t { 0 };
    std::uint64_t m_frames = 0;
    std::uint64_t m_badFrames = 0;
    std::uint64_t m_shortFrames = 0;
};

/// The flash loader served under 0x42, only while the design running in the SRAM is the flash
/// loader (DONE set, ISC mode off, USERCODE 0000ECB1); otherwise 0x42 selects the bypass bit.
class FlashLoaderPart : public FpgaPart {
public:
    explicit FlashLoaderPart(FpgaDevice &fpga)
        : FpgaPart(fpga)
        , m_register(fpga)
    {
    }
    DataRegister *registerFor(std::uint8_t instruction) override;
    void testLogicReset() override { m_register.abort(); }
    bool running() const;
    const FlashLoaderRegister &loader() const { return m_register; }

private:
    FlashLoaderRegister m_register;
};

/// Cells of the eight-cell SPI bridge, index 0 nearest TDO. Control cells enable their pin's
/// output driver when 0.
namespace bridge_cell {
constexpr int SCK_CTRL = 0; ///< 50A control
constexpr int SCK = 1; ///< 50A data: SPI clock
constexpr int CS_CTRL = 2; ///< 50B control
constexpr int CS = 3; ///< 50B data: chip select, active low
constexpr int DI_CTRL = 4; ///< 51A control
constexpr int DI = 5; ///< 51A data: host to flash
constexpr int DO_CTRL = 6; ///< 51B control
constexpr int DO = 7; ///< 51B data: flash to host, captured
constexpr int COUNT = 8;
} // namespace bridge_cell

/// The short boundary-scan register under SCAN_2_SPI (0x3D): its Update drives the flash's
/// clock, chip-select and data-input pins; its Capture samples the data-output pin. A pin
/// left undriven is pulled up. The FPGA driving the data-output pin while the flash drives it
/// is recorded as a violation. Loading another instruction releases the pins.
class SpiBridgePart : public FpgaPart {
public:
    explicit SpiBridgePart(FpgaDevice &fpga);
    DataRegister *registerFor(std::uint8_t instruction) override;
    void instructionLoaded(std::uint8_t instruction) override;
    void testLogicReset() override { release(); }

    /// The update latch, element 0 nearest TDO.
    const std::vector<std::uint8_t> &latch() const { return m_latch; }
    /// Levels last put on the pins.
    bool chipSelectPin() const { return m_cs; }
    bool clockPin() const { return m_sck; }
    bool dataInPin() const { return m_di; }
    /// Pins driven from both sides, one text per update that found them so.
    const std::vector<std::string> &violations() const { return m_violations; }
    std::uint64_t contentionCount() const { return m_contention; }
    void clearViolations()
    {
        m_violations.clear();
        m_contention = 0;
    }

private:
    void apply();
    void release();

    std::vector<std::uint8_t> m_latch;
    ShiftRegister m_register;
    bool m_active = false;
    bool m_cs = true;
    bool m_sck = true;
    bool m_di = true;
    std::vector<std::string> m_violations;
    std::uint64_t m_contention = 0;
};

} // namespace emu
