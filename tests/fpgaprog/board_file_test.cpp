/*
 * Parses short board texts and compares the resulting BoardSetup field by field, or expects a
 * vx::FileFormatError. Accepted texts show the defaults, the number bases and the list forms.
 * Refused ones show that the error carries the file name given as the second argument and the line
 * of the mistake, counted from 1. The tests share no state and can run in any order; only the last
 * one goes through readBoardFile and a path on disk.
 */
#include "base/errors.h"
#include "fpgaprog/board_file.h"

#include <gtest/gtest.h>

#include <string>

using namespace fpgaprog;

namespace {

// Comment lines, empty lines and lines of blanks set nothing. A false failOpen can only mean that
// the key was absent, because fault.open = 0 is refused as a mistake.
TEST(FpgaprogBoardFile, EmptyFileIsTheDefaultBoard)
{
    const BoardSetup s = parseBoardFile("# nothing\n\n   \n", "b");
    EXPECT_TRUE(s.before.empty());
    EXPECT_TRUE(s.after.empty());
    EXPECT_EQ(s.device, "VX2H-55");
    EXPECT_FALSE(s.idcode);
    EXPECT_EQ(s.cableIndex, 0);
    EXPECT_EQ(s.flash, FlashModel::W25Q64FW);
    EXPECT_FALSE(s.failOpen);
    EXPECT_FALSE(s.flashStaysBusy);
    EXPECT_EQ(s.protectStatus1, 0) << "the default flash is unprotected";
    EXPECT_EQ(s.protectStatus2, 0);
    EXPECT_TRUE(s.trace.empty());
    EXPECT_TRUE(s.dump.empty());
}

// Nearly every value differs from its default, so a key that is accepted but not stored shows up;
// flash is the exception, as W25Q64FW is also the default.
TEST(FpgaprogBoardFile, EveryKeyIsRead)
{
    // The text mixes forms on purpose: list items split by a comma or a blank, lower-case hex, and
    // a trailing comment that must be cut from the device name together with the blanks before it.
    const BoardSetup s = parseBoardFile("chain.before = 5, 8\n"
                                        "chain.after = 4\n"
                                        "device = VX2H-18   # the smaller part\n"
                                        "idcode = 0000081b\n"
                                        "cable.index = 1\n"
                                        "flash = W25Q64FW\n"
                                        "flash.id = 0B4018\n"
                                        "flash.size = 32\n"
                                        "flash.load = start.bin\n"
                                        "flash.protect = 24 40\n"
                                        "fault.open = 2\n"
                                        "fault.usercode = 0000ECB2\n"
                                        "fault.busy = true\n"
                                        "fault.id_from = 3\n"
                                        "fault.id = 123456\n"
                                        "fault.flip = 0 300\n"
                                        "trace = run.trace\n"
                                        "dump = flash.bin\n",
        "b");
    EXPECT_EQ(s.before, (std::vector<int> { 5, 8 }));
    EXPECT_EQ(s.after, (std::vector<int> { 4 }));
    EXPECT_EQ(s.device, "VX2H-18");
    EXPECT_EQ(s.idcode, 0x0000081Bu);
    EXPECT_EQ(s.cableIndex, 1);
    EXPECT_EQ(s.flash, FlashModel::W25Q64FW);
    EXPECT_EQ(s.flashId, 0x0B4018u);
    EXPECT_EQ(s.flashSizeMbit, 32);
    EXPECT_EQ(s.flashLoad, "start.bin");
    // The protect bytes are read as hex without a prefix, so 24 gives 0x24 and not 24 decimal. The
    // page list of fault.flip is decimal.
    EXPECT_EQ(s.protectStatus1, 0x24);
    EXPECT_EQ(s.protectStatus2, 0x40);
    EXPECT_EQ(s.failOpen, 2);
    EXPECT_EQ(s.usercode, 0x0000ECB2u);
    EXPECT_TRUE(s.flashStaysBusy);
    EXPECT_EQ(s.wrongIdFrom, 3);
    EXPECT_EQ(s.wrongId, 0x123456u);
    EXPECT_EQ(s.flipPages, (std::vector<long long> { 0, 300 }));
    EXPECT_EQ(s.trace, "run.trace");
    EXPECT_EQ(s.dump, "flash.bin");
}

// One text that must be refused, with the line the error has to report.
struct BadCase {
    const char *text;
    int line;
};

TEST(FpgaprogBoardFile, MistakesNameTheirLine)
{
    const BadCase cases[] = {
        { "colour = red\n", 1 },
        { "\n# ok\nidcode\n", 3 },
        { "idcode = 281B\n", 1 },
        { "idcode = 0000281G\n", 1 },
        { "flash.id = EF60170\n", 1 },
        { "flash = W25Q128\n", 1 },
        { "cable.index = -1\n", 1 },
        { "cable.index = x\n", 1 },
        { "fault.open = 0\n", 1 },
        { "fault.busy = maybe\n", 1 },
        { "chain.before = 5 one\n", 1 },
        { "chain.before = 1\n", 1 },
        { "trace =\n", 1 },
        { "dump = a\ndump = b\n", 2 },
        { "Device = VX2H-55\n", 1 },
        { "flash.protect = 02\n", 1 },
        { "flash.protect = 1C 02\n", 1 },
        { "flash.protect = 1C 40 00\n", 1 },
        { "flash.protect = lower\n", 1 },
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseBoardFile(c.text, "x.board");
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const vx::FileFormatError &e) {
            EXPECT_EQ(e.file(), "x.board");
            EXPECT_EQ(e.line(), c.line);
        }
    }
}

// A single byte sets the first status register and leaves the second at zero; the words none and
// all stand for fixed values.
TEST(FpgaprogBoardFile, ProtectionForms)
{
    struct Case {
        const char *value;
        std::uint8_t sr1, sr2;
    };
    // Each element is spelled Case { ... } because the range-for has to deduce one type for the
    // braced list.
    for (const Case &c : { Case { "none", 0x00, 0x00 }, Case { "all", 0x1C, 0x00 }, Case { "44", 0x44, 0x00 },
             Case { "04 40", 0x04, 0x40 }, Case { "7c", 0x7C, 0x00 } }) {
        SCOPED_TRACE(c.value);
        const BoardSetup s = parseBoardFile(std::string("flash.protect = ") + c.value + "\n", "b");
        EXPECT_EQ(s.protectStatus1, c.sr1);
        EXPECT_EQ(s.protectStatus2, c.sr2);
    }
    // Protection is refused when there is no flash to protect, although both lines are valid on
    // their own.
    EXPECT_THROW(parseBoardFile("flash = none\nflash.protect = all\n", "b"), vx::FileFormatError);
}

// The key says from which ID read on the answer is wrong; without fault.id there is no wrong value
// to answer with.
TEST(FpgaprogBoardFile, WrongIdNeedsItsValue)
{
    EXPECT_THROW(parseBoardFile("fault.id_from = 2\n", "b"), vx::FileFormatError);
}

TEST(FpgaprogBoardFile, FlashSettingsNeedAFlash)
{
    EXPECT_THROW(parseBoardFile("flash = none\ndump = f.bin\n", "b"), vx::FileFormatError);
    // Here the flash setting comes before flash = none, so the conflict can only be found once the
    // later line has been read.
    EXPECT_THROW(parseBoardFile("flash.id = EF6017\nflash = none\n", "b"), vx::FileFormatError);
    // A trace does not depend on the flash and stays allowed.
    EXPECT_NO_THROW(parseBoardFile("flash = none\ntrace = t\n", "b"));
}

// A missing file is no error and gives the same board as an empty one.
TEST(FpgaprogBoardFile, MissingFileIsTheDefaultBoard)
{
    const BoardSetup s = readBoardFile("/nonexistent/folder/fpgaprog-emu.board");
    EXPECT_EQ(s.device, "VX2H-55");
    EXPECT_EQ(s.flash, FlashModel::W25Q64FW);
}

} // namespace
