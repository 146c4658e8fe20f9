#pragma once

#include <array>
#include <cstddef>

/// JTAG TAP controller states (IEEE 1149.1 order) and the TAP moves the JTAG layer makes.
struct TAP {
    TAP() = delete;

    static constexpr int UNKNOWN_STATE = -1; ///< undetermined; the start of the reset move
    static constexpr int RESET = 0;
    static constexpr int IDLE = 1;
    static constexpr int DRSELECT = 2;
    static constexpr int DRCAPTURE = 3;
    static constexpr int DRSHIFT = 4;
    static constexpr int DREXIT1 = 5;
    static constexpr int DRPAUSE = 6;
    static constexpr int DREXIT2 = 7;
    static constexpr int DRUPDATE = 8;
    static constexpr int IRSELECT = 9;
    static constexpr int IRCAPTURE = 10;
    static constexpr int IRSHIFT = 11;
    static constexpr int IREXIT1 = 12;
    static constexpr int IRPAUSE = 13;
    static constexpr int IREXIT2 = 14;
    static constexpr int IRUPDATE = 15;
    static constexpr int RUN_TEST_IDLE_STATE_0_LOOP = 16; ///< defined; no move uses it
    static constexpr int RUN_TEST_IDLE_STATE_SELF = 17; ///< one more clock in Run-Test/Idle

    /// Name of state n at entry n, states 0 to 15 only.
    static constexpr std::array<const char *, 16> states = {
        "RESET",
        "IDLE",
        "DRSELECT",
        "DRCAPTURE",
        "DRSHIFT",
        "DREXIT1",
        "DRPAUSE",
        "DREXIT2",
        "DRUPDATE",
        "IRSELECT",
        "IRCAPTURE",
        "IRSHIFT",
        "IREXIT1",
        "IRPAUSE",
        "IREXIT2",
        "IRUPDATE",
    };
};

namespace jtag {

/// One supported TAP move: the MPSSE TMS pieces (0x4B, clocks - 1, TMS bits with TDI in bit 7)
/// that take the TAP from one state to another. The pieces keep their exact text.
struct TapMove {
    int from;
    int to;
    std::size_t pieceCount;
    std::array<const char *, 6> pieces;
};

/// The move table, tried in this order.
inline constexpr std::array<TapMove, 10> kTapMoves = { {
    // Test-Logic-Reset from anywhere (seven clocks TMS high, TDI high), then Run-Test/Idle.
    { TAP::UNKNOWN_STATE, TAP::IDLE, 6, { "4B", "06", "FF", "4B", "00", "00" } },
    { TAP::IDLE, TAP::IRSHIFT, 3, { "4b", "03", "03" } },
    { TAP::IDLE, TAP::DRSHIFT, 3, { "4b", "02", "01" } },
    // Update-IR, Run-Test/Idle, then six more clocks there.
    { TAP::IREXIT1, TAP::IDLE, 6, { "4b", "01", "01", "4b", "05", "00" } },
    { TAP::IDLE, TAP::RUN_TEST_IDLE_STATE_SELF, 3, { "4b", "00", "00" } },
    { TAP::IREXIT1, TAP::DRCAPTURE, 3, { "4b", "02", "03" } },
    { TAP::IREXIT1, TAP::DRSHIFT, 3, { "4b", "03", "03" } },
    { TAP::DRSHIFT, TAP::DREXIT1, 3, { "4b", "00", "01" } },
    { TAP::DREXIT1, TAP::IDLE, 6, { "4b", "01", "01", "4b", "05", "00" } },
    // An IR capture and update with no shift clock, back in Run-Test/Idle.
    { TAP::IDLE, TAP::IDLE, 3, { "4B", "05", "1b" } },
} };

/// @return the first move from @p src to @p dst, or nullptr when the table has none.
constexpr const TapMove *findTapMove(int src, int dst)
{
    for (const TapMove &m : kTapMoves) {
        if (m.from == src && m.to == dst)
            return &m;
    }
    return nullptr;
}

} // namespace jtag
