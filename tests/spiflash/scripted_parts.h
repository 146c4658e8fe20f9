#pragma once

// Small FPGA parts for these tests: a flash-loader stand-in whose TDO answers are scripted
// per DR scan, and the eight-cell SPI bridge wired to a test SPI bus that checks who drives
// the flash's data-output pin.

#include "emulator/jtag/data_register.h"
#include "emulator/jtag/fpga_device.h"
#include "emulator/jtag/spi_bus.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace progtest {

/// Serves instruction 0x42: every DR scan shows a scripted bit sequence on TDO, clock by
/// clock from the first shift (missing bits read 0). The scripts are used in order; the
/// last one repeats.
class ScriptedLoaderPart : public emu::FpgaPart {
public:
    explicit ScriptedLoaderPart(emu::FpgaDevice &fpga)
        : emu::FpgaPart(fpga)
        , m_reg(*this)
    {
    }

    emu::DataRegister *registerFor(std::uint8_t instruction) override
    {
        return instruction == emu::fpga_op::FLASH_LOADER ? &m_reg : nullptr;
    }

    /// Queues a scan whose captured stream, counted from DR clock @p firstCapture, shows
    /// @p bytes (each most significant bit first).
    void answer(int firstCapture, const std::vector<std::uint8_t> &bytes)
    {
        std::vector<std::uint8_t> bits(static_cast<std::size_t>(firstCapture), 0);
        for (std::uint8_t b : bytes) {
            for (int k = 7; k >= 0; --k)
                bits.push_back((b >> k) & 1);
        }
        m_scripts.push_back(std::move(bits));
    }

    int scans() const { return m_scans; }
    /// TDI bits of the last scan, in clock order.
    const std::vector<std::uint8_t> &lastTdi() const { return m_tdi; }

private:
    class Reg : public emu::DataRegister {
    public:
        explicit Reg(ScriptedLoaderPart &p)
            : m_p(p)
        {
        }
        void capture() override
        {
            ++m_p.m_scans;
            m_clock = 0;
            m_p.m_tdi.clear();
            if (m_p.m_scripts.size() > 1 && m_p.m_scans > 1)
                m_p.m_scripts.pop_front();
        }
        bool tdo() const override
        {
            if (m_p.m_scripts.empty())
                return false;
            const auto &s = m_p.m_scripts.front();
            return m_clock < s.size() && s[m_clock] != 0;
        }
        void shift(bool tdi) override
        {
            m_p.m_tdi.push_back(tdi ? 1 : 0);
            ++m_clock;
        }

    private:
        ScriptedLoaderPart &m_p;
        std::size_t m_clock = 0;
    };

    Reg m_reg;
    std::deque<std::vector<std::uint8_t>> m_scripts;
    std::vector<std::uint8_t> m_tdi;
    int m_scans = 0;
};

/// A flash that answers the read-ID command 9F with fixed bytes; mode 0, output changed
/// after each falling edge. Counts clocks on which the FPGA drove the data-output pin while
/// the flash drove it too.
class IdFlash : public emu::SpiBus {
public:
    explicit IdFlash(std::vector<std::uint8_t> id)
        : m_id(std::move(id))
    {
    }

    void drive(bool chipSelect, bool clock, bool mosi) override
    {
        if (chipSelect) {
            m_bits = 0;
            m_command = 0;
            m_out = true;
        } else if (clock && !m_clock) {
            if (m_bits < 8)
                m_command = static_cast<std::uint8_t>((m_command << 1) | (mosi ? 1 : 0));
            ++m_bits;
        } else if (!clock && m_clock && m_bits >= 8 && m_command == 0x9F) {
            const int k = m_bits - 8;
            const std::size_t byte = static_cast<std::size_t>(k / 8);
            m_out = byte < m_id.size() ? ((m_id[byte] >> (7 - k % 8)) & 1) != 0 : true;
        }
        m_clock = clock;
        m_cs = chipSelect;
    }
    bool miso() const override { return m_out; }
    std::uint8_t command() const { return m_command; }
    int bits() const { return m_bits; }

private:
    std::vector<std::uint8_t> m_id;
    bool m_clock = false;
    bool m_cs = true;
    bool m_out = true;
    int m_bits = 0;
    std::uint8_t m_command = 0;
};

/// The eight bridge cells under SCAN_2_SPI: Update drives the bus from cells 1, 3 and 5,
/// Capture loads cell 7 from the flash's output.
class BridgePart : public emu::FpgaPart {
public:
    BridgePart(emu::FpgaDevice &fpga, IdFlash &flash)
        : emu::FpgaPart(fpga)
        , m_flash(flash)
        , m_reg(
              8, [this](emu::ShiftRegister &r) { r.setBit(7, m_flash.miso()); },
              [this](const emu::ShiftRegister &r) {
                  ++m_updates;
                  // While the flash is selected and past its command it drives the pin.
                  if (!r.bit(6) && !r.bit(3))
                      ++m_contention;
                  m_flash.drive(r.bit(3), r.bit(1), r.bit(5));
                  m_lastCells = r.bits();
              })
    {
    }
    emu::DataRegister *registerFor(std::uint8_t instruction) override
    {
        return instruction == emu::fpga_op::SCAN_2_SPI ? &m_reg : nullptr;
    }
    int updates() const { return m_updates; }
    /// Updates that left the data-output cell driven while the flash was selected.
    int contention() const { return m_contention; }
    const std::vector<std::uint8_t> &lastCells() const { return m_lastCells; }

private:
    IdFlash &m_flash;
    emu::ShiftRegister m_reg;
    int m_updates = 0;
    int m_contention = 0;
    std::vector<std::uint8_t> m_lastCells;
};

} // namespace progtest
