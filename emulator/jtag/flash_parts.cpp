/*
 * Gives JTAG scans two routes to the SPI flash behind the FPGA. On the loader route one DR scan is
 * one SPI transaction: capture() resets the frame state, shift() checks the header, selects the
 * flash and passes bits both ways, and update() or abort() closes whatever is still open. On the
 * bridge route each register update sets pin levels, which hold until the next update or
 * release().
 */
#include "emulator/jtag/flash_parts.h"

#include <cstdio>

namespace emu {

namespace {
// Bounds the stored texts only; the contention counter runs on past it.
constexpr std::size_t kViolationTextCap = 1000;

std::string hex6(std::uint32_t v)
{
    // Six digits and the terminator need 7 bytes; the mask keeps larger values from needing more
    // digits.
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06X", static_cast<unsigned>(v & 0xFFFFFFu));
    return buf;
}
} // namespace

// ---- flash loader -------------------------------------------------------------------------

void FlashLoaderRegister::capture()
{
    // Must come first: closing a transaction left open uses the old bus pointer and the old count
    // of remaining bits.
    abort();
    m_bus = &m_fpga.spiFlash();
    m_bit = 0;
    m_header = 0;
    m_remaining = 0;
    m_byteBit = 0;
    m_history = ~std::uint64_t { 0 };
}

void FlashLoaderRegister::shift(bool tdi)
{
    // Stays 1 during the header, in a rejected frame and after the transaction, so the delay line
    // then fills with ones.
    bool flashBit = true;
    if (m_bit < loader_op::HEADER_BITS) {
        m_header = (m_header << 1) | (tdi ? 1u : 0u);
        if (m_bit + 1 == loader_op::HEADER_BITS) {
            ++m_frames;
            const std::uint8_t op = static_cast<std::uint8_t>(m_header & 0xFFu);
            const std::uint32_t bytes = loader_op::transactionBytes(op);
            if ((m_header >> 8) != ((std::uint32_t { loader_op::HEADER0 } << 8) | loader_op::HEADER1)
                || bytes == 0) {
                ++m_badFrames;
                m_fpga.note("flash loader ignored a frame with header " + hex6(m_header));
            } else if (m_bus) {
                // For the header 09 BB C4 the op stands for 4 bytes, so 32 bits follow, the first
                // of them on the next clock.
                m_remaining = bytes * 8;
                m_open = true;
                m_byteBit = 0;
                m_bus->select(true);
            }
        }
    } else if (m_open) {
        // The path is chosen at a byte boundary and kept for eight clocks. If the flash already
        // knows its whole answer, the host's bits are collected and handed over together;
        // otherwise each bit goes through transferBit().
        if (m_byteBit == 0) {
            const std::optional<std::uint8_t> out = m_bus->pendingOutByte();
            m_bytePath = out.has_value();
            m_outByte = out.value_or(0xFF);
            m_inByte = 0;
        }
        if (m_bytePath) {
            flashBit = ((m_outByte >> (7 - m_byteBit)) & 1u) != 0;
            m_inByte = static_cast<std::uint8_t>((m_inByte << 1) | (tdi ? 1 : 0));
        } else {
            flashBit = m_bus->transferBit(tdi);
        }
        if (++m_byteBit == 8) {
            m_byteBit = 0;
            // Has to precede endTransaction(), or the last byte would arrive after the flash was
            // deselected.
            if (m_bytePath)
                m_bus->transferByte(m_inByte);
        }
        if (--m_remaining == 0)
            endTransaction(true);
    }
    // A bit enters at position 0 and tdo() reads position 2, so it shows after two further shifts.
    m_history = (m_history << 1) | (flashBit ? 1u : 0u);
    ++m_bit;
}

void FlashLoaderRegister::update()
{
    // Does nothing after a full transaction, which shift() has closed already; one still open
    // counts as a short frame.
    abort();
}

void FlashLoaderRegister::abort()
{
    if (m_open)
        endTransaction(false);
}

void FlashLoaderRegister::endTransaction(bool complete)
{
    if (!complete) {
        ++m_shortFrames;
        m_fpga.note(
            "flash-loader frame ended " + std::to_string(m_remaining) + " bits short of its transaction");
        // Bits of a byte held back for the byte path still reach the flash, so that it sees
        // chip select rise where the host really stopped.
        if (m_bytePath && m_byteBit != 0) {
            // The oldest bit was shifted in first and sits highest: after 1, 0, 1 m_inByte is 5,
            // and i runs from 2 to 0 to send 1, 0, 1.
            for (int i = m_byteBit - 1; i >= 0; --i)
                m_bus->transferBit(((m_inByte >> i) & 1u) != 0);
        }
    }
    m_bus->select(false);
    m_open = false;
    m_remaining = 0;
    m_byteBit = 0;
}

DataRegister *FlashLoaderPart::registerFor(std::uint8_t instruction)
{
    // Asked only when the device reselects its register, so a change in running() shows no earlier
    // than that.
    if (instruction == fpga_op::FLASH_LOADER && running())
        return &m_register;
    return nullptr;
}

bool FlashLoaderPart::running() const
{
    return m_fpga.done() && !m_fpga.iscEnabled() && m_fpga.usercode() == FLASH_LOADER_USERCODE;
}

// ---- boundary-scan bridge -----------------------------------------------------------------

SpiBridgePart::SpiBridgePart(FpgaDevice &fpga)
    : FpgaPart(fpga)
    , m_latch(bridge_cell::COUNT, 1)
    , m_register(
          bridge_cell::COUNT,
          [this](ShiftRegister &r) {
              using namespace bridge_cell;
              SpiBus &bus = m_fpga.spiFlash();
              // Control cells read back as last updated, while the clock, select and data-in cells
              // show the actual pin levels, 1 where undriven.
              std::vector<std::uint8_t> cells = m_latch;
              cells[SCK] = m_sck;
              cells[CS] = m_cs;
              cells[DI] = m_di;
              // The flash's level stands for the pin even when the FPGA fights it.
              if (bus.drivingMiso())
                  cells[DO] = bus.miso();
              else if (m_active && m_latch[DO_CTRL] == 0)
                  cells[DO] = m_latch[DO];
              else
                  cells[DO] = bus.miso();
              r.load(cells);
          },
          [this](const ShiftRegister &r) {
              m_latch = r.bits();
              m_active = true;
              apply();
          })
{
}

DataRegister *SpiBridgePart::registerFor(std::uint8_t instruction)
{
    return instruction == fpga_op::SCAN_2_SPI ? &m_register : nullptr;
}

void SpiBridgePart::instructionLoaded(std::uint8_t instruction)
{
    // Reloading the same instruction keeps the levels, so chip select can stay low across it.
    if (instruction != fpga_op::SCAN_2_SPI)
        release();
}

void SpiBridgePart::apply()
{
    using namespace bridge_cell;
    auto level = [this](int ctrl, int data) { return m_latch[ctrl] == 0 ? m_latch[data] != 0 : true; };
    m_sck = level(SCK_CTRL, SCK);
    m_cs = level(CS_CTRL, CS);
    m_di = level(DI_CTRL, DI);
    SpiBus &bus = m_fpga.spiFlash();
    // Drives first, because the new levels can change whether the flash drives its output, which
    // the check below asks.
    bus.drive(m_cs, m_sck, m_di);
    if (m_latch[DO_CTRL] == 0 && bus.drivingMiso()) {
        ++m_contention;
        if (m_violations.size() < kViolationTextCap)
            m_violations.push_back(std::string("flash data-output pin driven from both sides: FPGA drives ")
                + (m_latch[DO] ? "1" : "0") + ", flash drives " + (bus.miso() ? "1" : "0"));
    }
}

void SpiBridgePart::release()
{
    // Without this test, loading any other instruction would drive the flash pins even though the
    // bridge had never used them.
    if (!m_active)
        return;
    m_active = false;
    // Undriven pins are pulled up: the flash is deselected.
    m_cs = m_sck = m_di = true;
    m_fpga.spiFlash().drive(true, true, true);
}

} // namespace emu
