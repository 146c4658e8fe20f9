/*
 * Drives the bare programming object against an emulated board and compares the calls and bytes
 * that reach the cable, the state of the emulated TAP, and the messages and exceptions that come
 * back. Commands travel through one queue of hex text pieces: TAP moves and shifts append to it,
 * and a flush joins it into a single USB write that the board's chain then clocks. A test prepares
 * the board before it binds or opens, and mark() sets the point from which calls(), writes() and
 * since() report. The shift engine tests need no cable and inspect the queue alone. A write that
 * cannot go out leaves a sticky lost state and a message, while refused arguments and failed reads
 * throw.
 */
#include "jtag_bench.h"

#include "base/errors.h"
#include "catalogue/cable.h"
#include "jtag/instrctions.h"

#include <chrono>

using namespace jtagtest;
using emu::CableCall;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

class CableTest : public JtagBench { };

// ---- open_device ----

struct OpenCase {
    const char *what;
    // With no value, the open falls back to its default cable, whose row below expects the same
    // divisor and period as the 2 MHz clock.
    std::optional<vx::Cable> cable;
    // Clock period in whole nanoseconds, rounded down: 15 MHz gives 66.
    int period;
    // The whole second write of the open, in hex. It differs by cable kind in the three bytes that
    // begin with 80, which the last row does not have at all, and by clock in the two bytes after
    // 86.
    const char *setupWrite;
};

TEST_F(CableTest, OpenSendsTheSetUpForEachKindAndClock)
{
    const OpenCase cases[] = {
        { "default cable", std::nullopt, 500, "8A 97 8D 80 08 0B 86 0E 00 85" },
        { "FTDI 15 MHz", vx::Cable(0, vx::Frequency::_15M), 66, "8A 97 8D 80 08 0B 86 01 00 85" },
        { "Digilent 30 MHz", vx::Cable(0, vx::Frequency::_30M, 0, vx::Cable::type_Digilent), 33,
            "8A 97 8D 80 E8 EB 86 00 00 85" },
        { "other kind 1.5 MHz", vx::Cable(0, vx::Frequency::_1_5M, 0, vx::Cable::type_LPT), 666,
            "8A 97 8D 86 13 00 85" },
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new board, so the TAP state and the host queue checked below cannot be
        // left over from the case before.
        board = std::make_shared<emu::Board>(clock);
        board->addFpga();
        bind();
        mark();
        const auto start = clock.now();
        ASSERT_TRUE(jtag.open_device({}, {}, c.cable));
        EXPECT_EQ(jtag.period_tck, c.period);
        // The open has to let at least half a second pass on the bench's clock, whatever the kind
        // of cable.
        EXPECT_GE(clock.now() - start, milliseconds(500));

        const std::vector<CableCall> expectedHead = {
            CableCall::Open,
            CableCall::ResetDevice,
            CableCall::GetQueueStatus,
            CableCall::SetUSBParameters,
            CableCall::SetChars,
            CableCall::SetTimeouts,
            CableCall::SetLatencyTimer,
            CableCall::SetBitMode,
            CableCall::SetBitMode,
            CableCall::Write,
        };
        const std::vector<CableCall> got = calls();
        // Guards the iterator range in the next check, whose literal 10 has to follow the length
        // of expectedHead.
        ASSERT_GE(got.size(), expectedHead.size());
        EXPECT_EQ(std::vector<CableCall>(got.begin(), got.begin() + 10), expectedHead);
        const auto trace = since();
        EXPECT_EQ(trace[0].value, 0u); // index 0
        EXPECT_EQ(trace[3].value, 65536u); // USB in transfer size
        EXPECT_EQ(trace[6].value, 16u); // latency timer
        EXPECT_EQ(trace[7].value, 0x0000u); // bit mode reset
        EXPECT_EQ(trace[8].value, 0x0200u); // MPSSE
        const std::vector<std::string> w = writes();
        // Exactly three writes: the AA probe, the set-up and the TAP reset. A set-up split over
        // several writes would fail here even if its bytes were right.
        ASSERT_EQ(w.size(), 3u);
        EXPECT_EQ(w[0], "AA");
        EXPECT_EQ(w[1], c.setupWrite);
        // The byte after 4B is the number of clocks less one, and the next byte holds the TMS
        // levels, lowest bit first. So this is seven clocks with TMS high, enough to reach
        // Test-Logic-Reset from any state, then one clock low into Run-Test/Idle.
        EXPECT_EQ(w[2], "4B 06 FF 4B 00 00");
        // Without the GPIO set-up the pins are no outputs and the TAP does not move.
        if (!c.cable || c.cable->type_cable != vx::Cable::type_LPT) {
            EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
        }
        EXPECT_EQ(board->hostQueueSize(), 0u) << "the echo of AA is drained";
        EXPECT_TRUE(messages.empty());
        // The next case binds another board, so this cable is closed and the access reset first.
        jtag.closeDevice();
        ft::resetAccessForTests();
    }
}

// The period follows from the divisor and not from the clock's name: it is (divisor + 1) times
// 33.33 ns, rounded down. For 900K the divisor is 0x20 = 32, so 33 * 33.33 gives 1100, where an
// exact 900 kHz would give 1111.
TEST_F(CableTest, EveryClockSendsItsDivisorAndSetsItsPeriod)
{
    const struct {
        std::string clock;
        const char *divisor; // low byte, high byte
        int period;
    } cases[] = {
        { vx::Frequency::_30M, "00 00", 33 },
        { vx::Frequency::_15M, "01 00", 66 },
        { vx::Frequency::_10M, "02 00", 100 },
        { vx::Frequency::_2_5M, "0B 00", 400 },
        { vx::Frequency::_2M, "0E 00", 500 },
        { vx::Frequency::_1_5M, "13 00", 666 },
        { vx::Frequency::_900K, "20 00", 1100 },
        { vx::Frequency::_750K, "27 00", 1333 },
        { vx::Frequency::_100K, "2B 01", 10000 },
        { vx::Frequency::_20K, "DB 05", 50000 },
    };
    // A clock added to the map without a row here fails at this point, so the table stays
    // complete.
    ASSERT_EQ(std::size(cases), vx::Frequency::FREQ_MAP().size());
    board->addFpga();
    bind();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.clock);
        mark();
        // From the second row on, this reopens a cable that is still open. Such a reopen closes
        // the old handle without a write of its own, which is why the set-up is still found at
        // index 1.
        ASSERT_TRUE(jtag.open_device({}, {}, vx::Cable(0, c.clock)));
        EXPECT_EQ(jtag.period_tck, c.period);
        const std::vector<std::string> w = writes();
        ASSERT_GE(w.size(), 2u);
        EXPECT_EQ(w[1], std::string("8A 97 8D 80 08 0B 86 ") + c.divisor + " 85");
        EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
    }
    jtag.closeDevice();
}

TEST_F(CableTest, OpenTwiceClosesFirstAndReplacesTheBypassLists)
{
    board->addFpga();
    bind();
    std::vector<std::string> prefix = { "11111" };
    ASSERT_TRUE(jtag.open_device(prefix, { "1111" }));
    // Changing the caller's list after the open must not reach the device, which therefore has to
    // hold its own copy.
    prefix.push_back("1");
    EXPECT_EQ(jtag.bypass_prefix_insts, std::vector<std::string> { "11111" });
    mark();
    // An open without lists means no bypassed devices. Keeping the old lists would pad later scans
    // for devices that are not in the chain.
    ASSERT_TRUE(jtag.open_device());
    const auto c = calls();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0], CableCall::Close);
    EXPECT_EQ(c[1], CableCall::Open);
    EXPECT_TRUE(jtag.bypass_prefix_insts.empty());
    EXPECT_TRUE(jtag.bypass_suffix_insts.empty());
}

// A cable that cannot be opened is reported by message and return value, not by an exception, and
// the reason stays readable through lastCableError().
TEST_F(CableTest, OpenFailureGivesOneMessageAndFalse)
{
    board->failOpen();
    bind();
    EXPECT_FALSE(jtag.open_device());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first.msg, "Cable open failed");
    EXPECT_EQ(messages[0].first.level, vx::LEVEL_ERROR);
    EXPECT_EQ(messages[0].second, 0);
    EXPECT_FALSE(jtag.isOpen());
    EXPECT_FALSE(jtag.lastCableError().empty());
}

// bind() is left out on purpose here, so there is no access to open through.
TEST_F(CableTest, OpenWithoutBoundAccessFailsTheSameWay)
{
    EXPECT_FALSE(jtag.open_device());
    EXPECT_EQ(messageCount("Cable open failed"), 1);
}

TEST_F(CableTest, UnknownClockIsRefusedBeforeAnyCableCall)
{
    // The access is bound so that the empty trace proves something: the clock's name is looked up
    // before the cable is touched, and a bad name leaves no half-open device.
    bind();
    EXPECT_THROW(jtag.open_device({}, {}, vx::Cable(0, "7MHz")), vx::ValueError);
    EXPECT_TRUE(board->trace().empty());
}

// Once the handle is open, a failing set-up call throws instead of returning false, and the handle
// stays open. A caller that catches the error still has a device to close.
TEST_F(CableTest, SetUpCallFailureReachesTheCaller)
{
    board->failCall(CableCall::SetLatencyTimer);
    bind();
    EXPECT_THROW(jtag.open_device(), vx::CableError);
    EXPECT_TRUE(jtag.isOpen());
}

// ---- send buffer ----

TEST_F(CableTest, FlushJoinsPiecesRemovingBlanks)
{
    open();
    // Pieces may hold several bytes, blanks and either case of digit; only the joined digits
    // count.
    jtag.sendDataByteBuffer = { "4B 06 FF", "4b0000" };
    jtag.flushSendBuffer();
    EXPECT_EQ(writes(), std::vector<std::string> { "4B 06 FF 4B 00 00" });
    EXPECT_TRUE(jtag.sendDataByteBuffer.empty());
    EXPECT_FALSE(jtag.cableLost());
}

TEST_F(CableTest, FlushKeepsEveryByteOfZeroRunsBlanksAndDigitsSplitAcrossPieces)
{
    open();
    // Runs of zero digits of several lengths and alignments, blanks inside a run, a byte whose
    // digits lie in two pieces, and bytes between the runs.
    jtag.sendDataByteBuffer = { "19", "0500", std::string(22, '0') + "A5", "0000 0000 00", "0",
        "1" + std::string(16, '0'), "0F", std::string(16, '0'), "f0" };
    jtag.flushSendBuffer();
    auto zeros = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += " 00";
        return s;
    };
    EXPECT_EQ(writes(),
        std::vector<std::string> {
            "19 05 00" + zeros(11) + " A5" + zeros(5) + " 01" + zeros(8) + " 0F" + zeros(8) + " F0" });
    EXPECT_FALSE(jtag.cableLost());
}

TEST_F(CableTest, FlushDecodesEveryDigitInEveryPlaceOfLongPieces)
{
    open();
    // Every digit in both cases at every offset of pieces long enough for eight-digit steps,
    // digits that lie next to the ranges ('/', ':', '@', 'G'), blanks inside a step, and a
    // piece of odd length whose last digit pairs with the next piece.
    jtag.sendDataByteBuffer = { "0123456789ABCDEF", "FEDCBA9876543210", "abcdef0123456789",
        "9A9A9A9A 9a9a9a9a", "FFFFFFFFFFFFFFFFF", "E1234567", "8" };
    jtag.flushSendBuffer();
    EXPECT_EQ(writes(),
        std::vector<std::string> { "01 23 45 67 89 AB CD EF FE DC BA 98 76 54 32 10 AB CD EF 01 23 45 67 89 "
                                   "9A 9A 9A 9A 9A 9A 9A 9A FF FF FF FF FF FF FF FF FE 12 34 56 78" });
    EXPECT_FALSE(jtag.cableLost());
}

// The whole buffer is checked before anything is sent, since half a command would leave the cable
// waiting for the rest. The cases cover an odd digit count, the characters just outside the ranges
// 0-9 and A-F, and bytes above 127 after eight good digits.
TEST_F(CableTest, MalformedBufferIsALostCableAndWritesNothing)
{
    const std::vector<std::vector<std::string>> cases = { { "4B", "0" }, { "4G" }, { "4B,00" },
        { "0123456G89ABCDEF" }, { "0123/567" }, { "0123:567" }, { "0123@567" }, { "01234567\xC3\xA9" } };
    for (const auto &pieces : cases) {
        SCOPED_TRACE(pieces[0]);
        board = std::make_shared<emu::Board>(clock);
        board->addFpga();
        open();
        jtag.sendDataByteBuffer = pieces;
        jtag.flushSendBuffer();
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(messageCount("Cable lost!"), 1);
        EXPECT_TRUE(jtag.sendDataByteBuffer.empty());
        EXPECT_TRUE(jtag.cableLost());
        ft::resetAccessForTests();
    }
}

// A flush with no open cable does not throw. It reports the loss and empties the queue, so old
// pieces cannot go out after a later open.
TEST_F(CableTest, FlushWithoutCableIsALostCable)
{
    jtag.sendDataByteBuffer = { "87" };
    jtag.flushSendBuffer();
    EXPECT_EQ(messageCount("Cable lost!"), 1);
    EXPECT_EQ(messages[0].first.level, vx::LEVEL_ERROR);
    EXPECT_TRUE(jtag.sendDataByteBuffer.empty());
}

TEST_F(CableTest, EmptyFlushWritesNothing)
{
    open();
    jtag.flushSendBuffer();
    EXPECT_TRUE(writes().empty()) << "no USB write carries zero bytes";
    EXPECT_FALSE(jtag.cableLost());
}

// Unlike closeDevice(), this discards what is queued. Commands that still have to reach the device
// need flushSendBuffer() first.
TEST_F(CableTest, FlushFtdiBufferDropsQueuedPieces)
{
    open();
    jtag.sendDataByteBuffer = { "19", "00", "00", "FF" };
    jtag.flushFTDIBuffer();
    EXPECT_EQ(writes(), std::vector<std::string> { "87" });
}

TEST_F(CableTest, ShortWriteIsALostCableUntilTheNextOpen)
{
    board->addFpga();
    open();
    board->shortWrite(1);
    jtag.sendDataByteBuffer = { "4B 00 00" };
    jtag.flushSendBuffer();
    EXPECT_EQ(messageCount("Cable lost!"), 1);
    EXPECT_TRUE(jtag.cableLost());
    // The queue is empty by now, so this flush has nothing that could fail, and it must not clear
    // the lost state either. Only the new open below does that.
    jtag.flushSendBuffer();
    EXPECT_TRUE(jtag.cableLost()) << "sticky";
    jtag.closeDevice();
    ASSERT_TRUE(jtag.open_device());
    EXPECT_FALSE(jtag.cableLost());
}

TEST_F(CableTest, VanishedCableDuringFlushIsReportedOnce)
{
    board->addFpga();
    open();
    board->loseDevice();
    // The move flushes at once because its last argument is left at the default, so the loss shows
    // up within this call.
    jtag.moveTAPState(TAP::IDLE, TAP::DRSHIFT);
    EXPECT_EQ(messageCount("Cable lost!"), 1);
    EXPECT_TRUE(jtag.cableLost());
}

// A lost write during the open gives false and the lost state, whereas a failing set-up call
// throws. Callers have to handle both.
TEST_F(CableTest, LostSetUpWriteMakesOpenFail)
{
    board->addFpga();
    board->failCall(CableCall::Write, 1); // the AA goes out, the set-up does not
    bind();
    EXPECT_FALSE(jtag.open_device());
    EXPECT_TRUE(jtag.cableLost());
    EXPECT_GE(messageCount("Cable lost!"), 1);
}

TEST_F(CableTest, CloseSendsQueuedPiecesThenTheHighByteInOneWrite)
{
    open();
    jtag.sendDataByteBuffer = { "4b", "00", "00" };
    jtag.closeDevice();
    EXPECT_EQ(writes(), std::vector<std::string> { "4B 00 00 82 00 01" });
    EXPECT_EQ(calls().back(), CableCall::Close);
    EXPECT_FALSE(jtag.isOpen());
    mark();
    // A second close makes no cable call at all, so closing twice is harmless.
    jtag.closeDevice();
    EXPECT_TRUE(since().empty());
}

// ---- TAP moves ----

struct MoveCase {
    // The state the caller claims to be in. The move picks its pieces from this argument and does
    // not ask the chain, so reach has to bring the TAP there first.
    int src;
    int dst;
    std::vector<std::string> reach; ///< pieces that take the TAP from Run-Test/Idle to src
    std::vector<std::string> pieces;
    emu::TapState end;
};

TEST_F(CableTest, EveryMoveQueuesItsPiecesAndEndsInItsState)
{
    // Four clocks with TMS 1, 1, 0, 0 pass Select-DR, Select-IR and Capture-IR into Shift-IR; one
    // more with TMS high leaves for Exit1-IR.
    const std::vector<std::string> toIrExit1 = { "4b", "03", "03", "4B", "00", "01" };
    const std::vector<std::string> toDrShift = { "4b", "02", "01" };
    const std::vector<std::string> toDrExit1 = { "4b", "02", "01", "4B", "00", "01" };
    const MoveCase cases[] = {
        { TAP::UNKNOWN_STATE, TAP::IDLE, toDrShift, { "4B", "06", "FF", "4B", "00", "00" },
            emu::TapState::RunTestIdle },
        { TAP::IDLE, TAP::IRSHIFT, {}, { "4b", "03", "03" }, emu::TapState::ShiftIr },
        { TAP::IDLE, TAP::DRSHIFT, {}, { "4b", "02", "01" }, emu::TapState::ShiftDr },
        { TAP::IREXIT1, TAP::IDLE, toIrExit1, { "4b", "01", "01", "4b", "05", "00" },
            emu::TapState::RunTestIdle },
        { TAP::IDLE, TAP::RUN_TEST_IDLE_STATE_SELF, {}, { "4b", "00", "00" }, emu::TapState::RunTestIdle },
        { TAP::IREXIT1, TAP::DRCAPTURE, toIrExit1, { "4b", "02", "03" }, emu::TapState::CaptureDr },
        { TAP::IREXIT1, TAP::DRSHIFT, toIrExit1, { "4b", "03", "03" }, emu::TapState::ShiftDr },
        { TAP::DRSHIFT, TAP::DREXIT1, toDrShift, { "4b", "00", "01" }, emu::TapState::Exit1Dr },
        { TAP::DREXIT1, TAP::IDLE, toDrExit1, { "4b", "01", "01", "4b", "05", "00" },
            emu::TapState::RunTestIdle },
        { TAP::IDLE, TAP::IDLE, {}, { "4B", "05", "1b" }, emu::TapState::RunTestIdle },
    };
    board->addFpga();
    open();
    for (const MoveCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.src) + " -> " + std::to_string(c.dst));
        // Brings the TAP back to the state that reach starts from, whatever state the previous
        // case ended in.
        jtag.jtag_reset();
        jtag.sendDataByteBuffer = c.reach;
        jtag.flushSendBuffer();
        // The false keeps the pieces in the queue, so their exact text can be compared before the
        // flush sends them.
        jtag.moveTAPState(c.src, c.dst, false);
        EXPECT_EQ(jtag.sendDataByteBuffer, c.pieces);
        jtag.flushSendBuffer();
        EXPECT_EQ(board->chain().state(), c.end);
    }
    EXPECT_FALSE(jtag.cableLost());
}

// The pieces 05 1b mean six clocks with TMS 1, 1, 0, 1, 1, 0: Select-DR, Select-IR, Capture-IR,
// Exit1-IR, Update-IR, Run-Test/Idle. Shift-IR is never entered, hence one instruction scan with
// no shift clocks that still updates.
TEST_F(CableTest, IdleToIdleIsAnIrCaptureAndUpdateWithoutShift)
{
    board->addFpga();
    open();
    board->chain().clearRecords();
    jtag.moveTAPState(TAP::IDLE, TAP::IDLE);
    ASSERT_EQ(board->chain().scans().size(), 1u);
    EXPECT_TRUE(board->chain().scans()[0].instructionScan);
    EXPECT_EQ(board->chain().scans()[0].shiftClocks, 0u);
    EXPECT_TRUE(board->chain().scans()[0].updated);
}

// The pair is looked up before anything is queued, so a refused move leaves earlier pieces ready
// to send.
TEST_F(CableTest, UnknownMoveFailsAndLeavesTheBuffer)
{
    jtag.sendDataByteBuffer = { "87" };
    EXPECT_THROW(jtag.moveTAPState(TAP::IDLE, TAP::DRPAUSE), vx::ValueError);
    EXPECT_EQ(jtag.sendDataByteBuffer, std::vector<std::string> { "87" });
}

// ---- shift engine ----

struct ShiftCase {
    const char *what;
    // Cut into groups of eight from the left; with LSB first, the rightmost character of each
    // group goes out first. "1100000001" sends C0, then the group 01: its 1 by a bits command and
    // its 0 on the exit clock.
    std::string bits;
    bool msb;
    // True leaves the shift state on the last bit, which then travels in a TMS command: bit 7 of
    // its data byte is the TDI level, so 81 carries a 1 and 01 a 0. False sends all bits by data
    // commands and stays.
    bool tms_up;
    // Hex data that replaces bits when it is not empty.
    std::string bytes;
    bool read_out;
    std::vector<std::string> pieces;
};

TEST(ShiftEngine, QueuesTheCommandsOfEachSplit)
{
    const ShiftCase cases[] = {
        { "one bit, exit", "1", false, true, "", false, { "4B", "00", "81" } },
        { "one bit, exit, read", "0", false, true, "", true, { "6B", "00", "01" } },
        { "8 bits LSB exit", "10110001", false, true, "", false, { "1B", "06", "B1", "4B", "00", "81" } },
        { "8 bits LSB stay", "10110001", false, false, "", false, { "1B", "07", "B1" } },
        { "9 bits", "101100010", false, true, "", false, { "19", "00", "00", "B1", "4B", "00", "01" } },
        { "9 bits read", "101100011", false, true, "", true, { "39", "00", "00", "B1", "6B", "00", "81" } },
        { "16 bits", "1111000000001111", false, true, "", false,
            { "19", "00", "00", "F0", "1B", "06", "0F", "4B", "00", "01" } },
        { "ten bits", "1100000001", false, true, "", false,
            { "19", "00", "00", "C0", "1B", "00", "01", "4B", "00", "01" } },
        { "five bits MSB", "10101", true, true, "", false, { "13", "03", "A8", "4B", "00", "81" } },
        { "MSB whole bytes read", "111100001", true, true, "", true,
            { "31", "00", "00", "F0", "6B", "00", "81" } },
        { "in_bytes wins", "0", false, true, "FFFF", false,
            { "19", "00", "00", "FF", "1B", "06", "FF", "4B", "00", "81" } },
    };
    for (const ShiftCase &c : cases) {
        SCOPED_TRACE(c.what);
        Base_JTAG_Mode jtag;
        // The last argument only queues, so the object needs no cable and even the reading cases
        // return no value.
        const auto res = jtag.write(c.bits, c.msb, c.tms_up, c.bytes, c.read_out, false);
        EXPECT_FALSE(res.has_value());
        EXPECT_EQ(jtag.sendDataByteBuffer, c.pieces);
    }
}

TEST(ShiftEngine, RefusesWhatCannotWorkBeforeQueuing)
{
    Base_JTAG_Mode jtag;
    jtag.sendDataByteBuffer = { "87" };
    EXPECT_THROW(jtag.write(""), vx::ValueError);
    EXPECT_THROW(jtag.write("0102"), vx::ValueError);
    EXPECT_THROW(jtag.write("0101", false, false, "", true, true), vx::ValueError)
        << "read-back without exit";
    // With an exit, (bits - 1) / 8 whole bytes go out in one command, whose 16-bit length field
    // holds the count less one. 65537 * 8 + 1 bits would need 65537 bytes, one more than fits.
    EXPECT_THROW(jtag.write(std::string(65537 * 8 + 1, '0'), false, true, "", false, false), vx::ValueError);
    EXPECT_EQ(jtag.sendDataByteBuffer, std::vector<std::string> { "87" });
    // The largest shift that fits: 65536 whole bytes and a final group.
    EXPECT_NO_THROW(jtag.write(std::string(65536 * 8 + 8, '0'), false, true, "", false, false));
    // Index 0 is still the 87 queued at the start. The length FF FF stands for 65536 bytes.
    EXPECT_EQ(jtag.sendDataByteBuffer[1], "19");
    EXPECT_EQ(jtag.sendDataByteBuffer[2], "FF");
    EXPECT_EQ(jtag.sendDataByteBuffer[3], "FF");
}

// Each device in the prefix list adds one zero bit after the data, as a device in bypass is one
// bit long. Two entries give two bits, whatever the length of their instructions, and the exit
// moves from the data to the last of these bits.
TEST(ShiftEngine, ChainWritePushesDataPastThePrefixDevices)
{
    Base_JTAG_Mode jtag;
    jtag.bypass_prefix_insts = { "1111", "11111" };
    jtag.write_with_chain("101", false, false);
    EXPECT_EQ(jtag.sendDataByteBuffer,
        (std::vector<std::string> { "1B", "02", "05", "1B", "00", "00", "4B", "00", "01" }));
}

TEST_F(CableTest, ReadBackReturnsTheTdoStreamRightToLeft)
{
    board->addFpga();
    open();
    jtag.writeInst(instrctions::JTAG::READ_ID_CODE);
    jtag.moveTAPState(TAP::IDLE, TAP::DRSHIFT);
    const auto res = jtag.write(std::string(52, '0'));
    ASSERT_TRUE(res.has_value());
    // 52 bits go out as 6 whole bytes, 3 bits and 1 exit bit. Only the bytes and the exit clock
    // are read back, one reply byte for the exit, so the result has 7 * 8 = 56 characters.
    ASSERT_EQ(res->size(), 56u);
    // The last 32 characters are the first 32 bits from TDO, the ID code 0000281B with its highest
    // bit on the left.
    EXPECT_EQ(res->substr(24), "00000000000000000010100000011011");
    jtag.moveTAPState(TAP::DREXIT1, TAP::IDLE);
}

TEST_F(CableTest, ReadBackOf52BitsSkipsTheBitsOfTheBitsCommand)
{
    emu::FpgaDevice &fpga = board->addFpga();
    open();
    // 52 TDO bits, element 0 first out; the register is as long as the scan.
    std::vector<std::uint8_t> tdo(52);
    // The pattern 0, 1, 0, 0, 1 repeats every five bits and so does not line up with bytes;
    // swapped or shifted bytes would show.
    for (std::size_t i = 0; i < tdo.size(); ++i)
        tdo[i] = static_cast<std::uint8_t>((i * 7 + 3) % 5 < 2);
    fpga.overrideRegister(0x27, tdo);
    jtag.writeInst(instrctions::JTAG::E_READ_STATE);
    jtag.moveTAPState(TAP::IDLE, TAP::DRSHIFT);
    const auto res = jtag.write(std::string(52, '0'));
    jtag.moveTAPState(TAP::DREXIT1, TAP::IDLE);
    ASSERT_TRUE(res.has_value());
    ASSERT_EQ(res->size(), 56u);
    // Rightmost 48: TDO bits 1 to 48, the first at the far right.
    for (std::size_t i = 0; i < 48; ++i)
        EXPECT_EQ((*res)[55 - i], tdo[i] ? '1' : '0') << "TDO bit " << i + 1;
    // Leftmost: the bit sampled on the exit clock, TDO bit 52.
    EXPECT_EQ((*res)[0], tdo[51] ? '1' : '0');
}

TEST_F(CableTest, ReadBackWithSendAtOnceFalseSendsAndReadsNothing)
{
    board->addFpga();
    open();
    // Asking for a read while only queuing is allowed, but the reply is then not collected here,
    // and the return value stays empty.
    const auto res = jtag.write("000000000", false, true, "", true, false);
    EXPECT_FALSE(res.has_value());
    EXPECT_TRUE(since().empty());
}

// ---- faults on the read path ----

TEST_F(CableTest, WithheldAnswerEndsInACableErrorAtTheDeadline)
{
    board->addFpga();
    open();
    board->dropReplyBytes(1);
    const auto start = clock.now();
    EXPECT_THROW(jtag.readIDCode(), vx::CableError);
    const auto waited = clock.now() - start;
    // The default deadline is five seconds. One missing byte has to run into it and throw, not
    // return a short result.
    EXPECT_GE(waited, seconds(5));
    EXPECT_LT(waited, seconds(6));
}

TEST_F(CableTest, ShorterDeadlineIsHonoured)
{
    board->addFpga();
    open();
    jtag.setReadTimeout(milliseconds(100));
    board->dropReplyBytes(100);
    const auto start = clock.now();
    EXPECT_THROW(jtag.readUserCode(), vx::CableError);
    EXPECT_LT(clock.now() - start, milliseconds(200));
}

TEST_F(CableTest, LateAnswersOfEarlierCommandsDoNotShiftTheNextRead)
{
    board->addFpga();
    open();
    board->setReplyDelay(milliseconds(3));
    // The answers of this scan (its captured IR byte and a queued DR read-back) are still on
    // their way when the next read starts.
    jtag.writeInst(instrctions::JTAG::READ_USER_CODE, false);
    jtag.moveTAPState(TAP::IDLE, TAP::DRSHIFT, false);
    jtag.write(std::string(40, '0'), false, true, "", true, false);
    jtag.moveTAPState(TAP::DREXIT1, TAP::IDLE, false);
    // This order matters: flushFTDIBuffer() drops what is still queued, so the scan has to be sent
    // first for its answers to exist.
    jtag.flushSendBuffer();
    jtag.flushFTDIBuffer();
    EXPECT_EQ(board->hostQueueSize(), 0u);
    const RegisterRead id = jtag.readIDCode();
    EXPECT_EQ(id.first, "0000281B");
    // A second read shows that the first one left no bytes behind in the queue.
    EXPECT_EQ(jtag.readIDCode().first, "0000281B");
}

// A read has no value to hand back without a cable, so it throws, where a plain flush only reports
// the loss.
TEST_F(CableTest, ReadWithoutCableIsACableError)
{
    EXPECT_THROW(jtag.readIDCode(), vx::CableError);
}

} // namespace
