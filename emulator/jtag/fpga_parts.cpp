/*
 * Implements the basic registers as parts: identity reads, ISC mode, configuration SRAM, boundary
 * scan and the manufacturing word. A register's capture callback loads device state when a DR scan
 * starts, and its update callback acts on the shifted bits when it ends. Commands without data,
 * such as ISC_ERASE and INIT_ADDRESS, act in instructionLoaded() instead. ISC mode is kept on the
 * device, set by IscPart and checked by SramPart, so ISC_ENABLE has to precede erasing,
 * addressing, reading and programming rows.
 */
#include "emulator/jtag/fpga_parts.h"

#include "base/errors.h"

#include <algorithm>

namespace emu {

// The callbacks fetch the values at each capture, so a setIdcode() or setStatus() shows up in the
// next scan.
IdentityPart::IdentityPart(FpgaDevice &fpga)
    : FpgaPart(fpga)
    , m_idcode(32, [this](ShiftRegister &r) { r.loadValue(m_fpga.idcode()); })
    , m_usercode(32, [this](ShiftRegister &r) { r.loadValue(m_fpga.usercode()); })
    , m_status(32, [this](ShiftRegister &r) { r.loadValue(m_fpga.status()); })
{
}

DataRegister *IdentityPart::registerFor(std::uint8_t instruction)
{
    switch (instruction) {
    case fpga_op::READ_ID_CODE:
        return &m_idcode;
    case fpga_op::READ_USER_CODE:
        return &m_usercode;
    case fpga_op::READ_STATUS_REGISTER:
        return &m_status;
    default:
        return nullptr;
    }
}

void IscPart::instructionLoaded(std::uint8_t instruction)
{
    switch (instruction) {
    case fpga_op::ISC_ENABLE:
        m_fpga.setIscEnabled(true);
        break;
    case fpga_op::ISC_DISABLE:
        m_fpga.setIscEnabled(false);
        break;
    case fpga_op::ISC_ERASE:
        if (!m_fpga.iscEnabled()) {
            m_fpga.note("ISC_ERASE refused outside ISC mode");
            break;
        }
        // The erase completes as soon as the instruction is loaded and needs no idle clocks. It
        // also rewinds the row address, whereas ERASE_DONE below only drops the DONE bit and keeps
        // the rows.
        m_fpga.sram().erase();
        m_fpga.setDone(false);
        break;
    case fpga_op::ERASE_DONE:
        if (!m_fpga.iscEnabled()) {
            m_fpga.note("ERASE_DONE refused outside ISC mode");
            break;
        }
        m_fpga.setDone(false);
        break;
    default:
        break;
    }
}

// Rows start as empty vectors, which stand for erased. The default geometry gives 2038 + 1280 =
// 3318 rows, and a negative sum gives none.
SramPart::SramPart(FpgaDevice &fpga)
    : FpgaPart(fpga)
    , m_rowLength(fpga.config().rowLength)
    , m_rows(static_cast<std::size_t>(std::max(0, fpga.config().rowCount + fpga.config().ebrRowCount)))
    , m_readRow(
          fpga.config().rowLength,
          [this](ShiftRegister &r) {
              m_captured = true;
              if (!m_fpga.iscEnabled()) {
                  m_fpga.note("ISC_READ outside ISC mode reads zeros");
                  r.loadValue(0);
                  return;
              }
              r.load(row(m_address));
          },
          [this](const ShiftRegister &) {
              // The address advances after the scan, so the first read after INIT_ADDRESS returns
              // row 0 and the next one row 1. An update with no capture before it does not count.
              if (m_captured && m_fpga.iscEnabled())
                  ++m_address;
              m_captured = false;
          })
    , m_writeRow(
          fpga.config().rowLength,
          [this](ShiftRegister &r) {
              m_captured = true;
              r.loadValue(0);
          },
          [this](const ShiftRegister &r) {
              // Without a capture in this scan the register holds leftover bits, which must not be
              // stored as a row.
              if (!m_captured)
                  return;
              m_captured = false;
              if (!m_fpga.iscEnabled()) {
                  m_fpga.note("PROGRAM_INC_RTL row refused outside ISC mode");
                  return;
              }
              // setRow() throws on a bad index, so the range is checked first and an excess row
              // becomes a note. The address still advances.
              if (m_address < totalRows())
                  setRow(m_address, r.bits());
              else
                  m_fpga.note("PROGRAM_INC_RTL row beyond the last address dropped");
              ++m_address;
          })
    , m_fast([this](bool) { ++m_fastBits; })
{
}

DataRegister *SramPart::registerFor(std::uint8_t instruction)
{
    switch (instruction) {
    case fpga_op::ISC_READ:
        return &m_readRow;
    case fpga_op::PROGRAM_INC_RTL:
        return &m_writeRow;
    case fpga_op::FAST_PROGRAM:
        return &m_fast;
    default:
        return nullptr;
    }
}

void SramPart::instructionLoaded(std::uint8_t instruction)
{
    // A capture made under the previous instruction must not validate an update under the new one.
    m_captured = false;
    if (instruction == fpga_op::INIT_ADDRESS) {
        if (m_fpga.iscEnabled())
            m_address = 0;
        else
            m_fpga.note("INIT_ADDRESS refused outside ISC mode");
    }
}

std::vector<std::uint8_t> SramPart::row(int index) const
{
    // Erased rows and indexes out of range both read as a full row of zeros, so ISC_READ may run
    // past the last row.
    if (index < 0 || index >= totalRows() || m_rows[static_cast<std::size_t>(index)].empty())
        return std::vector<std::uint8_t>(static_cast<std::size_t>(m_rowLength), 0);
    return m_rows[static_cast<std::size_t>(index)];
}

void SramPart::setRow(int index, std::vector<std::uint8_t> bits)
{
    if (index < 0 || index >= totalRows())
        throw vx::ValueError("SRAM row " + std::to_string(index) + " out of range");
    // Every stored row gets the exact row length: with 3376 cells, 3000 bits gain 376 zeros and
    // longer input is cut.
    bits.resize(static_cast<std::size_t>(m_rowLength), 0);
    m_rows[static_cast<std::size_t>(index)] = std::move(bits);
}

void SramPart::erase()
{
    for (auto &r : m_rows)
        r.clear();
    m_address = 0;
}

bool SramPart::blank() const
{
    // A row that was written with zeros counts as blank, just like an erased one.
    return std::all_of(m_rows.begin(), m_rows.end(), [](const std::vector<std::uint8_t> &r) {
        return std::none_of(r.begin(), r.end(), [](std::uint8_t b) { return b != 0; });
    });
}

// m_latch takes its size from m_captured, so their declaration order matters. A boundary length
// below 1 becomes one cell.
BoundaryScanPart::BoundaryScanPart(FpgaDevice &fpga)
    : FpgaPart(fpga)
    , m_captured(static_cast<std::size_t>(std::max(1, fpga.config().boundaryLength)), 0)
    , m_latch(m_captured.size(), 0)
    , m_register(
          std::max(1, fpga.config().boundaryLength), [this](ShiftRegister &r) { r.load(m_captured); },
          [this](const ShiftRegister &r) { m_latch = r.bits(); })
{
}

DataRegister *BoundaryScanPart::registerFor(std::uint8_t instruction)
{
    // Both instructions share one register and one latch; only drivingPins() tells them apart.
    if (instruction == fpga_op::INTEST || instruction == fpga_op::EXTEST)
        return &m_register;
    return nullptr;
}

void BoundaryScanPart::setCaptured(std::vector<std::uint8_t> cells)
{
    cells.resize(static_cast<std::size_t>(length()), 0);
    m_captured = std::move(cells);
}

// There is no capture callback, only an update that keeps the latest word and counts each write,
// including repeats of the same value.
MfgPart::MfgPart(FpgaDevice &fpga)
    : FpgaPart(fpga)
    , m_register(32, {}, [this](const ShiftRegister &r) {
        m_word = static_cast<std::uint32_t>(r.value());
        ++m_writes;
    })
{
}

DataRegister *MfgPart::registerFor(std::uint8_t instruction)
{
    return instruction == fpga_op::JTAG_MFG_INST ? &m_register : nullptr;
}

} // namespace emu
