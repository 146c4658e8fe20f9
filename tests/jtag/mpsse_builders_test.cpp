// The MPSSE builders against wire bytes written out by hand from the command set.
#include "base/errors.h"
#include "jtag/base_jtag_mode.h"
#include "jtag/mpsse.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// One row of the table: wire is the expected command as upper-case hexadecimal text, two digits a
// byte, and what names the row in a failure.
struct BuiltCase {
    const char *what;
    mpsse::Text built;
    const char *wire;
};

TEST(MpsseBuilders, MakeTheWireBytesOfEachCommand)
{
    // A TMS move sends its clock count less one, then the levels with the first character in bit
    // 0: "110110" is six clocks, so 05, and 1 + 2 + 8 + 16 = 1B. TDI sits in bit 7, so seven high
    // levels give 7F, and FF with TDI high. Byte counts also go out less one, low byte first: 256
    // becomes 00FF, sent as FF 00.
    const BuiltCase cases[] = {
        { "into Shift-DR", mpsse::text(mpsse::tmsMove("100")), "4B0201" },
        { "reset with TDI high", mpsse::text(mpsse::tmsMove("1111111", true)), "4B06FF" },
        { "one clock in Run-Test/Idle", mpsse::text(mpsse::tmsMove("0")), "4B0000" },
        { "IR capture and update", mpsse::text(mpsse::tmsMove("110110")), "4B051B" },
        { "exit with TDI high and read", mpsse::text(mpsse::tmsMove("1", true, true)), "6B0081" },
        { "three bytes out", mpsse::text(mpsse::byteShift(mpsse::kBytesOutLsb, 3)), "190200" },
        { "one byte", mpsse::text(mpsse::byteShift(mpsse::kBytesOutMsb, 1)), "110000" },
        { "a page in", mpsse::text(mpsse::byteShift(mpsse::kBytesInMsb, 256)), "20FF00" },
        { "the longest byte command", mpsse::text(mpsse::byteShift(mpsse::kBytesOutLsb, 65536)), "19FFFF" },
        { "seven bits, head only", mpsse::text(mpsse::bitShift(mpsse::kBitsOutLsb, 7)), "1B06" },
        { "eight bits, head only", mpsse::text(mpsse::bitShift(mpsse::kBitsOutMsb, 8)), "1307" },
        { "one bit with its byte", mpsse::text(mpsse::bitShift(mpsse::kBitsOutMsb, 1, 0x00)), "130000" },
        { "low GPIO byte", mpsse::text(mpsse::setPins(mpsse::kSetLowByte, 0x08, 0x0B)), "80080B" },
        { "byte shift with its data",
            mpsse::text(mpsse::byteShift(mpsse::kBytesInOutMsb, 4), { 0x9F, 0x00, 0x00, 0x00 }),
            "3103009F000000" },
    };
    for (const BuiltCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(c.built.c_str(), c.wire);
        // EXPECT_STREQ stops at the first NUL, so the length is compared too; characters behind a
        // NUL would otherwise go unnoticed.
        EXPECT_EQ(c.built.size(), std::string(c.wire).size());
    }
}

TEST(MpsseBuilders, RefuseWhatTheChipCannotTake)
{
    // The calls sit in lambdas so that they throw inside EXPECT_THROW and not while the table is
    // built. The upper limits are tried one step too far: seven TMS clocks fit, since bit 7
    // carries TDI, and 65536 bytes fit, since the length less one must go into 16 bits.
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        { "no TMS clock", [] { mpsse::tmsMove(""); } },
        { "eight TMS clocks", [] { mpsse::tmsMove("11111111"); } },
        { "a TMS level that is no bit", [] { mpsse::tmsMove("102"); } },
        { "no byte", [] { mpsse::byteShift(mpsse::kBytesOutLsb, 0); } },
        { "a byte more than one command", [] { mpsse::byteShift(mpsse::kBytesOutLsb, 65537); } },
        { "no bit", [] { mpsse::bitShift(mpsse::kBitsOutLsb, 0); } },
        { "nine bits", [] { mpsse::bitShift(mpsse::kBitsOutLsb, 9, 0x00); } },
        { "data that is not the length",
            [] { mpsse::text(mpsse::byteShift(mpsse::kBytesOutMsb, 2), { 0x00 }); } },
        { "data behind a TMS move", [] { mpsse::text(mpsse::tmsMove("1"), { 0x00 }); } },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_THROW(c.second(), vx::ValueError);
    }
}

/// Opens the byte-shift helper the fast paths share with write().
struct ByteShiftUser : Base_JTAG_Mode {
    using Base_JTAG_Mode::byteShift;
    using Base_JTAG_Mode::queuePiece;
};

TEST(ByteShiftHelper, GivesTheFieldsAsPiecesOrIntoOnePiece)
{
    ByteShiftUser jtag;
    ByteShiftUser::byteShift(jtag.queuePiece(), mpsse::kBytesOutLsb, std::string("A1B2C3"));
    // Six digits are three bytes, so the length less one is 2, sent as 02 and 00. Through
    // queuePiece() each field becomes a string of its own in the send buffer.
    EXPECT_EQ(jtag.sendDataByteBuffer, (std::vector<std::string> { "19", "02", "00", "A1B2C3" }));

    std::string joined;
    const auto put = [&joined](std::string_view field) { joined.append(field.data(), field.size()); };
    ByteShiftUser::byteShift(put, mpsse::kBytesOutMsb, std::string_view("00FF"));
    EXPECT_EQ(joined,
        "110100"
        "00FF");

    // Three digits are no whole number of bytes, and an empty text has no length the command could
    // carry, as a length field of 0 already means one byte.
    EXPECT_THROW(ByteShiftUser::byteShift(put, mpsse::kBytesOutMsb, std::string_view("ABC")), vx::ValueError);
    EXPECT_THROW(ByteShiftUser::byteShift(put, mpsse::kBytesOutMsb, std::string_view()), vx::ValueError);
}

} // namespace
