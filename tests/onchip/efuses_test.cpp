/*
 * Runs the fuse operations of EFuses against an emulated FPGA with fuse rows, then compares the
 * rows, the loaded instructions, the masked writes and the pauses with fixed expectations. A test
 * builds the chain, opens it, runs operations on dev and looks at what the board recorded. A key
 * write closes the cable, so a test that goes on after one opens the chain again, while the lock,
 * the key-2 select and the reads leave it open. The helpers at the top turn a key into cells,
 * bytes and windows, to predict a row or to search the recordings for it.
 */
#include "../support/prog_bench.h"

#include "base/errors.h"
#include "catalogue/base_transform.h"
#include "emulator/jtag/fuse_part.h"
#include "onchip/efuses.h"

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cctype>
#include <chrono>

using namespace progtest;
namespace op = emu::fpga_op;
using Row = emu::FusePart::Row;
using Cells = std::vector<std::uint8_t>;

namespace {

// The key has letters among its digits, so the lower-case test and the two-case text search have
// something to tell apart.
const std::string kKey = "3A5F9C17E2B4086DD1C37A9E54F0B26C";
const std::string kOtherKey = "C0FFEE0123456789ABCDEF9876543210";

/// Fuse cells a key fills: cell i is bit i of the 128-bit number, the low bit of the last
/// digit first.
Cells keyCells(const std::string &key)
{
    Cells cells;
    for (std::size_t i = 0; i < 128; ++i) {
        // Four cells share a digit, counted from the end of the text: cells 0 to 3 come from
        // key[31], cells 124 to 127 from key[0]. For a last digit C (1100) cells 0 to 3 are 0, 0,
        // 1, 1. The key must have at least 32 digits.
        const char digit = key[31 - i / 4];
        const int value = std::isdigit(static_cast<unsigned char>(digit))
            ? digit - '0'
            : std::toupper(static_cast<unsigned char>(digit)) - 'A' + 10;
        cells.push_back((value >> (i % 4)) & 1);
    }
    return cells;
}

// A full row of zeros with ones at the given cells. The indexes are not range-checked and must lie
// below kRowBits.
Cells cellsWith(std::initializer_list<int> ones)
{
    Cells cells(emu::FusePart::kRowBits, 0);
    for (int i : ones)
        cells[static_cast<std::size_t>(i)] = 1;
    return cells;
}

/// The key's bytes, first digit pair first.
std::vector<std::uint8_t> keyBytes(const std::string &key)
{
    std::vector<std::uint8_t> bytes;
    // Expects an even number of hexadecimal digits; std::stoi throws on a pair that does not start
    // with one.
    for (std::size_t i = 0; i < key.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(key.substr(i, 2), nullptr, 16)));
    return bytes;
}

/// Every run of four consecutive key bytes, in key order and reversed (the order in which
/// the bytes cross the wire), as byte runs.
std::vector<std::vector<std::uint8_t>> keyWindows(const std::string &key)
{
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> bytes = keyBytes(key);
    // A 16-byte key gives 13 windows in key order and, after the reversal at the end of the first
    // pass, 13 more in wire order. Searching for four bytes instead of the whole key also finds a
    // part of it. Writing the bound as i + 4 keeps it from wrapping for fewer than four bytes.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i + 4 <= bytes.size(); ++i)
            out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                bytes.begin() + static_cast<std::ptrdiff_t>(i + 4));
        std::reverse(bytes.begin(), bytes.end());
    }
    return out;
}

// Finds a window only where the key bytes are aligned with the bytes of the stream; holdsBits()
// covers bit sequences with other alignments.
bool holdsBytes(const std::vector<std::uint8_t> &stream, const std::string &key)
{
    for (const auto &w : keyWindows(key)) {
        if (std::search(stream.begin(), stream.end(), w.begin(), w.end()) != stream.end())
            return true;
    }
    return false;
}

bool holdsText(const std::string &text, const std::string &key)
{
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return char(std::tolower(c)); });
    // Looks for the key as one unbroken run of digits, in the given case and in lower case. The
    // loop below looks for shorter parts in the spaced form hexBytes() produces, which this search
    // would miss.
    if (text.find(key) != std::string::npos || text.find(lower) != std::string::npos)
        return true;
    for (const auto &w : keyWindows(key)) {
        if (text.find(hexBytes(w)) != std::string::npos)
            return true;
    }
    return false;
}

/// Any 32 consecutive key bits, in the order they are shifted, in a bit sequence.
bool holdsBits(const std::vector<std::uint8_t> &bits, const std::string &key)
{
    const Cells cells = keyCells(key);
    // The windows start at cells 0, 8 and so on up to 96. A run of 39 key bits therefore holds at
    // least one window whole, wherever the run starts.
    for (std::size_t i = 0; i + 32 <= cells.size(); i += 8) {
        if (std::search(bits.begin(), bits.end(), cells.begin() + static_cast<std::ptrdiff_t>(i),
                cells.begin() + static_cast<std::ptrdiff_t>(i + 32))
            != bits.end())
            return true;
    }
    return false;
}

// Fixture for a chain with one fuse-bearing FPGA. Call build() before openChain(), because it also
// sets the prefix that openChain() passes on. The FPGA and its fuses belong to the board, so a
// test that replaces the board must call build() again to renew the pointers.
class EFusesTest : public ProgBench<EFuses> {
protected:
    /// The FPGA with fuses, after @p prefixDevices bypass devices on the TDI side.
    void build(int prefixDevices = 0, vx::Clock::Duration programTime = emu::FusePart::kDefaultProgramTime)
    {
        // Each bypass device has a 5-bit instruction register, which is why m_prefix below gets
        // "11111", five ones, for each of them.
        for (int i = 0; i < prefixDevices; ++i)
            board->addBypass(5);
        // The devices are numbered in the order they are added, so with the bypass devices first
        // the FPGA's index equals their count.
        m_fpgaIndex = prefixDevices;
        fpga = &board->addFpga();
        fuses = &fpga->addPart(std::make_unique<emu::FusePart>(*fpga, board->deviceClock(), programTime));
        m_prefix.assign(static_cast<std::size_t>(prefixDevices), "11111");
    }
    void openChain() { open(m_prefix); }

    /// The FPGA's instructions loaded since the last clear, resets left out.
    std::vector<std::uint32_t> instructions() const
    {
        std::vector<std::uint32_t> out;
        // The log also records instructions that a reset puts in place and those of the bypass
        // devices; both are dropped so that the expected lists hold just what the program loaded
        // into the FPGA.
        for (const auto &r : board->chain().instructionLog())
            if (!r.fromReset && r.device == m_fpgaIndex)
                out.push_back(r.instruction);
        return out;
    }
    /// The DR scans that went through the fuses.
    std::vector<emu::ScanRecord> secretScans() const
    {
        std::vector<emu::ScanRecord> out;
        for (const auto &s : board->chain().scans())
            if (s.secret)
                out.push_back(s);
        return out;
    }
    /// The masked writes since mark(), "--" for a masked byte.
    std::vector<std::string> maskedWrites() const
    {
        std::vector<std::string> out;
        for (const emu::TraceEntry &e : since()) {
            if (e.call != emu::CableCall::Write || e.masked.empty())
                continue;
            std::string s = hexBytes(e.data);
            // In the text of hexBytes() byte i starts at character 3 * i, two digits and a blank.
            // Two dashes replace two digits, so the positions of later bytes do not move.
            for (std::size_t i : e.masked)
                s.replace(3 * i, 2, "--");
            out.push_back(s);
        }
        return out;
    }
    /// Largest pause between two cable calls since mark().
    std::chrono::nanoseconds longestPause() const
    {
        std::chrono::nanoseconds most { 0 };
        const std::vector<emu::TraceEntry> t = since();
        // Compares neighbouring entries, so a trace with fewer than two entries gives a pause of
        // zero.
        for (std::size_t i = 1; i < t.size(); ++i)
            most = std::max(most, t[i].time - t[i - 1].time);
        return most;
    }

    // Both are null until build() has run and point into the board, which owns the objects.
    emu::FpgaDevice *fpga = nullptr;
    emu::FusePart *fuses = nullptr;

private:
    int m_fpgaIndex = 0;
    std::vector<std::string> m_prefix;
};

// ---- the key ----

TEST_F(EFusesTest, KeyReadsBackEqualLowBitOfTheLastDigitFirst)
{
    build();
    openChain();
    // Cleared after the opening, so that the instruction list checked below starts with the key
    // write itself.
    board->chain().clearRecords();
    dev.setEFUSE_Key(kKey);

    EXPECT_EQ(fuses->row(Row::Key1), keyCells(kKey));
    // Cells checked by hand, independent of keyCells(), which would otherwise be the sole witness
    // for the bit order.
    EXPECT_EQ(fuses->row(Row::Key1)[0], 0) << "the low bit of C";
    EXPECT_EQ(fuses->row(Row::Key1)[2], 1) << "bit 2 of C";
    EXPECT_EQ(fuses->row(Row::Key1)[127], 0) << "the top bit of 3";
    EXPECT_EQ(fuses->row(Row::Key1)[125], 1) << "bit 1 of 3";
    EXPECT_EQ(fuses->row(Row::Key2), Cells(128, 0));
    EXPECT_EQ(instructions(),
        (std::vector<std::uint32_t> { op::ISC_ENABLE, op::E_PROGRAM_EFUSE, op::E_PROGRAM_KEY,
            op::READ_ID_CODE, op::ISC_DISABLE, op::READ_ID_CODE }));
    // The 128 bits go out in three parts: 15 bytes (0E is the count less one), seven bits (06) and
    // the last bit in the TMS command that leaves Shift-DR: 120 + 7 + 1. The command heads stay
    // readable in the trace while the data bytes are masked.
    EXPECT_EQ(
        maskedWrites(), (std::vector<std::string> { "19 0E 00 " + repeat("--", 15) + " 1B 06 -- 4B 00 --" }));
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(progress.empty());
    EXPECT_TRUE(fpga->notes().empty());

    // The cable was closed: the next operation needs open_device again.
    EXPECT_FALSE(dev.isOpen());
    EXPECT_FALSE(board->isOpen());
    EXPECT_EQ(board->trace().back().call, emu::CableCall::Close);
    // Reading on the closed cable must throw; the fuses keep their state, and after the reopening
    // below the key is read back.
    EXPECT_THROW(dev.getEFUSE_Key(), vx::CableError);

    openChain();
    const RegisterRead back = dev.getEFUSE_Key();
    EXPECT_EQ(back.first, kKey);
    EXPECT_EQ(back.second, base_transform::hex2bin(kKey));
    EXPECT_EQ(base_transform::bin2hex(back.second), back.first);
    // The bit text is written high bit first, so the bit that leaves the device first is its last
    // character.
    EXPECT_EQ(back.second.back(), '0') << "the first bit out is the low bit of the last digit";
    EXPECT_TRUE(dev.isOpen());
    EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);
}

TEST_F(EFusesTest, LowerCaseKeyReadsBackUpperCase)
{
    build();
    openChain();
    std::string lower = kKey;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return char(std::tolower(c)); });
    dev.setEFUSE_Key(lower);
    // The key write closed the cable, so the chain is opened again before the read.
    openChain();
    EXPECT_EQ(dev.getEFUSE_Key().first, kKey);
}

// Writing key 2 takes two fuse writes, the key row and then the select cells 122 to 124, which
// makes the device use the second slot. The instruction list shows both passes in that order.
TEST_F(EFusesTest, Key2GoesToSlot2ThenTheWholeKey2SelectBeforeTheClose)
{
    build();
    openChain();
    board->chain().clearRecords();
    dev.setEFUSE_Key(kOtherKey, true);

    EXPECT_EQ(fuses->row(Row::Key2), keyCells(kOtherKey));
    EXPECT_EQ(fuses->row(Row::Key1), Cells(128, 0));
    EXPECT_EQ(fuses->row(Row::MfgData), cellsWith({ 122, 123, 124 }));
    // One write for the key row and one for the select cells; Key1 is not touched.
    EXPECT_EQ(fuses->programmed(), 2);
    EXPECT_EQ(instructions(),
        (std::vector<std::uint32_t> { op::ISC_ENABLE, op::E_PROGRAM_EFUSE, op::E_PROGRAM_KEY2,
            op::READ_ID_CODE, op::ISC_DISABLE, op::READ_ID_CODE, op::ISC_ENABLE, op::E_PROGRAM_EFUSE,
            op::E_PROGRAM_MFG_DATA, op::E_READ_STATE, op::READ_ID_CODE, op::ISC_DISABLE, op::ISC_NOOP,
            op::ISC_NOOP }));
    EXPECT_FALSE(board->isOpen());
    // Nothing but the close follows the last instruction scan.
    const auto &t = board->trace();
    // A fatal check, because t.size() - 2 below would wrap around on a trace with fewer than two
    // entries.
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t.back().call, emu::CableCall::Close);
    EXPECT_EQ(hexBytes(t[t.size() - 2].data), "82 00 01");

    openChain();
    const FuseState state = dev.isLocked();
    EXPECT_TRUE(state.isKey2);
    EXPECT_FALSE(state.isLock);
    // The device now uses key 2, and shows it.
    EXPECT_EQ(dev.getEFUSE_Key().first, kOtherKey);
}

// ---- bad keys ----

struct BadKey {
    const char *name;
    std::string key;
    bool key2;
    /// Part of the refusal's text, when it matters which rule the key broke.
    std::string says;
};

// Keeps failure output to the name; without it GoogleTest would dump the bytes of the struct.
void PrintTo(const BadKey &k, std::ostream *os)
{
    *os << k.name;
}

// Gives each bad key the full fixture, so that a refusal is checked against an open cable and
// blank fuses.
class EFusesBadKey : public EFusesTest, public ::testing::WithParamInterface<BadKey> { };

TEST_P(EFusesBadKey, IsRefusedBeforeAnyCableByte)
{
    build();
    openChain();
    const std::string &key = GetParam().key;
    std::string what;
    // Caught by hand and not with EXPECT_THROW because the text of the error is examined below. If
    // nothing is thrown, what stays empty and the checks on it fail as well.
    try {
        dev.setEFUSE_Key(key, GetParam().key2);
        ADD_FAILURE() << "accepted";
    } catch (const vx::ValueError &e) {
        what = e.what();
    }
    EXPECT_NE(what.find("exactly 32 hexadecimal digits"), std::string::npos) << what;
    EXPECT_NE(what.find(GetParam().says), std::string::npos) << what;
    // The refusal must not quote the key: no six consecutive characters of it may appear in the
    // text. For a key shorter than six characters the loop does not run.
    for (std::size_t i = 0; i + 6 <= key.size(); ++i)
        EXPECT_EQ(what.find(key.substr(i, 6)), std::string::npos) << what;
    // The key is checked before the cable is used, so the refusal also leaves the cable open and
    // both key rows blank.
    EXPECT_TRUE(calls().empty()) << "no cable call at all";
    EXPECT_TRUE(dev.isOpen());
    EXPECT_EQ(fuses->row(Row::Key1), Cells(128, 0));
    EXPECT_EQ(fuses->row(Row::Key2), Cells(128, 0));
    EXPECT_TRUE(messages.empty());
}

// Where a digit is replaced the length stays 32, so only the wrong character breaks the rule; "0x"
// with 30 digits is such a case too. With the accented letter appended to 32 digits the string is
// 34 bytes long, and the refusal must still speak of 33 characters.
INSTANTIATE_TEST_SUITE_P(EFuses, EFusesBadKey,
    ::testing::Values(BadKey { "ThirtyOneDigits", kKey.substr(0, 31), false, "" },
        BadKey { "ThirtyThreeDigits", kKey + "7", false, "" },
        BadKey { "HoldingG", kKey.substr(0, 20) + "G" + kKey.substr(21), false, "" },
        BadKey { "Key2HoldingG", "G" + kKey.substr(1), true, "" },
        BadKey { "Key2ThirtyOneDigits", kKey.substr(1), true, "" }, BadKey { "Empty", "", false, "" },
        BadKey { "HexPrefix", "0x" + kKey.substr(0, 30), false, "" },
        BadKey { "Blank", kKey.substr(0, 16) + " " + kKey.substr(17), false, "" },
        // Two bytes in UTF-8, one character: the key is 32 characters long.
        BadKey { "ThirtyTwoCharactersHoldingEAcute", kKey.substr(0, 20) + "\u00E9" + kKey.substr(21), false,
            "it holds another character" },
        BadKey { "ThirtyThreeCharactersHoldingEAcute", kKey + "\u00E9", false, "not 33 characters" }),
    [](const ::testing::TestParamInfo<BadKey> &info) { return std::string(info.param.name); });

TEST_F(EFusesTest, EveryOperationNeedsAnOpenCable)
{
    build();
    bind();
    // The key is valid, so the error comes from the missing connection and not from the key check.
    EXPECT_THROW(dev.setEFUSE_Key(kKey), vx::CableError);
    EXPECT_THROW(dev.getEFUSE_Key(), vx::CableError);
    EXPECT_THROW(dev.lockEFUSE(), vx::CableError);
    EXPECT_THROW(dev.setKey2_sel(), vx::CableError);
    EXPECT_THROW(dev.isLocked(), vx::CableError);
    // Looks at the whole trace and not at the part since a mark, so even an attempt to open the
    // cable would show.
    EXPECT_TRUE(board->trace().empty());
    EXPECT_TRUE(messages.empty());
}

// ---- lock and key-2 select ----

TEST_F(EFusesTest, LockPatternOnesAreTheLastThreeBitsShifted)
{
    build();
    openChain();
    board->chain().clearRecords();
    dev.lockEFUSE();
    // The lock takes cells 125 to 127 and the key-2 select cells 122 to 124 of the same row, so
    // the two can be programmed independently of each other.
    EXPECT_EQ(fuses->row(Row::MfgData), cellsWith({ 125, 126, 127 }));
    EXPECT_TRUE(fuses->locked());
    EXPECT_EQ(instructions(),
        (std::vector<std::uint32_t> { op::ISC_ENABLE, op::E_PROGRAM_EFUSE, op::E_PROGRAME_KEY_SECUIRITY,
            op::E_READ_STATE, op::READ_ID_CODE, op::ISC_DISABLE, op::ISC_NOOP, op::ISC_NOOP }));
    // E0 goes last character first: 0,0,0,0,0,1,1 with the bit command (07), the final 1 with
    // the exit.
    EXPECT_EQ(maskedWrites().front(), "19 0E 00 " + repeat("--", 15) + " 1B 06 -- 4B 00 --");
    EXPECT_TRUE(dev.isOpen());
    EXPECT_EQ(board->chain().state(), emu::TapState::RunTestIdle);

    const FuseState state = dev.isLocked();
    EXPECT_TRUE(state.isLock);
    EXPECT_FALSE(state.isKey2);
    // The text runs from cell 127 down to cell 0, so the three lock cells are its first three
    // characters and the key-2 cells the next three.
    EXPECT_EQ(state.bits, "111" + std::string(125, '0'));
}

// A read-back with some fuses left unblown. In head, characters 0 to 2 are cells 127, 126 and 125
// (lock), characters 3 to 5 are cells 124, 123 and 122 (key-2 select).
struct DecodeCase {
    const char *name;
    std::vector<int> failing; // fuses that never blow
    bool lock;
    bool key2sel;
    std::string head; // first six characters read back
    bool isLock;
    bool isKey2;
};

void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class EFusesDecode : public EFusesTest, public ::testing::WithParamInterface<DecodeCase> { };

TEST_P(EFusesDecode, ReadBackIsDecodedTwoAdjacentOnesOfThree)
{
    const DecodeCase &c = GetParam();
    build();
    // Set before any programming, so the listed cells stay 0 although the pattern asks for a 1.
    for (int cell : c.failing)
        fuses->failFuse(Row::MfgData, cell);
    openChain();
    // Neither operation clears what the other blew, as the "Both" case with its six ones shows;
    // neither closes the cable, so no reopening is needed in between.
    if (c.lock)
        dev.lockEFUSE();
    if (c.key2sel)
        dev.setKey2_sel();
    const FuseState state = dev.isLocked();
    EXPECT_EQ(state.bits.substr(0, 6), c.head);
    // The other 122 cells of the row must stay blank whatever was programmed into the first six
    // characters.
    EXPECT_EQ(state.bits.substr(6), std::string(122, '0'));
    EXPECT_EQ(state.isLock, c.isLock);
    EXPECT_EQ(state.isKey2, c.isKey2);
    EXPECT_EQ(instructions().back(), op::ISC_DISABLE);
}

// In "Key2Only" cells 126 and 124 fail, so the row reads 101 011: the lock has two ones that are
// not adjacent and does not count, while the select has its last two adjacent and does. "LockOnly"
// loses cell 125 and reads 110, which still counts as locked.
INSTANTIATE_TEST_SUITE_P(EFuses, EFusesDecode,
    ::testing::Values(DecodeCase { "Blank", {}, false, false, "000000", false, false },
        DecodeCase { "LockOnly", { 125 }, true, false, "110000", true, false },
        DecodeCase { "Key2Only", { 126, 124 }, true, true, "101011", false, true },
        DecodeCase { "Both", {}, true, true, "111111", true, true },
        DecodeCase { "LowPairOfKey2", { 122 }, false, true, "000110", false, true }),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return std::string(info.param.name); });

TEST_F(EFusesTest, BlankFusesReadAllZeros)
{
    build();
    openChain();
    const FuseState state = dev.isLocked();
    EXPECT_EQ(state.bits, std::string(128, '0'));
    EXPECT_FALSE(state.isLock);
    EXPECT_FALSE(state.isKey2);
    // Checked before the key is read, since that read would add its own instructions to the log.
    EXPECT_EQ(instructions(),
        (std::vector<std::uint32_t> { op::ISC_ENABLE, op::E_READ_MFG_DATA, op::ISC_DISABLE }));
    const RegisterRead key = dev.getEFUSE_Key();
    EXPECT_EQ(key.first, std::string(32, '0'));
    EXPECT_EQ(key.second, std::string(128, '0'));
}

// ---- chains and timing ----

TEST_F(EFusesTest, APrefixDeviceMakesEveryFuseWrite129BitsAndTheDataStillLands)
{
    for (int prefix : { 0, 1 }) {
        SCOPED_TRACE(prefix);
        // A new board for each round, on the same clock, so that the fuses start blank and the
        // scan record holds this round alone.
        board = std::make_shared<emu::Board>(clock);
        build(prefix);
        openChain();
        dev.setEFUSE_Key(kKey);
        openChain();
        EXPECT_EQ(dev.getEFUSE_Key().first, kKey);
        dev.lockEFUSE();
        dev.setKey2_sel();
        EXPECT_EQ(fuses->row(Row::Key1), keyCells(kKey));
        EXPECT_EQ(fuses->row(Row::MfgData), cellsWith({ 122, 123, 124, 125, 126, 127 }));

        std::vector<std::uint64_t> writeLengths;
        for (const emu::ScanRecord &s : secretScans()) {
            // A scan record lists the current instruction of each device, and the FPGA stands at
            // index prefix. Reads go through the fuses as well and are left out, because only the
            // length of writes is compared.
            const std::uint32_t inst = s.instructions[static_cast<std::size_t>(prefix)];
            if (inst != op::E_READ_STATE && inst != op::E_READ_KEY)
                writeLengths.push_back(s.shiftClocks);
        }
        // A device in bypass adds one bit to the data path, so the 128 bits need one clock more to
        // reach the FPGA. The three writes are the key, the lock and the key-2 select.
        const std::uint64_t n = prefix ? 129u : 128u;
        EXPECT_EQ(writeLengths, (std::vector<std::uint64_t> { n, n, n }));
        // Closes this round's cable before the next round puts another board in place.
        dev.closeDevice();
    }
}

// Without a prefix device the 128th key bit itself goes out with the exit, after 1B 06. Here 15
// bytes and eight bits carry the whole key, and the extra bit for the bypass register ends the
// scan.
TEST_F(EFusesTest, WithAPrefixDeviceOneZeroBitCarriesTheExit)
{
    build(1);
    openChain();
    dev.setEFUSE_Key(kKey);
    // The 128 bits stay in Shift-DR (the last group as eight bits, 1B 07), then the zero.
    EXPECT_EQ(maskedWrites(),
        (std::vector<std::string> { "19 0E 00 " + repeat("--", 15) + " 1B 07 --", "4B 00 --" }));
}

TEST_F(EFusesTest, EachOperationPausesItsFixedTime)
{
    build();
    using std::chrono::milliseconds;
    // Bounds the longest pause from both sides, so a wait that is too short fails as well as one
    // that is too long. The range must cover this operation alone: with the 800 ms of the key
    // write still in it, the 501 ms limit of the next operation would fail.
    auto expectPause = [this](const char *name, auto operation, milliseconds pause) {
        openChain();
        operation();
        // The pause, plus the wire time of one short write and its turn-around.
        EXPECT_GE(longestPause(), pause) << name;
        EXPECT_LT(longestPause(), pause + milliseconds(1)) << name;
    };
    expectPause(
        "setEFUSE_Key", [this] { dev.setEFUSE_Key(kKey); }, milliseconds(800));
    expectPause(
        "lockEFUSE", [this] { dev.lockEFUSE(); }, milliseconds(500));
    expectPause(
        "setKey2_sel", [this] { dev.setKey2_sel(); }, milliseconds(500));
    expectPause(
        "isLocked", [this] { dev.isLocked(); }, milliseconds(500));
    expectPause(
        "getEFUSE_Key", [this] { dev.getEFUSE_Key(); }, milliseconds(100));
    EXPECT_TRUE(fpga->notes().empty()) << "no fuse write was cut short";
}

TEST_F(EFusesTest, FusesSlowerThanThePauseAreCutShort)
{
    // The key's 0.8 s covers a 0.7 s fuse time; the lock's 0.5 s does not.
    build(0, std::chrono::milliseconds(700));
    openChain();
    dev.setEFUSE_Key(kKey);
    openChain();
    dev.lockEFUSE();
    EXPECT_EQ(fuses->row(Row::Key1), keyCells(kKey));
    // The lock write ended before its fuse time was over, so none of its cells blew, and the
    // read-back reports an unlocked device.
    EXPECT_EQ(fuses->row(Row::MfgData), Cells(128, 0));
    EXPECT_FALSE(dev.isLocked().isLock);
}

// ---- secrecy ----

TEST_F(EFusesTest, TheKeyIsInNoTraceRecordOrMessage)
{
    build();
    openChain();
    board->chain().clearRecords();
    std::vector<std::string> errors;
    dev.setEFUSE_Key(kKey);
    openChain();
    const RegisterRead first = dev.getEFUSE_Key();
    dev.lockEFUSE();
    dev.isLocked();
    dev.setEFUSE_Key(kOtherKey, true);
    openChain();
    const RegisterRead second = dev.getEFUSE_Key();
    dev.setKey2_sel();
    dev.isLocked();
    // Each refused key still holds 31 or 32 digits of the real one, so a message that quoted its
    // input would be caught by the search.
    for (const std::string &bad : { kKey.substr(1), kKey + "0", "G" + kKey.substr(1) }) {
        try {
            dev.setEFUSE_Key(bad);
        } catch (const vx::Error &e) {
            errors.push_back(e.what());
        }
    }
    // Fatal checks that the keys really went through the cable and that three refusals were
    // collected; otherwise the searches below would pass for want of anything to find.
    ASSERT_EQ(first.first, kKey);
    ASSERT_EQ(second.first, kOtherKey);
    ASSERT_EQ(errors.size(), 3u);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("run.trace");
    // If the file cannot be opened the text "unreadable" comes back. It holds no key, but the
    // search at the end that must find one would then fail.
    auto traceFile = [&] {
        board->writeTrace(path.toStdString());
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("unreadable");
    };
    // Joins the data of all trace entries, so that a key spread over several cable calls is found
    // too.
    auto traceBytes = [this] {
        std::vector<std::uint8_t> all;
        for (const emu::TraceEntry &e : board->trace())
            all.insert(all.end(), e.data.begin(), e.data.end());
        return all;
    };
    // Checks both directions: tdi holds what was written to the chain, tdo what was read from it.
    auto inScans = [this](const std::string &key) {
        for (const emu::ScanRecord &s : board->chain().scans())
            if (holdsBits(s.tdi, key) || holdsBits(s.tdo, key))
                return true;
        return false;
    };

    for (const std::string &key : { kKey, kOtherKey }) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(holdsBytes(traceBytes(), key));
        EXPECT_FALSE(holdsText(traceFile(), key));
        EXPECT_FALSE(inScans(key));
        for (const std::string &e : errors)
            EXPECT_FALSE(holdsText(e, key)) << e;
        for (const auto &m : messages)
            EXPECT_FALSE(holdsText(m.first.msg, key)) << m.first.msg;
        for (const auto &p : progress)
            EXPECT_FALSE(holdsText(p.first, key)) << p.first;
        for (const std::string &n : fpga->notes())
            EXPECT_FALSE(holdsText(n, key)) << n;
        EXPECT_FALSE(holdsText(dev.lastCableError(), key));
    }
    // A key left behind in the send buffer would still be in memory after the operation.
    EXPECT_TRUE(dev.sendDataByteBuffer.empty());

    // The same key bits through a register that is not secret are found by every search.
    dev.writeInst("11");
    std::string data;
    // Appends the bytes with the last digit pair first: 6C, B2, F0 and so on to 3A. The lambda
    // returns its vector by value, and the range-based loop keeps that temporary alive until it
    // ends.
    for (std::uint8_t byte : [] {
             std::vector<std::uint8_t> b = keyBytes(kKey);
             std::reverse(b.begin(), b.end());
             return b;
         }())
        data += bitText(byte, 8);
    dev.writeDR(data);
    EXPECT_TRUE(holdsBytes(traceBytes(), kKey));
    EXPECT_TRUE(holdsText(traceFile(), kKey));
    EXPECT_TRUE(inScans(kKey));
}

} // namespace
