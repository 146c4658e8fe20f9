#include "bench.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

using namespace emu_test;
using emu::TapState;

namespace {

struct Edge {
    TapState from;
    bool tms;
    TapState to;
};

// Every edge of the IEEE 1149.1 state diagram, written out independently of the emulator's table.
const Edge kEdges[] = {
    { TapState::TestLogicReset, false, TapState::RunTestIdle },
    { TapState::TestLogicReset, true, TapState::TestLogicReset },
    { TapState::RunTestIdle, false, TapState::RunTestIdle },
    { TapState::RunTestIdle, true, TapState::SelectDrScan },
    { TapState::SelectDrScan, false, TapState::CaptureDr },
    { TapState::SelectDrScan, true, TapState::SelectIrScan },
    { TapState::CaptureDr, false, TapState::ShiftDr },
    { TapState::CaptureDr, true, TapState::Exit1Dr },
    { TapState::ShiftDr, false, TapState::ShiftDr },
    { TapState::ShiftDr, true, TapState::Exit1Dr },
    { TapState::Exit1Dr, false, TapState::PauseDr },
    { TapState::Exit1Dr, true, TapState::UpdateDr },
    { TapState::PauseDr, false, TapState::PauseDr },
    { TapState::PauseDr, true, TapState::Exit2Dr },
    { TapState::Exit2Dr, false, TapState::ShiftDr },
    { TapState::Exit2Dr, true, TapState::UpdateDr },
    { TapState::UpdateDr, false, TapState::RunTestIdle },
    { TapState::UpdateDr, true, TapState::SelectDrScan },
    { TapState::SelectIrScan, false, TapState::CaptureIr },
    { TapState::SelectIrScan, true, TapState::TestLogicReset },
    { TapState::CaptureIr, false, TapState::ShiftIr },
    { TapState::CaptureIr, true, TapState::Exit1Ir },
    { TapState::ShiftIr, false, TapState::ShiftIr },
    { TapState::ShiftIr, true, TapState::Exit1Ir },
    { TapState::Exit1Ir, false, TapState::PauseIr },
    { TapState::Exit1Ir, true, TapState::UpdateIr },
    { TapState::PauseIr, false, TapState::PauseIr },
    { TapState::PauseIr, true, TapState::Exit2Ir },
    { TapState::Exit2Ir, false, TapState::ShiftIr },
    { TapState::Exit2Ir, true, TapState::UpdateIr },
    { TapState::UpdateIr, false, TapState::RunTestIdle },
    { TapState::UpdateIr, true, TapState::SelectDrScan },
};

/// TMS levels that lead from Test-Logic-Reset to @p target, found over the edge table.
std::vector<bool> pathTo(TapState target)
{
    std::map<TapState, std::vector<bool>> seen { { TapState::TestLogicReset, {} } };
    std::deque<TapState> todo { TapState::TestLogicReset };
    while (!todo.empty()) {
        TapState s = todo.front();
        todo.pop_front();
        if (s == target)
            return seen[s];
        for (const Edge &e : kEdges) {
            if (e.from != s || seen.count(e.to))
                continue;
            auto p = seen[s];
            p.push_back(e.tms);
            seen[e.to] = p;
            todo.push_back(e.to);
        }
    }
    return {};
}

TEST(TapChain, EveryEdgeOfTheStateMachine)
{
    for (const Edge &e : kEdges) {
        SCOPED_TRACE(std::string(emu::tapStateName(e.from)) + (e.tms ? " TMS 1" : " TMS 0"));
        emu::TapChain chain;
        chain.addDevice(std::make_shared<emu::BypassDevice>("b", 4));
        for (int i = 0; i < 5; ++i)
            chain.clock(true, false);
        for (bool tms : pathTo(e.from))
            chain.clock(tms, false);
        ASSERT_EQ(chain.state(), e.from);
        chain.clock(e.tms, false);
        EXPECT_EQ(chain.state(), e.to);
    }
}

TEST(TapChain, FiveTmsHighClocksResetFromEveryState)
{
    for (const Edge &e : kEdges) {
        emu::TapChain chain;
        for (bool tms : pathTo(e.from))
            chain.clock(tms, false);
        for (int i = 0; i < 5; ++i)
            chain.clock(true, false);
        EXPECT_EQ(chain.state(), TapState::TestLogicReset) << emu::tapStateName(e.from);
    }
}

TEST(TapChain, TdoIsPulledUpOutsideShiftStates)
{
    emu::TapChain chain;
    auto dev = std::make_shared<emu::BypassDevice>("b", 4, 0x12345678u);
    chain.addDevice(dev);
    // Test-Logic-Reset, Run-Test/Idle, Select-DR, Capture-DR: never a driven TDO.
    for (bool tms : { false, true, false }) {
        chain.clock(tms, false);
        EXPECT_TRUE(chain.tdo());
    }
    chain.clock(false, false); // into Shift-DR: bit 0 of the IDCODE (0)
    EXPECT_FALSE(chain.tdo());
}

TEST(TapChain, PauseAndExit2ResumeTheSameShift)
{
    Bench b;
    b.board->addBypass(4, 0xA5A5F00Fu);
    b.open();
    // Seven bits, the eighth on the clock into Exit1-DR, a pause, back through Exit2-DR, 24 more.
    Bytes cmd = cat({ idleToShiftDr(), { 0x2A, 0x06 }, // bits 0..6
        { 0x6B, 0x03, 0x01 }, // bit 7 -> Exit1, Pause, Pause, Pause
        { 0x4B, 0x01, 0x01 }, // Exit2-DR, Shift-DR
        { 0x28, 0x02, 0x00 }, // bits 8..31
        { 0x4B, 0x00, 0x01 }, exitToIdle() });
    const Bytes reply = b.exchange(cmd, 5);
    // 0x0F's low seven bits sit in bits 1..7; bit 7 (0) in bit 4 of the TMS reply, then
    // three pulled-up samples from Exit1-DR and Pause-DR.
    EXPECT_EQ(reply, (Bytes { 0x1E, 0xE0, 0xF0, 0xA5, 0xA5 }));
    const auto &scan = b.board->chain().scans().back();
    EXPECT_EQ(scan.shiftClocks, 33u);
    EXPECT_TRUE(scan.updated);
}

TEST(TapChain, BypassDevicesAddOneBitEach)
{
    Bench b;
    b.board->addBypass(5); // TDI end, no IDCODE: resets into BYPASS
    emu::FpgaConfig cfg;
    cfg.usercode = 0x0000ECB1;
    b.board->addFpga(cfg); // middle
    b.board->addBypass(3, 0x11111111u);
    b.open();
    // After reset: bypass (1 bit, captures 0), FPGA IDCODE, third device's IDCODE.
    auto bits = b.readDr(32 + 32 + 1 + 4);
    EXPECT_EQ(bitsValue(bits, 0, 32), 0x11111111u);
    EXPECT_EQ(bitsValue(bits, 32, 32), 0x0000281Bu);
    EXPECT_EQ(bits[64], 0);

    // BYPASS in the outer devices, USERCODE in the FPGA: 1 + 32 + 1 bits.
    b.loadInstructions({ { 0x1F, 5 }, { 0x13, 8 }, { 0x7, 3 } });
    EXPECT_EQ(b.board->chain().device(0).instruction(), 0x1Fu);
    EXPECT_EQ(b.board->chain().device(1).instruction(), 0x13u);
    EXPECT_EQ(b.board->chain().device(2).instruction(), 0x7u);
    bits = b.readDr(1 + 32 + 1);
    EXPECT_EQ(bits[0], 0);
    EXPECT_EQ(bitsValue(bits, 1, 32), 0x0000ECB1u);
    EXPECT_EQ(bits[33], 0);
}

TEST(TapChain, DataPassesThroughBypassBitsOneClockLate)
{
    Bench b;
    b.board->addBypass(4);
    b.board->addBypass(4);
    b.open();
    const std::vector<std::uint8_t> in { 1, 0, 1, 1, 0, 0, 1, 0, 1, 1 };
    auto out = b.scanDr(in);
    // Two one-bit bypass registers: two captured zeros, then the input delayed by two.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    for (std::size_t i = 2; i < in.size(); ++i)
        EXPECT_EQ(out[i], in[i - 2]) << i;
}

TEST(TapChain, InstructionRegisterCapturesAndUpdates)
{
    Bench b;
    b.board->addFpga();
    b.open();
    // Shift 0x41 in and read what was captured: 0x01 (bits ...01).
    const std::vector<std::uint8_t> inst = valueBits(0x41, 8);
    Bytes reply = b.exchange(cat({ idleToShiftIr(), shiftBits(inst, true, true), exitToIdle() }), 1 + 7);
    auto captured = decodeBits(reply, 8, true);
    EXPECT_EQ(bitsValue(captured, 0, 8), 0x01u);
    EXPECT_EQ(b.board->chain().device(0).instruction(), 0x41u);
    const auto &log = b.board->chain().instructionLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().instruction, 0x41u);
    EXPECT_FALSE(log.back().fromReset);
}

TEST(TapChain, RunTestIdleClocksAreCountedPerStay)
{
    Bench b;
    b.board->addFpga();
    b.open();
    b.board->chain().clearRecords();
    // A DR scan's exit gives six idle clocks; a 0x19 wait of 3 zero bytes adds 24.
    b.send(cat({ idleToShiftDr(), { 0x4B, 0x00, 0x01 }, exitToIdle(), { 0x19, 0x02, 0x00, 0, 0, 0 },
        idleToShiftDr(), { 0x4B, 0x00, 0x01 }, exitToIdle() }));
    const auto &runs = b.board->chain().idleRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0], 30u);
    EXPECT_EQ(runs[1], 6u);
}

} // namespace
