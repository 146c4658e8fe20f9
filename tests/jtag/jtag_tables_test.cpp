#include "base/errors.h"
#include "catalogue/devices.h"
#include "catalogue/messages.h"
#include "jtag/base_jtag_mode.h"
#include "jtag/instrctions.h"
#include "jtag/mpsse.h"
#include "jtag/status_codes.h"
#include "jtag/tap.h"

#include "jtag/cable_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>

#include <string>
#include <vector>

namespace {

struct StatusCase {
    const char *code;
    bool vld;
    bool done;
    bool por;
};

TEST(StatusCodes, BitTestsFollowTheValue)
{
    // The rows pin one bit to each query: 0x1000 for hasVld, 0x2000 for hasDoneFinal and 0x10000
    // for hasPOR. 0x13000 sets all three, while 0xC000 sets only the two bits just above 0x2000
    // and must give false three times. Short text and lower-case digits are accepted too.
    const StatusCase cases[] = {
        { "00001000", true, false, false },
        { "00002000", false, true, false },
        { "00010000", false, false, true },
        { "00013000", true, true, true },
        { "0001F020", true, true, true },
        { "0000C000", false, false, false },
        { "1000", true, false, false },
        { "0", false, false, false },
        { "0000f000", true, true, false },
        { "0000F000", true, true, false },
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(StatusCodes::hasVld(c.code), c.vld);
        EXPECT_EQ(StatusCodes::hasDoneFinal(c.code), c.done);
        EXPECT_EQ(StatusCodes::hasPOR(c.code), c.por);
    }
}

TEST(StatusCodes, NonHexTextIsAnError)
{
    // The bad digit follows a valid prefix, so a parser that stops at the first non-hex character
    // and keeps 0x12 would fail here. Empty text must throw as well, not count as zero.
    EXPECT_THROW(StatusCodes::hasVld("12G4"), vx::ValueError);
    EXPECT_THROW(StatusCodes::hasPOR(""), vx::ValueError);
}

TEST(CodeTables, InstructionsKeepTheirTextForm)
{
    // The JTAG constants are hex text while the ones directly in instrctions are plain integers,
    // so the two groups can't be swapped: "02" is text, 21 is a decimal number.
    EXPECT_EQ(instrctions::JTAG::ISC_NOOP, "02");
    EXPECT_EQ(instrctions::JTAG::ISC_DISABLE, "3A");
    EXPECT_EQ(instrctions::JTAG::JTAG_MFG_INST, "80");
    EXPECT_EQ(instrctions::ISC_ENABLE, 21);
    EXPECT_EQ(instrctions::READ_STATUS_REGISTER, 65);
    EXPECT_EQ(instrctions::DEFAULT, 255);
    // Each hex digit becomes four bits with leading zeros kept: 1 gives 0001 and 5 gives 0101.
    EXPECT_EQ(instrctions::JTAG::binaryInst("15"), "00010101");
    EXPECT_EQ(instrctions::FTDI::BASE_CLOCK_FREQUENCY_12_MHZ, 12000000);
    EXPECT_EQ(instrctions::SSPI::unqual, instrctions::JTAG::ISC_DISABLE);
}

TEST(TapTable, StateNamesAndMoves)
{
    EXPECT_EQ(TAP::states.size(), 16u);
    EXPECT_STREQ(TAP::states[4], "DRSHIFT");
    EXPECT_STREQ(TAP::states[TAP::IRUPDATE], "IRUPDATE");
    // A pair of states without an entry yields a null pointer, which callers have to check before
    // using the move.
    EXPECT_EQ(jtag::findTapMove(TAP::IDLE, TAP::DRPAUSE), nullptr);
    const jtag::TapMove *reset = jtag::findTapMove(TAP::UNKNOWN_STATE, TAP::IDLE);
    // This must be an ASSERT, because the next lines dereference the pointer.
    ASSERT_NE(reset, nullptr);
    EXPECT_EQ(reset->pieceCount, 6u);
    EXPECT_STREQ(reset->pieces[2], "FF");
}

// One row holds the writes in the order they are sent, and the total of answer bytes expected over
// all of them.
struct CounterCase {
    std::vector<std::vector<std::uint8_t>> writes;
    std::size_t answers;
    const char *what;
};

TEST(AnswerCounter, CountsTheBytesTheCableReturns)
{
    // Byte commands carry a length of count minus one, low byte first, so 0x39 0x01 0x00 promises
    // two answers and is followed by two data bytes. In the row split over four writes, 0x39 0x02
    // 0x00 gives three answers for 0x11 0x22 0x33. Then 0x6B 0x00 0x81 gives one more, with 0x81
    // being TMS data and not a GPIO read, which makes four.
    const CounterCase cases[] = {
        { { { 0xAA } }, 2, "bad command echo" },
        { { { 0x39, 0x01, 0x00, 0xAA, 0xBB } }, 2, "byte read, payload not parsed as commands" },
        { { { 0x19, 0x00, 0x00, 0x39 } }, 0, "byte write whose data looks like a read" },
        { { { 0x6B, 0x00, 0x01 } }, 1, "TMS with read" },
        { { { 0x4B, 0x06, 0xFF, 0x4B, 0x00, 0x00 } }, 0, "TMS without read" },
        { { { 0x3B, 0x00, 0x01 } }, 1, "bits in and out" },
        { { { 0x1B, 0x06, 0x55 } }, 0, "bits out" },
        { { { 0x2A, 0x03 } }, 1, "bits in only" },
        { { { 0x28, 0x01, 0x00 } }, 2, "bytes in only" },
        { { { 0x81, 0x83, 0x87 } }, 2, "GPIO reads and send immediate" },
        { { { 0x8A, 0x97, 0x8D, 0x80, 0x08, 0x0B, 0x86, 0x01, 0x00, 0x85 } }, 0, "cable set-up" },
        { { { 0x39, 0x02 }, { 0x00, 0x11, 0x22 }, { 0x33, 0x6B, 0x00 }, { 0x81 } }, 4,
            "commands split across writes" },
        { { { 0x19, 0x03, 0x00, 0x39, 0x6B }, { 0x00, 0x81, 0x6B, 0x00, 0x01 } }, 1,
            "write data split across writes is not parsed as commands" },
    };
    for (const CounterCase &c : cases) {
        SCOPED_TRACE(c.what);
        // One counter serves all writes of a row, since a command cut off at the end of one write
        // is continued by the next. A new counter per write would take leftover data for opcodes.
        mpsse::AnswerCounter counter;
        std::size_t total = 0;
        for (const auto &w : c.writes)
            total += counter.feed(w.data(), w.size());
        EXPECT_EQ(total, c.answers);
    }
}

TEST(Checksums, SumAB)
{
    // Sums are taken modulo 0x10000 and written as four digits: ffff + 0001 drops the carry and
    // gives 0000, and 0 + 0 is padded to the same text.
    const char *cases[][3] = {
        { "ffff", "0001", "0000" },
        { "0", "0", "0000" },
        { "8000", "8000", "0000" },
        { "1234", "1", "1235" },
        { "00ff", "0001", "0100" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c[0]) + "+" + c[1]);
        EXPECT_EQ(Base_JTAG_Mode::sumAB(c[0], c[1]), c[2]);
    }
    EXPECT_THROW(Base_JTAG_Mode::sumAB("xyz", "1"), vx::ValueError);
}

TEST(Checksums, SumBytes)
{
    // The text is cut into groups of four digits from the left, a short last group is filled with
    // zeros on the right, and the groups are added modulo 0x10000. ABCDE becomes ABCD + E000 =
    // 18BCD, which leaves 8BCD. A single full group comes back with its letter case unchanged,
    // whereas an addition yields upper case.
    const char *cases[][2] = {
        { "ABCDE", "8BCD" },
        { "abcd", "abcd" },
        { "abcd0000", "ABCD" },
        { "1", "1000" },
        { "FFFF0001FFFF", "FFFF" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(Base_JTAG_Mode::sumBytes(c[0]), c[1]);
    }
    EXPECT_THROW(Base_JTAG_Mode::sumBytes(""), vx::ValueError);
    // The first group, 1234, is valid; the error sits in the second, so later groups have to be
    // checked too.
    EXPECT_THROW(Base_JTAG_Mode::sumBytes("12345G78"), vx::ValueError);
}

TEST(Checksums, ChainConversions)
{
    // Leading zeros survive in both directions: 32 bits give eight digits and two digits give
    // eight bits.
    EXPECT_EQ(Base_JTAG_Mode::chain_bin2hex("00000000000000000010100000011011"), "0000281B");
    EXPECT_EQ(Base_JTAG_Mode::chain_hex2bin("1B"), "00011011");
}

} // namespace

namespace {

TEST(ProgrammingObject, FreshObjectHasNothing)
{
    Base_JTAG_Mode jtag;
    EXPECT_FALSE(jtag.isOpen());
    EXPECT_TRUE(jtag.sendDataByteBuffer.empty());
    EXPECT_TRUE(jtag.bypass_prefix_insts.empty());
    EXPECT_TRUE(jtag.bypass_suffix_insts.empty());
    EXPECT_EQ(jtag.spi_start_address, 0);
    EXPECT_EQ(jtag.spi, nullptr);
    EXPECT_EQ(jtag._device, nullptr);
    EXPECT_FALSE(jtag.cableLost());
}

TEST(ProgrammingObject, StopThreadTakesOneRequest)
{
    // The quit queue is shared beyond this test, so a request left by other code would change the
    // first answer.
    vx::QuitQueue().resetForTests();
    Base_JTAG_Mode jtag;
    EXPECT_EQ(jtag.stopThread(), std::optional<bool>(false));
    EXPECT_EQ(jtag.stopThread(), std::optional<bool>(false));
    vx::QuitQueue().put(vx::STOP_REQUEST);
    // Each call takes at most one entry: an empty queue gives false, a stop request gives true
    // once, and other text gives an empty optional but is still removed.
    EXPECT_EQ(jtag.stopThread(), std::optional<bool>(true));
    EXPECT_EQ(jtag.stopThread(), std::optional<bool>(false));
    vx::QuitQueue().put("something else");
    EXPECT_EQ(jtag.stopThread(), std::nullopt);
    EXPECT_TRUE(vx::QuitQueue().empty());
}

TEST(ProgrammingObject, SetSpiFlashStartPage)
{
    // The page is the hex address without its last two digits, that is, divided by 256: 0x0123FF
    // becomes 0x0123 = 291. The prefix is optional and may use either case of x.
    const std::pair<const char *, int> cases[] = {
        { "0x000100", 1 },
        { "0x010000", 256 },
        { "0x0123FF", 291 },
        { "000000", 0 },
        { "010000", 256 },
        { "0X000200", 2 },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        Base_JTAG_Mode jtag;
        jtag.setSpiFlash("Winbond W25Q64FW", vx::VX2H_55_ID, c.first);
        EXPECT_EQ(jtag.spi_start_address, c.second);
        ASSERT_NE(jtag._device, nullptr);
        EXPECT_EQ(jtag._device->device_name, vx::VX2H_55);
    }
}

TEST(ProgrammingObject, SetSpiFlashRefusesTextsWithoutPageDigits)
{
    Base_JTAG_Mode jtag;
    // A non-zero start value shows that a refused text leaves the old page in place; zero could
    // not be told from a reset.
    jtag.spi_start_address = 7;
    // Dropping two digits leaves nothing of 0x00, 0x and 00. The other two keep ZZ00 and -100, so
    // a sign is refused like any non-hex character.
    for (const char *text : { "0x00", "0x", "00", "0xZZ0000", "0x-10000" }) {
        SCOPED_TRACE(text);
        EXPECT_THROW(jtag.setSpiFlash("none", vx::VX2H_18_ID, text), vx::ValueError);
        EXPECT_EQ(jtag.spi_start_address, 7);
        EXPECT_NE(jtag._device, nullptr) << "the records are chosen first";
    }
    EXPECT_EQ(jtag.spi, nullptr) << "an unknown flash name is no error";
}

TEST(ProgrammingObject, ReportingSignals)
{
    Base_JTAG_Mode jtag;
    std::vector<std::pair<vx::MsgData, int>> msgs;
    std::vector<std::pair<QString, int>> prog;
    // The lambdas run inside the emitting call, so both vectors are filled by the time the setters
    // return.
    QObject::connect(&jtag, &Base_JTAG_Mode::msgChanged,
        [&](const vx::MsgData &m, int mask) { msgs.emplace_back(m, mask); });
    QObject::connect(
        &jtag, &Base_JTAG_Mode::progressChanged, [&](const QString &t, int v) { prog.emplace_back(t, v); });
    jtag.setMsg("Done");
    // Numbers are turned into text before they are sent, and the mask is 0 when the caller gives
    // none.
    jtag.setMsg(5, 3);
    jtag.setErrorMsg("Cable lost!");
    jtag.setProgress("Reading SRAM", 40);
    jtag.setProgress(7, 40);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].first, vx::msg("Done"));
    EXPECT_EQ(msgs[0].second, 0);
    EXPECT_EQ(msgs[1].first, vx::msg("5"));
    EXPECT_EQ(msgs[1].second, 3);
    EXPECT_EQ(msgs[2].first.level, vx::LEVEL_ERROR);
    EXPECT_EQ(msgs[2].first.msg, "Cable lost!");
    EXPECT_EQ(msgs[2].second, 0);
    EXPECT_EQ(prog, (std::vector<std::pair<QString, int>> { { "Reading SRAM", 40 }, { "7", 40 } }));
}

} // namespace

namespace {

/// A port whose receive queue the test fills; it can also report bytes it never hands out.
class ScriptedPort : public ft::CablePort {
public:
    // Not owned: the deque has to outlive the port, and the test can refill it after the port has
    // moved into a connection.
    std::deque<std::uint8_t> *queue;
    // When set, getQueueStatus reports five bytes while read returns an empty vector.
    bool lies = false;
    explicit ScriptedPort(std::deque<std::uint8_t> *q)
        : queue(q)
    {
    }
    void resetDevice() override { }
    void setUSBParameters(std::uint32_t, std::uint32_t) override { }
    void setChars(std::uint8_t, bool, std::uint8_t, bool) override { }
    void setTimeouts(std::uint32_t, std::uint32_t) override { }
    void setLatencyTimer(std::uint8_t) override { }
    void setBitMode(std::uint8_t, std::uint8_t) override { }
    std::size_t write(const std::uint8_t *, std::size_t size) override { return size; }
    std::size_t getQueueStatus() override { return lies ? 5 : queue->size(); }
    // Returns fewer bytes than asked for once the queue runs dry, without waiting.
    std::vector<std::uint8_t> read(std::size_t count) override
    {
        std::vector<std::uint8_t> out;
        while (!lies && count-- && !queue->empty()) {
            out.push_back(queue->front());
            queue->pop_front();
        }
        return out;
    }
    void close() override { }
};

TEST(CableConnection, AnswerSkipsExactlyTheBytesStillOwed)
{
    std::deque<std::uint8_t> q;
    auto port = std::make_unique<ScriptedPort>(&q);
    jtag::CableConnection c(std::move(port));
    const std::uint8_t earlier[] = { 0x39, 0x01, 0x00, 0xAA, 0xBB }; // two answer bytes
    const std::uint8_t now[] = { 0x6B, 0x00, 0x01, 0x87 }; // one answer byte
    c.write(earlier, sizeof earlier);
    c.write(now, sizeof now);
    EXPECT_EQ(c.owedBytes(), 3u);
    // Filled only after the writes, with three bytes to match the three owed. Asking for one
    // answer skips 3 - 1 = 2 bytes, 0x11 and 0x22, and returns 0x80.
    q = { 0x11, 0x22, 0x80 };
    vx::VirtualClock clock;
    EXPECT_EQ(c.readAnswer(1, clock, std::chrono::seconds(1), std::chrono::microseconds(10)),
        std::vector<std::uint8_t> { 0x80 });
    EXPECT_EQ(c.owedBytes(), 0u);
}

TEST(CableConnection, PortThatReportsButHandsOutNothingEndsAtTheDeadline)
{
    std::deque<std::uint8_t> q;
    auto port = std::make_unique<ScriptedPort>(&q);
    // Set before the move, because the local pointer is null afterwards.
    port->lies = true;
    jtag::CableConnection c(std::move(port));
    vx::VirtualClock clock;
    // The port claims five bytes, more than the three wanted, so a loop that trusts the reported
    // count and ignores the deadline would never end.
    EXPECT_THROW(
        c.readExactly(3, clock, std::chrono::seconds(1), std::chrono::milliseconds(1)), vx::CableError);
    EXPECT_GE(clock.now(), std::chrono::seconds(1));
}

} // namespace
