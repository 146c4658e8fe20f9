#pragma once

#include "base/clock.h"
#include "fpgaprog/board_file.h"
#include "jtag/cable_port.h"

#include <memory>

namespace emu {
class Board;
class FpgaDevice;
class SpiNorFlash;
} // namespace emu

namespace fpgaprog {

class CountingSpiBus;

/// The board fpgaprog-emu programs: a JTAG chain with the FPGA model and its SPI flash,
/// built from a BoardSetup, on a virtual clock of its own so a whole run waits no real time.
class EmulatedBoard {
public:
    /// @throws vx::Error (vx::FileFormatError for a flash.load file that does not fit, or a
    ///         device name the catalogue lacks)
    explicit EmulatedBoard(const BoardSetup &setup);
    ~EmulatedBoard();
    EmulatedBoard(const EmulatedBoard &) = delete;
    EmulatedBoard &operator=(const EmulatedBoard &) = delete;

    const BoardSetup &setup() const { return m_setup; }
    vx::VirtualClock &clock() { return m_clock; }
    emu::Board &board() { return *m_board; }
    emu::FpgaDevice &fpga() { return *m_fpga; }
    /// The flash model, or null for a board without flash.
    emu::SpiNorFlash *flash() { return m_flash.get(); }

    /// The cable access layer for this board (bind it with ft::bindAccess).
    std::unique_ptr<ft::CableAccess> access();

    /// Writes what the board file asked to keep: the trace and the flash dump.
    /// @throws vx::Error when a file cannot be written
    void finish();

private:
    BoardSetup m_setup;
    vx::VirtualClock m_clock;
    std::shared_ptr<emu::Board> m_board;
    emu::FpgaDevice *m_fpga = nullptr;
    std::unique_ptr<emu::SpiNorFlash> m_flash;
    std::unique_ptr<CountingSpiBus> m_bus;
};

} // namespace fpgaprog
