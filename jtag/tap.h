#pragma once

#include "jtag/mpsse.h"

#include <array>
#include <cstddef>
#include <initializer_list>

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

/// One supported TAP move: the MPSSE TMS commands that take the TAP from one state to
/// another, one piece per byte. The pieces keep the letter case they have always had (callers
/// compare the texts; the wire does not see it).
struct TapMove {
    int from;
    int to;
    std::size_t pieceCount;
    char pieces[6][3];
};

namespace detail {

/// The row of @p moves (size 0: none), its pieces in lower case where @p lowerCase has their bit.
constexpr TapMove tapMove(
    int from, int to, unsigned lowerCase, mpsse::Command first, mpsse::Command second = {})
{
    TapMove m { from, to, 0, {} };
    for (const mpsse::Command &c : { first, second }) {
        const mpsse::Text t = mpsse::text(c);
        for (std::size_t i = 0; i < c.size; ++i, ++m.pieceCount) {
            for (std::size_t k = 0; k < 2; ++k) {
                const char d = t.digits[2 * i + k];
                const bool lower = (lowerCase >> m.pieceCount & 1u) && d >= 'A' && d <= 'F';
                m.pieces[m.pieceCount][k] = lower ? static_cast<char>(d - 'A' + 'a') : d;
            }
        }
    }
    return m;
}

} // namespace detail

/// The move table, tried in this order. TMS levels first clock first; TDI low unless given.
inline constexpr std::array<TapMove, 10> kTapMoves = { {
    // Test-Logic-Reset from anywhere (seven clocks TMS high, TDI high), then Run-Test/Idle.
    detail::tapMove(TAP::UNKNOWN_STATE, TAP::IDLE, 0, mpsse::tmsMove("1111111", true), mpsse::tmsMove("0")),
    detail::tapMove(TAP::IDLE, TAP::IRSHIFT, 0b1, mpsse::tmsMove("1100")),
    detail::tapMove(TAP::IDLE, TAP::DRSHIFT, 0b1, mpsse::tmsMove("100")),
    // Update-IR, Run-Test/Idle, then six more clocks there.
    detail::tapMove(TAP::IREXIT1, TAP::IDLE, 0b1001, mpsse::tmsMove("10"), mpsse::tmsMove("000000")),
    detail::tapMove(TAP::IDLE, TAP::RUN_TEST_IDLE_STATE_SELF, 0b1, mpsse::tmsMove("0")),
    detail::tapMove(TAP::IREXIT1, TAP::DRCAPTURE, 0b1, mpsse::tmsMove("110")),
    detail::tapMove(TAP::IREXIT1, TAP::DRSHIFT, 0b1, mpsse::tmsMove("1100")),
    detail::tapMove(TAP::DRSHIFT, TAP::DREXIT1, 0b1, mpsse::tmsMove("1")),
    detail::tapMove(TAP::DREXIT1, TAP::IDLE, 0b1001, mpsse::tmsMove("10"), mpsse::tmsMove("000000")),
    // An IR capture and update with no shift clock, back in Run-Test/Idle.
    detail::tapMove(TAP::IDLE, TAP::IDLE, 0b100, mpsse::tmsMove("110110")),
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
