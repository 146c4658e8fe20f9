#pragma once

#include "base/clock.h"
#include "emulator/jtag/fpga_device.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace emu {

/// Instruction codes of the security fuses.
namespace fpga_op {
constexpr std::uint8_t E_PROGRAM_KEY = 0x21;
constexpr std::uint8_t E_PROGRAM_MFG_DATA = 0x22;
constexpr std::uint8_t E_PROGRAME_KEY_SECUIRITY = 0x23;
constexpr std::uint8_t E_PROGRAM_EFUSE = 0x24;
constexpr std::uint8_t E_READ_KEY = 0x25;
constexpr std::uint8_t E_READ_MFG_DATA = 0x26;
constexpr std::uint8_t E_READ_STATE = 0x27;
constexpr std::uint8_t E_PROGRAM_KEY2 = 0x29;
} // namespace fpga_op

/// The security fuses: two 128-bit key rows and the 128-bit manufacturing row that holds the
/// lock and key-2-select fuses. Fuses are one-time programmable: a write blows the fuses of
/// its one bits and never clears one, so a second write ORs.
///
/// A write is ISC_ENABLE, E_PROGRAM_EFUSE, then a program instruction (E_PROGRAM_KEY,
/// E_PROGRAM_KEY2, E_PROGRAME_KEY_SECUIRITY or E_PROGRAM_MFG_DATA, the latter two both
/// writing the manufacturing row) and one 128-bit DR scan; the fuses blow during
/// programTime() after its Update-DR. Any JTAG event the fuses see before that time has
/// passed (an instruction, a fuse scan, Test-Logic-Reset) interrupts the write and nothing
/// blows. A write outside ISC mode or without E_PROGRAM_EFUSE loaded just before its program
/// instruction is refused; reads outside ISC mode read zeros (both noted on the device).
///
/// Row cells are numbered as they fill: cell 0 holds the first bit shifted in (key bit 0)
/// and is the first bit out on read-back. E_READ_KEY reads key 2 once the key-2-select fuses
/// are blown, else key 1. The lock fuses are stored and read back only; this model restricts
/// nothing once they are blown.
///
/// Every fuse register is secret: its scans' data is masked in traces and scan records.
class FusePart : public FpgaPart {
public:
    using Duration = vx::Clock::Duration;
    enum class Row { Key1, Key2, MfgData };

    static constexpr int kRowBits = 128;
    /// Cells of the manufacturing row: the lock fuses and the key-2-select fuses.
    static constexpr std::array<int, 3> kLockCells { 125, 126, 127 };
    static constexpr std::array<int, 3> kKey2SelectCells { 122, 123, 124 };
    /// Cells of the E_READ_STATE register: the last write was refused or interrupted; key 1
    /// and key 2 hold a blown fuse; locked; key 2 selected. The other cells read 0.
    static constexpr int kStateFailed = 0;
    static constexpr int kStateKey1 = 1;
    static constexpr int kStateKey2 = 2;
    static constexpr int kStateLocked = 3;
    static constexpr int kStateKey2Selected = 4;
    static constexpr Duration kDefaultProgramTime = std::chrono::milliseconds(300);

    /// @param clock time of the fuse writes: the board's Board::deviceClock()
    FusePart(FpgaDevice &fpga, vx::Clock &clock, Duration programTime = kDefaultProgramTime);

    DataRegister *registerFor(std::uint8_t instruction) override;
    void instructionLoaded(std::uint8_t instruction) override;
    void testLogicReset() override;

    /// The row's cells, element 0 being cell 0 (a write still blowing counts once its time
    /// has passed).
    std::vector<std::uint8_t> row(Row r) const;
    /// Two adjacent blown fuses among the three count as set.
    bool locked() const;
    bool key2Selected() const;
    /// Writes that blew their fuses.
    int programmed() const;
    Duration programTime() const { return m_programTime; }

    /// A part that left the factory with these fuses blown (ORed in, element 0 = cell 0).
    void blow(Row r, const std::vector<std::uint8_t> &cells);
    /// Fault: cell @p cell of row @p r never blows.
    void failFuse(Row r, int cell);

private:
    struct Burn {
        Row row;
        std::vector<std::uint8_t> cells;
        Duration done;
    };
    bool burnDone() const;
    /// Completes a write whose time has passed; interrupts one that is still blowing.
    void settle();
    void commit(Row r, const std::vector<std::uint8_t> &cells);
    void startWrite(const ShiftRegister &r);
    void capture(ShiftRegister &r);
    std::optional<Row> rowWritten(std::uint8_t instruction) const;
    static bool twoAdjacent(const std::vector<std::uint8_t> &cells, const std::array<int, 3> &at);

    vx::Clock &m_clock;
    Duration m_programTime;
    std::array<std::vector<std::uint8_t>, 3> m_rows;
    std::array<std::vector<std::uint8_t>, 3> m_stuck;
    std::optional<Burn> m_burn;
    bool m_failed = false;
    int m_programmed = 0;
    bool m_armed = false;
    ShiftRegister m_write;
    ShiftRegister m_read;
};

} // namespace emu
