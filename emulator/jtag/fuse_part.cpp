/*
 * Emulates rows of one-time fuses that are written and read by DR scans in ISC mode.
 * E_PROGRAM_EFUSE arms the part, a program instruction follows, and the update of its scan starts
 * a burn that needs m_programTime on the clock. Nothing runs in the background: settle() commits
 * or drops the burn when the next instruction, capture or reset arrives, so a host has to wait
 * before sending anything else. Scans and blow() only turn cells from 0 to 1.
 */
#include "emulator/jtag/fuse_part.h"

#include "base/errors.h"

#include <string>

namespace emu {

namespace {

std::size_t slot(FusePart::Row r)
{
    return static_cast<std::size_t>(r);
}

const char *instructionName(std::uint8_t instruction)
{
    switch (instruction) {
    case fpga_op::E_PROGRAM_KEY:
        return "E_PROGRAM_KEY";
    case fpga_op::E_PROGRAM_KEY2:
        return "E_PROGRAM_KEY2";
    case fpga_op::E_PROGRAME_KEY_SECUIRITY:
        return "E_PROGRAME_KEY_SECUIRITY";
    case fpga_op::E_PROGRAM_MFG_DATA:
        return "E_PROGRAM_MFG_DATA";
    case fpga_op::E_READ_KEY:
        return "E_READ_KEY";
    case fpga_op::E_READ_MFG_DATA:
        return "E_READ_MFG_DATA";
    case fpga_op::E_READ_STATE:
        return "E_READ_STATE";
    default:
        return "?";
    }
}

void checkCells(const std::vector<std::uint8_t> &cells)
{
    // Shorter lists are accepted and cover the leading cells only.
    if (cells.size() > static_cast<std::size_t>(FusePart::kRowBits))
        throw vx::ValueError("a fuse row has " + std::to_string(FusePart::kRowBits) + " cells, not "
            + std::to_string(cells.size()));
}

} // namespace

FusePart::FusePart(FpgaDevice &fpga, vx::Clock &clock, Duration programTime)
    : FpgaPart(fpga)
    , m_clock(clock)
    , m_programTime(programTime)
    , m_write(
          kRowBits,
          [this](ShiftRegister &r) {
              // Starting another write scan settles the previous burn, and so loses it if its time
              // is not up.
              settle();
              r.loadValue(0);
          },
          [this](const ShiftRegister &r) { startWrite(r); })
    , m_read(kRowBits, [this](ShiftRegister &r) { capture(r); })
{
    for (auto &cells : m_rows)
        cells.assign(kRowBits, 0);
    for (auto &cells : m_stuck)
        cells.assign(kRowBits, 0);
    m_write.setSecret(true);
    m_read.setSecret(true);
}

std::optional<FusePart::Row> FusePart::rowWritten(std::uint8_t instruction) const
{
    switch (instruction) {
    case fpga_op::E_PROGRAM_KEY:
        return Row::Key1;
    case fpga_op::E_PROGRAM_KEY2:
        return Row::Key2;
    // Both instructions burn the same row, so their cells add up there instead of replacing each
    // other.
    case fpga_op::E_PROGRAME_KEY_SECUIRITY:
    case fpga_op::E_PROGRAM_MFG_DATA:
        return Row::MfgData;
    default:
        return std::nullopt;
    }
}

DataRegister *FusePart::registerFor(std::uint8_t instruction)
{
    if (rowWritten(instruction))
        return &m_write;
    switch (instruction) {
    case fpga_op::E_READ_KEY:
    case fpga_op::E_READ_MFG_DATA:
    case fpga_op::E_READ_STATE:
        return &m_read;
    default:
        return nullptr;
    }
}

void FusePart::instructionLoaded(std::uint8_t instruction)
{
    // Runs before anything else, so loading any instruction, even BYPASS, ends a burn in progress.
    settle();
    if (instruction == fpga_op::E_PROGRAM_EFUSE) {
        // Assigned in both cases, so a refused attempt also removes an earlier arming.
        m_armed = m_fpga.iscEnabled();
        if (!m_armed)
            m_fpga.note("E_PROGRAM_EFUSE refused outside ISC mode");
        return;
    }
    // Only the program instruction right after E_PROGRAM_EFUSE may write.
    if (!rowWritten(instruction))
        m_armed = false;
}

void FusePart::testLogicReset()
{
    settle();
    m_armed = false;
}

void FusePart::startWrite(const ShiftRegister &r)
{
    const auto instruction = static_cast<std::uint8_t>(m_fpga.instruction() & 0xFFu);
    const std::optional<Row> row = rowWritten(instruction);
    if (!row)
        return;
    const bool armed = m_armed;
    // The arming is used up by the attempt, even a refused one, so each write needs its own
    // E_PROGRAM_EFUSE.
    m_armed = false;
    if (!m_fpga.iscEnabled()) {
        m_fpga.note(std::string(instructionName(instruction)) + " write refused outside ISC mode");
        m_failed = true;
        return;
    }
    if (!armed) {
        m_fpga.note(std::string(instructionName(instruction)) + " write refused without E_PROGRAM_EFUSE");
        m_failed = true;
        return;
    }
    // The rows stay unchanged for now; the cells wait in m_burn with their deadline until settle()
    // deals with them.
    m_burn = Burn { *row, r.bits(), m_clock.now() + m_programTime };
}

bool FusePart::burnDone() const
{
    return m_burn && m_clock.now() >= m_burn->done;
}

void FusePart::settle()
{
    if (!m_burn)
        return;
    // A burn is all or nothing: one cut short changes no cell and sets the failed state, which
    // lasts until a later burn completes.
    if (burnDone()) {
        commit(m_burn->row, m_burn->cells);
        ++m_programmed;
        m_failed = false;
    } else {
        m_fpga.note("fuse write interrupted before its fuses blew");
        m_failed = true;
    }
    // Clearing the burn keeps it from being committed or counted twice.
    m_burn.reset();
}

void FusePart::commit(Row r, const std::vector<std::uint8_t> &cells)
{
    std::vector<std::uint8_t> &row = m_rows[slot(r)];
    const std::vector<std::uint8_t> &stuck = m_stuck[slot(r)];
    // Writes combine as an OR: {0, 1, 0, 1} with {0, 0, 1, 1} gives {0, 1, 1, 1}. If cell 2 is
    // stuck it stays 0, and the burn still counts as programmed, so only reading the row shows the
    // difference.
    for (std::size_t i = 0; i < row.size() && i < cells.size(); ++i) {
        if (cells[i] && !stuck[i])
            row[i] = 1;
    }
}

void FusePart::capture(ShiftRegister &r)
{
    settle();
    const auto instruction = static_cast<std::uint8_t>(m_fpga.instruction() & 0xFFu);
    if (!m_fpga.iscEnabled()) {
        m_fpga.note(std::string(instructionName(instruction)) + " outside ISC mode reads zeros");
        r.loadValue(0);
        return;
    }
    switch (instruction) {
    case fpga_op::E_READ_KEY:
        // E_READ_KEY serves both key rows; the select cells in the MfgData row decide which one is
        // captured.
        r.load(m_rows[slot(key2Selected() ? Row::Key2 : Row::Key1)]);
        return;
    case fpga_op::E_READ_MFG_DATA:
        r.load(m_rows[slot(Row::MfgData)]);
        return;
    // Of the instructions m_read serves, only E_READ_STATE gets here. Its word is built afresh
    // from the rows at each capture.
    default: {
        auto any = [this](Row row) {
            for (std::uint8_t c : m_rows[slot(row)])
                if (c)
                    return true;
            return false;
        };
        r.loadValue(0);
        r.setBit(kStateFailed, m_failed);
        r.setBit(kStateKey1, any(Row::Key1));
        r.setBit(kStateKey2, any(Row::Key2));
        r.setBit(kStateLocked, locked());
        r.setBit(kStateKey2Selected, key2Selected());
        return;
    }
    }
}

std::vector<std::uint8_t> FusePart::row(Row r) const
{
    std::vector<std::uint8_t> cells = m_rows[slot(r)];
    // A const query cannot settle, so a finished burn is merged into a copy by the same rule as
    // commit(). Keep the two in step, or the answer would change once the burn is committed.
    if (burnDone() && m_burn->row == r) {
        const std::vector<std::uint8_t> &stuck = m_stuck[slot(r)];
        for (std::size_t i = 0; i < cells.size() && i < m_burn->cells.size(); ++i) {
            if (m_burn->cells[i] && !stuck[i])
                cells[i] = 1;
        }
    }
    return cells;
}

int FusePart::programmed() const
{
    // Counts a finished burn that settle() has not yet added; afterwards m_burn is empty, so the
    // total stays the same.
    return m_programmed + (burnDone() ? 1 : 0);
}

bool FusePart::twoAdjacent(const std::vector<std::uint8_t> &cells, const std::array<int, 3> &at)
{
    auto set = [&cells](int i) { return cells[static_cast<std::size_t>(i)] != 0; };
    // The middle cell must be set together with either neighbour: {1, 1, 0} and {0, 1, 1} pass,
    // {1, 0, 1} does not. One dead outer fuse is tolerated, and a single blown cell has no effect.
    return (set(at[0]) && set(at[1])) || (set(at[1]) && set(at[2]));
}

bool FusePart::locked() const
{
    return twoAdjacent(row(Row::MfgData), kLockCells);
}

bool FusePart::key2Selected() const
{
    return twoAdjacent(row(Row::MfgData), kKey2SelectCells);
}

void FusePart::blow(Row r, const std::vector<std::uint8_t> &cells)
{
    // Has to come first, because the loop below is bounded only by the size of the input.
    checkCells(cells);
    // Sets cells directly, with no arming, ISC mode or burn time, and ignores stuck marks.
    std::vector<std::uint8_t> &row = m_rows[slot(r)];
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i])
            row[i] = 1;
    }
}

void FusePart::failFuse(Row r, int cell)
{
    if (cell < 0 || cell >= kRowBits)
        throw vx::ValueError(
            "fuse cell " + std::to_string(cell) + " outside 0-" + std::to_string(kRowBits - 1));
    // Affects cells not yet blown, including those of a burn still waiting to be committed; a cell
    // that already reads 1 keeps its value.
    m_stuck[slot(r)][static_cast<std::size_t>(cell)] = 1;
}

} // namespace emu
