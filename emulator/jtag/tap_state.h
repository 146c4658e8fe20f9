#pragma once

#include <array>
#include <cstdint>

namespace emu {

/// IEEE 1149.1 TAP controller states, numbered in the standard's usual order
/// (the same numbers the JTAG layer uses for its moves).
enum class TapState : std::uint8_t {
    TestLogicReset = 0,
    RunTestIdle,
    SelectDrScan,
    CaptureDr,
    ShiftDr,
    Exit1Dr,
    PauseDr,
    Exit2Dr,
    UpdateDr,
    SelectIrScan,
    CaptureIr,
    ShiftIr,
    Exit1Ir,
    PauseIr,
    Exit2Ir,
    UpdateIr,
};

constexpr int kTapStateCount = 16;

namespace detail {
using S = TapState;
/// Next state per current state: [state][tms].
constexpr std::array<std::array<TapState, 2>, kTapStateCount> kTapNext { {
    { { S::RunTestIdle, S::TestLogicReset } }, // Test-Logic-Reset
    { { S::RunTestIdle, S::SelectDrScan } }, // Run-Test/Idle
    { { S::CaptureDr, S::SelectIrScan } }, // Select-DR-Scan
    { { S::ShiftDr, S::Exit1Dr } }, // Capture-DR
    { { S::ShiftDr, S::Exit1Dr } }, // Shift-DR
    { { S::PauseDr, S::UpdateDr } }, // Exit1-DR
    { { S::PauseDr, S::Exit2Dr } }, // Pause-DR
    { { S::ShiftDr, S::UpdateDr } }, // Exit2-DR
    { { S::RunTestIdle, S::SelectDrScan } }, // Update-DR
    { { S::CaptureIr, S::TestLogicReset } }, // Select-IR-Scan
    { { S::ShiftIr, S::Exit1Ir } }, // Capture-IR
    { { S::ShiftIr, S::Exit1Ir } }, // Shift-IR
    { { S::PauseIr, S::UpdateIr } }, // Exit1-IR
    { { S::PauseIr, S::Exit2Ir } }, // Pause-IR
    { { S::ShiftIr, S::UpdateIr } }, // Exit2-IR
    { { S::RunTestIdle, S::SelectDrScan } }, // Update-IR
} };
constexpr std::array<const char *, kTapStateCount> kTapNames { {
    "Test-Logic-Reset",
    "Run-Test/Idle",
    "Select-DR-Scan",
    "Capture-DR",
    "Shift-DR",
    "Exit1-DR",
    "Pause-DR",
    "Exit2-DR",
    "Update-DR",
    "Select-IR-Scan",
    "Capture-IR",
    "Shift-IR",
    "Exit1-IR",
    "Pause-IR",
    "Exit2-IR",
    "Update-IR",
} };
} // namespace detail

/// The state the TAP enters on a rising TCK edge with the given TMS level.
constexpr TapState nextTapState(TapState state, bool tms)
{
    return detail::kTapNext[static_cast<std::size_t>(state)][tms ? 1 : 0];
}

/// IEEE 1149.1 name of @p state, e.g. "Shift-DR".
constexpr const char *tapStateName(TapState state)
{
    return detail::kTapNames[static_cast<std::size_t>(state)];
}

} // namespace emu
