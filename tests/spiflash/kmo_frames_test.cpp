#include "../support/prog_bench.h"
#include "scripted_parts.h"

#include "base/errors.h"
#include "spiflash/loader_frame.h"
#include "spiflash/spi_programming_base_kmo.h"

#include <chrono>

using namespace progtest;

namespace {

// Answer starts are counted in shift clocks from the first header bit: 3 header bytes give 24, 4
// more bytes sent without capture give 56, and 5 give 64.
constexpr int kAnswerStart = 24; // the header's 24 clocks are not captured
constexpr int kPageAnswerStart = 56; // header and four command/address bytes
constexpr int kPage4AnswerStart = 64; // header and five command/address bytes

// TMS 1, 0, 0 goes from Run-Test/Idle to Shift-DR. The device sends this as a write of its own,
// which is why a command shows up as at least two writes.
const std::string kEntry = "4B 02 01";
// The first TMS clock still shifts a data bit, a 0, while it leaves Shift-DR; the next two pass
// Update-DR to Run-Test/Idle, and six idle clocks follow.
const std::string kExitReturn = "4B 00 01 4B 01 01 4B 05 00";

/// Captured bytes whose capture positions @p at .. show @p payload, the other positions @p fill.
std::vector<std::uint8_t> captured(
    std::size_t bytes, int at, const std::vector<std::uint8_t> &payload, bool fill)
{
    // One element per capture clock makes placing a payload off a byte boundary simple. The
    // payload must fit, at + 8 * payload.size() <= 8 * bytes, because the indexing below is
    // unchecked.
    std::vector<std::uint8_t> bits(8 * bytes, fill ? 1 : 0);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        for (int k = 0; k < 8; ++k)
            bits[static_cast<std::size_t>(at) + 8 * i + static_cast<std::size_t>(k)]
                = (payload[i] >> (7 - k)) & 1;
    }
    // Packs the bits most significant first, as the cable returns them. For example captured(3,
    // 11, { 0x03 }, false) sets positions 17 and 18, which gives 00 00 60.
    std::vector<std::uint8_t> out(bytes, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (bits[i] << (7 - i % 8)));
    return out;
}

std::vector<std::uint8_t> statusAnswer(std::uint8_t status)
{
    // Eight clocks of command plus three of delay put the status at positions 11 to 18 of the 24
    // captured.
    return captured(3, 11, { status }, false);
}

std::string pageOf(std::uint8_t seed)
{
    std::string hex;
    char buf[3];
    // 7 is odd, so the 256 bytes are all different, and a lost, doubled or swapped byte changes
    // the text. The result is 512 upper-case digits, the form the page reads return.
    for (int i = 0; i < 256; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>((i * 7 + seed) & 0xFF));
        hex += buf;
    }
    return hex;
}

std::vector<std::uint8_t> bytesOfHex(const std::string &hex)
{
    std::vector<std::uint8_t> out;
    // The bound takes whole digit pairs, so an odd last digit would be dropped silently.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Fixture with a single FPGA holding the scripted loader. Its set-up ends with mark(), so the
// traffic of opening the cable and loading the instruction stays out of the first comparison in a
// test.
class KmoTest : public ProgBench<SpiProgrammingBaseKMO> {
protected:
    void SetUp() override
    {
        emu::FpgaDevice &fpga = board->addFpga();
        loader = &fpga.addPart(std::make_unique<ScriptedLoaderPart>(fpga));
        open();
        dev.writeInst("42");
        mark();
    }

    /// A frame that captures nothing (write enable, page program, ...).
    void silentScan() { loader->answer(0, {}); }

    // Counts the writes that contain the text, not its occurrences: a write holding it twice
    // counts once.
    int countWrites(const std::string &needle) const
    {
        int n = 0;
        for (const std::string &w : writes())
            n += w.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }

    ScriptedLoaderPart *loader = nullptr;
};

// ---- one-byte commands ----

struct ByteCase {
    const char *name;
    std::function<void(SpiProgrammingBaseKMO &)> call;
    const char *byte;
};

TEST_F(KmoTest, OneByteCommandsAreTwoWritesAndCaptureNothing)
{
    const ByteCase cases[] = {
        { "transfer8bits 06", [](SpiProgrammingBaseKMO &d) { d.transfer8bits("06"); }, "06" },
        { "writeEnable", [](SpiProgrammingBaseKMO &d) { d.writeEnable(); }, "06" },
        { "writeDisable", [](SpiProgrammingBaseKMO &d) { d.writeDisable(); }, "04" },
        { "lower case", [](SpiProgrammingBaseKMO &d) { d.transfer8bits("c7"); }, "C7" },
    };
    for (const ByteCase &c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        c.call(dev);
        // Opcode 11 clocks bytes out without reading, so there is no answer to fetch, and the
        // checks below make sure nothing is left behind for a later command to mistake for its
        // own.
        EXPECT_EQ(writes(),
            (std::vector<std::string> {
                kEntry, "11 02 00 09 BB BD 11 00 00 " + std::string(c.byte) + " " + kExitReturn }));
        EXPECT_TRUE(reads().empty());
        EXPECT_TRUE(dev.sendDataByteBuffer.empty());
        EXPECT_EQ(board->hostQueueSize() + board->pendingReplyBytes(), 0u);
    }
    EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
}

TEST_F(KmoTest, LoaderSeesHeaderCommandAndTheFinalZero)
{
    dev.transfer8bits("06");
    std::string tdi;
    for (std::uint8_t b : loader->lastTdi())
        tdi.push_back(b ? '1' : '0');
    // Header and command are 32 bits, most significant first. The 33rd bit is the 0 clocked
    // together with TMS on leaving Shift-DR.
    EXPECT_EQ(tdi, bitText(0x09BBBD06ull, 32) + "0");
}

TEST_F(KmoTest, BadArgumentsAreRefusedBeforeAnythingIsQueued)
{
    const std::string longPage(514, '0');
    const std::string shortPage(510, '0');
    const std::string badPage = std::string(511, '0') + "G";
    // The cases sit just outside the accepted ranges: 510 and 514 digits around the 512 of a page,
    // page 65536 where the number has two address bytes, and 2^24 where it has three. The bad page
    // has the right length and its fault in the last digit, so the whole text must be checked
    // before the write enable goes out.
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        { "byte of one digit", [&] { dev.transfer8bits("6"); } },
        { "byte of three digits", [&] { dev.transfer8bits("060"); } },
        { "byte not hex", [&] { dev.transfer8bits("0G"); } },
        { "empty byte", [&] { dev.transfer8bits(""); } },
        { "status of five digits", [&] { dev.spiBusy("05000"); } },
        { "empty status", [&] { dev.spiBusy(""); } },
        { "status with prefix", [&] { dev.spiBusy("0x5"); } },
        { "transfer of eleven digits", [&] { dev.transfer("00000000000"); } },
        { "page -1", [&] { dev.programOnePage260(-1, pageOf(0)); } },
        { "page 65536", [&] { dev.programOnePage260(65536, pageOf(0)); } },
        { "page 2^24", [&] { dev.programOnePage261(16777216, pageOf(0)); } },
        { "short page data", [&] { dev.programOnePage260(0, shortPage); } },
        { "long page data", [&] { dev.programOnePage261(0, longPage); } },
        { "page data not hex", [&] { dev.programOnePage260(0, badPage); } },
        { "read page 65536", [&] { dev.readOnePage260(65536); } },
        { "read page -5", [&] { dev.readOnePage261(-5); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        mark();
        EXPECT_THROW(c.second(), vx::ValueError);
        EXPECT_TRUE(since().empty());
        EXPECT_TRUE(dev.sendDataByteBuffer.empty());
    }
}

// ---- JEDEC ID ----

TEST_F(KmoTest, ReadSpiIdTakesPositions11To34AndNothingElse)
{
    // The ID is read with both values around it, so a neighbouring bit taken by mistake changes
    // the result in at least one run.
    for (bool fill : { false, true }) {
        SCOPED_TRACE(fill ? "other bits 1" : "other bits 0");
        loader->answer(kAnswerStart, captured(5, 11, { 0xEF, 0x60, 0x17 }, fill));
        mark();
        EXPECT_EQ(dev.readSpiId(), bitText(0xEF6017, 24));
        // Opcode 31 reads while it writes: 4 bytes and then 1 give 40 captured bits, of which 8
        // command bits, 3 delay bits and the last 5 are dropped. No 87 follows, so this answer
        // comes with the latency timer.
        EXPECT_EQ(writes(),
            (std::vector<std::string> {
                kEntry, "11 02 00 09 BB C4 31 03 00 9F 00 00 00 31 00 00 00 " + kExitReturn }));
        EXPECT_EQ(reads(), std::vector<std::size_t> { 5 });
    }
}

TEST_F(KmoTest, ReadSpiIdDiscardsStrayBytes)
{
    loader->answer(kAnswerStart, captured(5, 11, { 0xEF, 0x60, 0x17 }, false));
    // Three answers of earlier commands already waiting.
    dev.sendDataByteBuffer.push_back("81 81 81 87");
    // Each 81 asks the cable for one byte of pin levels, and 87 sends them to the host at once.
    // Advancing the clock lets them arrive before the ID read begins.
    dev.flushSendBuffer();
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(dev.handle->getQueueStatus(), 3u);
    EXPECT_EQ(dev.readSpiId(), bitText(0xEF6017, 24));
    EXPECT_EQ(board->hostQueueSize() + board->pendingReplyBytes(), 0u);
}

TEST_F(KmoTest, ReadSpiIdIsNotShiftedByStrayBytesThatArriveLate)
{
    loader->answer(kAnswerStart, captured(5, 11, { 0xEF, 0x60, 0x17 }, false));
    // Without a send-immediate these wait for the latency timer: the drain does not see them.
    dev.sendDataByteBuffer.push_back("81 81 81");
    dev.flushSendBuffer();
    // Eight bytes reach the host here and just the last five are the ID. Emptying the queue
    // beforehand is therefore not enough; the read has to tell its own answer from what was
    // requested earlier.
    EXPECT_EQ(dev.readSpiId(), bitText(0xEF6017, 24));
    EXPECT_EQ(board->hostQueueSize() + board->pendingReplyBytes(), 0u);
}

TEST_F(KmoTest, AnswerWaitsDoNotTakeTheBusyPollPause)
{
    // A long pause between busy polls suits a chip erase; an ID answer that comes with the
    // latency timer must not wait for it.
    dev.setBusyPollInterval(std::chrono::seconds(1));
    loader->answer(kAnswerStart, captured(5, 11, { 0xEF, 0x60, 0x17 }, false));
    const auto start = clock.now();
    EXPECT_EQ(dev.readSpiId(), bitText(0xEF6017, 24));
    EXPECT_LT(clock.now() - start, std::chrono::milliseconds(100));
}

// ---- status polls ----

TEST_F(KmoTest, SpiBusyOnAnIdleFlashPollsOnce)
{
    loader->answer(kAnswerStart, statusAnswer(0x00));
    EXPECT_EQ(dev.spiBusy(), 0);
    // A poll is three writes: the entry, the command with its 3 captured bytes, and 87 to fetch
    // the answer without waiting for the latency timer.
    EXPECT_EQ(writes(),
        (std::vector<std::string> {
            kEntry, "11 02 00 09 BB DD 31 01 00 05 00 31 00 00 00 " + kExitReturn, "87" }));
    EXPECT_EQ(reads(), std::vector<std::size_t> { 3 });
}

TEST_F(KmoTest, SpiBusyWithStatusRegister2)
{
    loader->answer(kAnswerStart, statusAnswer(0x00));
    EXPECT_EQ(dev.spiBusy("35"), 0);
    ASSERT_EQ(writes().size(), 3u);
    EXPECT_EQ(writes()[1], "11 02 00 09 BB DD 31 01 00 35 00 31 00 00 00 " + kExitReturn);
}

TEST_F(KmoTest, SpiBusyPollsUntilTheWriteInProgressBitClears)
{
    struct Case {
        std::vector<std::uint8_t> statuses;
        int polls;
    };
    // Bit 0 alone decides. 0xFE ends after one poll although every other bit is set, while 0x03
    // goes on because bit 0 is set.
    const Case cases[] = {
        { { 0x03, 0x03, 0x02 }, 3 }, // write enabled and busy, then idle with the latch still set
        { { 0x01, 0x00 }, 2 },
        { { 0xFE }, 1 }, // every bit but write-in-progress
        { { 0xFF, 0xFF, 0xFF, 0xFF, 0x7E }, 5 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.polls);
        // A poll is one scan and takes one script, so the number of statuses is also the number of
        // polls expected.
        for (std::uint8_t s : c.statuses)
            loader->answer(kAnswerStart, statusAnswer(s));
        const int before = loader->scans();
        mark();
        EXPECT_EQ(dev.spiBusy(), 0);
        EXPECT_EQ(loader->scans() - before, c.polls);
        EXPECT_EQ(countWrites("09 BB DD"), c.polls);
        EXPECT_EQ(reads(), std::vector<std::size_t>(static_cast<std::size_t>(c.polls), 3));
        // The next case starts from its own scripts.
        loader->answer(0, {});
        dev.transfer8bits("00");
    }
}

TEST_F(KmoTest, AFlashThatStaysBusyEndsAtTheDeadline)
{
    // This one busy status has to serve every poll up to the deadline.
    loader->answer(kAnswerStart, statusAnswer(0x03));
    dev.setBusyPollInterval(std::chrono::seconds(1));
    const auto start = clock.now();
    try {
        dev.spiBusy();
        FAIL() << "spiBusy returned on a busy flash";
    } catch (const SpiFlashTimeout &e) {
        EXPECT_NE(std::string(e.what()).find("spiBusy"), std::string::npos) << e.what();
    }
    const auto waited = clock.now() - start;
    EXPECT_GE(waited, SpiProgrammingBaseKMO::kDefaultEraseTimeout);
    // The wait may overshoot, since the deadline can pass during a pause; three seconds leave room
    // for the one-second interval set above.
    EXPECT_LT(waited, SpiProgrammingBaseKMO::kDefaultEraseTimeout + std::chrono::seconds(3));
    EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
}

TEST_F(KmoTest, PageProgramAndEraseWaitsNameTheirOperation)
{
    struct Case {
        const char *operation;
        std::function<void()> call;
        vx::Clock::Duration deadline;
    };
    const Case cases[] = {
        { "programOnePage260", [&] { dev.programOnePage260(3, pageOf(1)); },
            SpiProgrammingBaseKMO::kDefaultProgramTimeout },
        { "programOnePage261", [&] { dev.programOnePage261(3, pageOf(1)); },
            SpiProgrammingBaseKMO::kDefaultProgramTimeout },
        { "bulkErase", [&] { dev.bulkErase(); }, SpiProgrammingBaseKMO::kDefaultEraseTimeout },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.operation);
        // Long pauses keep the erase case short in polls; the program case still polls.
        dev.setBusyPollInterval(c.deadline / 20);
        // The two silent scans are the write enable and the program or erase command; the busy
        // status then answers the polls that follow.
        silentScan();
        silentScan();
        loader->answer(kAnswerStart, statusAnswer(0x03));
        const auto start = clock.now();
        mark();
        try {
            c.call();
            // Unlike FAIL(), this does not return from the test, so the remaining operations are
            // still tried.
            ADD_FAILURE() << "returned on a busy flash";
        } catch (const vx::CableError &e) {
            EXPECT_NE(std::string(e.what()).find(c.operation), std::string::npos) << e.what();
        }
        const auto waited = clock.now() - start;
        EXPECT_GE(waited, c.deadline);
        EXPECT_LT(waited, c.deadline * 2);
        // A flash that is still busy is not sent the write disable, which bulkErase() otherwise
        // sends at its end.
        EXPECT_EQ(countWrites("09 BB BD 11 00 00 04"), 0) << "no write disable after a failed erase";
        EXPECT_TRUE(dev.sendDataByteBuffer.empty());
        dev.transfer8bits("00");
    }
}

// ---- pages ----

TEST_F(KmoTest, ProgramOnePage260AddressBytes)
{
    struct Case {
        long long page;
        const char *address;
    };
    // The page number fills the upper two address bytes and the low byte is 0, as pages are 256
    // bytes: page 0x1234 becomes 12 34 00.
    const Case cases[] = { { 0, "02 00 00 00" }, { 255, "02 00 FF 00" }, { 0x1234, "02 12 34 00" },
        { 0xFFFF, "02 FF FF 00" } };
    const std::string data = pageOf(9);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.page);
        silentScan();
        silentScan();
        loader->answer(kAnswerStart, statusAnswer(0x00));
        mark();
        dev.programOnePage260(c.page, data);
        const std::vector<std::string> w = writes();
        // Seven writes are two for the write enable, two for the page and three for one status
        // poll. The length FF 00 means 256 bytes, since the cable counts from zero.
        ASSERT_EQ(w.size(), 7u);
        EXPECT_EQ(w[0], kEntry);
        EXPECT_EQ(w[1], "11 02 00 09 BB BD 11 00 00 06 " + kExitReturn);
        EXPECT_EQ(w[2], kEntry);
        EXPECT_EQ(w[3],
            "11 02 00 09 BB CC 11 03 00 " + std::string(c.address) + " 11 FF 00 " + spaced(data) + " "
                + kExitReturn);
        EXPECT_EQ(w[4], kEntry);
        EXPECT_NE(w[5].find("09 BB DD 31 01 00 05 00"), std::string::npos);
        EXPECT_EQ(w[6], "87");
        EXPECT_EQ(reads(), std::vector<std::size_t> { 3 });
    }
}

TEST_F(KmoTest, ProgramOnePage261UsesFourAddressBytes)
{
    const std::string data = pageOf(3);
    silentScan();
    silentScan();
    loader->answer(kAnswerStart, statusAnswer(0x00));
    dev.programOnePage261(0x1234, data);
    const std::vector<std::string> w = writes();
    ASSERT_EQ(w.size(), 7u);
    // The wider address puts a 00 before 12 34 00, and the third header byte changes from CC to CD
    // along with it.
    EXPECT_EQ(w[3], "11 02 00 09 BB CD 11 04 00 02 00 12 34 00 11 FF 00 " + spaced(data) + " " + kExitReturn);
}

TEST_F(KmoTest, ProgramAcceptsLowerCasePageData)
{
    std::string data = pageOf(5);
    for (char &ch : data)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    silentScan();
    silentScan();
    loader->answer(kAnswerStart, statusAnswer(0x00));
    dev.programOnePage260(1, data);
    ASSERT_EQ(writes().size(), 7u);
    EXPECT_NE(writes()[3].find(spaced(pageOf(5))), std::string::npos);
}

TEST_F(KmoTest, ReadOnePage260DropsTheDelayAndTheTail)
{
    struct Case {
        const char *name;
        std::string page;
        bool fill;
    };
    // Erased and zero pages are surrounded by the opposite bit value, so reading even one position
    // too early or too late alters the page text.
    const Case cases[] = {
        { "pattern, zero surround", pageOf(7), false },
        { "pattern, one surround", pageOf(7), true },
        { "erased", std::string(512, 'F'), false },
        { "zeros", std::string(512, '0'), true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 257 captured bytes are 2056 bits: 3 of delay, 2048 of page data and 5 of tail.
        loader->answer(kPageAnswerStart, captured(257, 3, bytesOfHex(c.page), c.fill));
        mark();
        EXPECT_EQ(dev.readOnePage260(0x1234), c.page);
        EXPECT_EQ(writes(),
            (std::vector<std::string> { kEntry,
                "11 02 00 09 BB CC 11 03 00 03 12 34 00 31 FF 00 " + repeat("00", 256) + " 31 00 00 00 "
                    + kExitReturn,
                "87" }));
        EXPECT_EQ(reads(), std::vector<std::size_t> { 257 });
    }
}

TEST_F(KmoTest, ReadOnePage261TakesOneWriteMore)
{
    const std::string page = pageOf(2);
    loader->answer(kPage4AnswerStart, captured(257, 3, bytesOfHex(page), false));
    EXPECT_EQ(dev.readOnePage261(0x1234), page);
    // The extra address byte makes the sequence 286 bytes instead of 285, and its last six go out
    // in a second write. No clock runs between the two, so the TAP waits in Exit1-DR and the data
    // is unaffected.
    EXPECT_EQ(writes(),
        (std::vector<std::string> { kEntry,
            "11 02 00 09 BB CD 11 04 00 03 00 12 34 00 31 FF 00 " + repeat("00", 256)
                + " 31 00 00 00 4B 00 01",
            "4B 01 01 4B 05 00", "87" }));
}

// ---- chip erase, transfer ----

TEST_F(KmoTest, BulkEraseDisablesWritesOnceAfterTheFlashIsIdle)
{
    // Scripts in scan order: write enable, erase, three polls, write disable. The last status,
    // 0x02, is idle with the write latch still set, which the final command then clears.
    silentScan();
    silentScan();
    loader->answer(kAnswerStart, statusAnswer(0x03));
    loader->answer(kAnswerStart, statusAnswer(0x03));
    loader->answer(kAnswerStart, statusAnswer(0x02));
    silentScan();
    dev.bulkErase();
    const std::vector<std::string> w = writes();
    const std::string disable = "11 02 00 09 BB BD 11 00 00 04 " + kExitReturn;
    // Two writes each for write enable and erase, a lone 87, three polls of three writes, and two
    // for the write disable make 16.
    ASSERT_EQ(w.size(), 2u + 2u + 1u + 3u * 3u + 2u);
    EXPECT_EQ(w[1], "11 02 00 09 BB BD 11 00 00 06 " + kExitReturn);
    EXPECT_EQ(w[3], "11 02 00 09 BB BD 11 00 00 60 " + kExitReturn);
    EXPECT_EQ(w[4], "87");
    EXPECT_EQ(countWrites("09 BB DD"), 3);
    EXPECT_EQ(countWrites("09 BB BD 11 00 00 04"), 1);
    EXPECT_EQ(w.back(), disable);
    EXPECT_EQ(w[w.size() - 3], "87") << "the write disable follows the last status poll";
}

TEST_F(KmoTest, TransferReadsItsOwnAnswerSoALaterReadIsNotShifted)
{
    // 261 bytes are the 5 command bytes plus 256 of data, because transfer() captures from the
    // command's first bit on.
    loader->answer(kAnswerStart, std::vector<std::uint8_t>(261, 0xA5));
    loader->answer(kAnswerStart, captured(5, 11, { 0xEF, 0x60, 0x17 }, false));
    dev.transfer("0B000100");
    const std::vector<std::string> w = writes();
    ASSERT_EQ(w.size(), 3u);
    // The four bytes given are filled up with a zero byte to the fixed five, which is also why
    // eleven digits are refused.
    EXPECT_EQ(
        w[1], "11 02 00 09 BB CD 31 04 00 0B 00 01 00 00 31 FF 00 " + repeat("00", 256) + " " + kExitReturn);
    EXPECT_EQ(w[2], "87");
    EXPECT_EQ(reads(), std::vector<std::size_t> { 261 });
    EXPECT_EQ(dev.readSpiId(), bitText(0xEF6017, 24));
}

TEST_F(KmoTest, AnswerThatNeverComesIsACableErrorNamingTheOperation)
{
    // With one byte lost, 256 of 257 arrive. The error must be a CableError from the wait and not
    // the ValueError that pageHex() gives for a short answer, so the count is checked before
    // decoding.
    board->dropReplyBytes(1);
    loader->answer(kAnswerStart, statusAnswer(0x00));
    try {
        dev.readOnePage260(0);
        FAIL() << "a short answer was accepted";
    } catch (const vx::CableError &e) {
        EXPECT_NE(std::string(e.what()).find("readOnePage260"), std::string::npos) << e.what();
    }
}

} // namespace

// ---- answer decoding, pure ----

TEST(LoaderFrame, DecodesAnswersInCaptureOrderWithTheThreeClockDelay)
{
    // The surrounding bits are all 1 here, so a decoder that starts one position off cannot return
    // these values.
    EXPECT_EQ(spiflash::frame::jedecBits(captured(5, 11, { 0xC8, 0x40, 0x19 }, true)), bitText(0xC84019, 24));
    EXPECT_EQ(spiflash::frame::statusByte(captured(3, 11, { 0x5A }, true)), 0x5A);
    EXPECT_EQ(spiflash::frame::statusByte(captured(3, 11, { 0x00 }, true)), 0x00);
    const std::string page = pageOf(11);
    EXPECT_EQ(spiflash::frame::pageHex(captured(257, 3, bytesOfHex(page), true)), page);
    // 256 bytes are 2048 bits, too few for a page behind a delay of three.
    EXPECT_THROW(spiflash::frame::pageHex(std::vector<std::uint8_t>(256, 0)), vx::ValueError);
}

TEST(LoaderFrame, PageAddressText)
{
    // The last argument is the digit count of the page number: 0x1A3 is padded to 01a3 with 4 and
    // 0x1234 to 001234 with 6. The command goes in front and the zero low address byte behind,
    // with lower-case digits.
    EXPECT_EQ(spiflash::frame::pageAddress("02", 0x1A3, 4), "0201a300");
    EXPECT_EQ(spiflash::frame::pageAddress("03", 0x1234, 6), "0300123400");
    EXPECT_EQ(spiflash::frame::pageAddress("02", 0, 4), "02000000");
}
