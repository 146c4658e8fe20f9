#include "bench.h"

#include "base/errors.h"
#include "catalogue/devices.h"
#include "emulator/jtag/configuration_part.h"

#include <gtest/gtest.h>

using namespace emu_test;
namespace op = emu::fpga_op;

namespace {

/// A small FPGA so that SRAM scans stay short.
emu::FpgaConfig smallFpga()
{
    emu::FpgaConfig c;
    c.rowLength = 24;
    c.rowCount = 3;
    c.ebrRowCount = 1;
    c.boundaryLength = 12;
    return c;
}

struct FpgaTest : ::testing::Test {
    Bench b;
    emu::FpgaDevice *fpga = nullptr;
    // Call once before inst() or read32(); fpga is null until then and afterwards points at the
    // device held by the board.
    void build(emu::FpgaConfig cfg = emu::FpgaConfig {})
    {
        fpga = &b.board->addFpga(cfg);
        b.open();
    }
    void inst(std::uint8_t code) { b.loadInstructions({ { code, 8 } }); }
    // Registers shift out least significant bit first, so the value is the first 32 of the 52
    // bits. The tail is cut off here.
    std::uint32_t read32(std::uint8_t code)
    {
        inst(code);
        // Like the JTAG layer: 32 register bits and a tail of 20 zeros.
        return static_cast<std::uint32_t>(bitsValue(b.readDr(52), 0, 32));
    }
};

struct RegisterCase {
    const char *name;
    std::uint8_t instruction;
    std::uint32_t expected;
};

class RegisterReads : public FpgaTest, public ::testing::WithParamInterface<RegisterCase> { };

// BYPASS and the unassigned code 0xEE both read as 0: the bypass bit captures 0, and what follows
// are the zeros shifted in. The status value is DONE_FINAL | VLD as set in the configuration.
TEST_P(RegisterReads, ThroughRawMpsseBytes)
{
    emu::FpgaConfig cfg;
    cfg.usercode = 0x0000ECB1;
    cfg.status = emu::fpga_status::DONE_FINAL | emu::fpga_status::VLD;
    build(cfg);
    EXPECT_EQ(read32(GetParam().instruction), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Fpga, RegisterReads,
    ::testing::Values(RegisterCase { "IDCODE", op::READ_ID_CODE, 0x0000281B },
        RegisterCase { "USERCODE", op::READ_USER_CODE, 0x0000ECB1 },
        RegisterCase { "status", op::READ_STATUS_REGISTER, 0x00003000 },
        RegisterCase { "BYPASS", op::BYPASS, 0 }, RegisterCase { "unknown", 0xEE, 0 }),
    [](const ::testing::TestParamInfo<RegisterCase> &i) { return std::string(i.param.name); });

// Seven bits of instruction 0x11 go out with 0x1B; the eighth goes with the TMS clock of 0x6B,
// whose bit 7 carries TDI, here 0. The data scan is 48 + 3 + 1 = 52 bits. Its three middle bits
// are not read back, so the reply is 6 + 1 = 7 bytes, and 1B 28 00 00 is 0x0000281B with the low
// byte first.
TEST_F(FpgaTest, IdcodeTheWayTheJtagLayerReadsIt)
{
    build();
    // IR: 1B 06 11, 6B 00 01 with the captured bits answered; then 52 bits LSB first.
    Bytes ir = cat({ idleToShiftIr(), { 0x1B, 0x06, 0x11, 0x6B, 0x00, 0x01 }, { 0x87 } });
    b.send(ir);
    EXPECT_EQ(b.port->read(1).size(), 1u);
    b.send(exitToIdle());
    Bytes dr = cat({ idleToShiftDr(), { 0x39, 0x05, 0x00, 0, 0, 0, 0, 0, 0 }, { 0x1B, 0x02, 0x00 },
        { 0x6B, 0x00, 0x01 }, { 0x87 } });
    b.send(dr);
    const Bytes reply = b.port->read(7);
    ASSERT_EQ(reply.size(), 7u);
    EXPECT_EQ(reply[0], 0x1B);
    EXPECT_EQ(reply[1], 0x28);
    EXPECT_EQ(reply[2], 0x00);
    EXPECT_EQ(reply[3], 0x00);
    b.send(exitToIdle());
}

// The device added last sits nearest TDO, so its ID takes bits 0 to 31 and that of the first one
// bits 32 to 63.
TEST_F(FpgaTest, TwoFpgasOnOneChain)
{
    fpga = &b.board->addFpga(emu::FpgaConfig::vx2h18());
    b.board->addFpga();
    b.open();
    b.loadInstructions({ { op::READ_ID_CODE, 8 }, { op::READ_ID_CODE, 8 } });
    auto bits = b.readDr(64 + 20);
    EXPECT_EQ(bitsValue(bits, 0, 32), 0x0000281Bu); // nearest TDO first
    EXPECT_EQ(bitsValue(bits, 32, 32), 0x0000081Bu);
}

// No instruction is loaded after the reset, so the second scan shows that the reset itself
// selected the ID register.
TEST_F(FpgaTest, ResetReturnsToIdcode)
{
    build();
    inst(op::READ_USER_CODE);
    b.send(resetBytes());
    EXPECT_EQ(fpga->instruction(), op::READ_ID_CODE);
    EXPECT_EQ(bitsValue(b.readDr(32), 0, 32), 0x0000281Bu);
}

// An override replaces what the register answers, here with the ID of the smaller part, and
// clearing it brings the real value back.
TEST_F(FpgaTest, OverriddenRegisterAnswersTheFault)
{
    build();
    fpga->overrideRegister(op::READ_ID_CODE, 0x0000081B, 32);
    EXPECT_EQ(read32(op::READ_ID_CODE), 0x0000081Bu);
    fpga->clearOverrides();
    EXPECT_EQ(read32(op::READ_ID_CODE), 0x0000281Bu);
}

TEST_F(FpgaTest, StatusFollowsDone)
{
    build();
    EXPECT_EQ(read32(op::READ_STATUS_REGISTER) & emu::fpga_status::DONE_FINAL, 0u);
    fpga->setDone(true);
    EXPECT_NE(read32(op::READ_STATUS_REGISTER) & emu::fpga_status::DONE_FINAL, 0u);
}

// The SRAM row and DONE are set first so that an erase would be visible. Outside ISC mode the
// instruction changes neither, and the refusal leaves a note.
TEST_F(FpgaTest, IscCommandsAreRefusedOutsideIscMode)
{
    build(smallFpga());
    fpga->sram().setRow(0, std::vector<std::uint8_t>(24, 1));
    fpga->setDone(true);
    inst(op::ISC_ERASE);
    EXPECT_FALSE(fpga->sram().blank());
    EXPECT_TRUE(fpga->done());
    EXPECT_FALSE(fpga->notes().empty());
}

// ISC_ENABLE has to come before the erase instructions, or they are refused. ISC_ERASE blanks the
// SRAM and ERASE_DONE drops DONE. An empty note list means that no step was turned down.
TEST_F(FpgaTest, SramClearSequenceErasesAndDropsDone)
{
    build(smallFpga());
    fpga->sram().setRow(1, std::vector<std::uint8_t>(24, 1));
    fpga->setDone(true);
    for (std::uint8_t code : { op::READ_ID_CODE, op::ISC_ENABLE, op::ISC_ERASE, op::ISC_NOOP, op::ERASE_DONE,
             op::ISC_NOOP, op::ISC_DISABLE, op::ISC_NOOP })
        inst(code);
    EXPECT_TRUE(fpga->sram().blank());
    EXPECT_FALSE(fpga->done());
    EXPECT_FALSE(fpga->iscEnabled());
    EXPECT_TRUE(fpga->notes().empty());
}

// INIT_ADDRESS sets the row address to 0 and each data scan under ISC_READ delivers one row and
// steps on, so four scans end at address 4. The pattern differs between the four rows, so a missed
// or doubled step shows.
TEST_F(FpgaTest, SramReadsBackRowByRow)
{
    build(smallFpga());
    std::vector<std::vector<std::uint8_t>> rows;
    for (int r = 0; r < 4; ++r) {
        std::vector<std::uint8_t> row(24);
        for (int i = 0; i < 24; ++i)
            row[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(((i * 7 + r * 3) % 5) < 2);
        fpga->sram().setRow(r, row);
        rows.push_back(row);
    }
    inst(op::ISC_ENABLE);
    inst(op::INIT_ADDRESS);
    inst(op::ISC_READ);
    for (int r = 0; r < 4; ++r) {
        auto bits = b.readDr(24 + 20);
        // Drops the 20 tail bits shifted after the row.
        bits.resize(24);
        EXPECT_EQ(bits, rows[static_cast<std::size_t>(r)]) << "row " << r;
    }
    EXPECT_EQ(fpga->sram().address(), 4);
    inst(op::INIT_ADDRESS);
    EXPECT_EQ(fpga->sram().address(), 0);
}

// One scan of exactly a row's length writes it at the current address and moves the address from 0
// to 1. The pattern, a one at every third bit, is not symmetric, so a reversed row would fail.
TEST_F(FpgaTest, RowWritesUnderProgramIncRtlReadBack)
{
    build(smallFpga());
    inst(op::ISC_ENABLE);
    inst(op::INIT_ADDRESS);
    inst(op::PROGRAM_INC_RTL);
    std::vector<std::uint8_t> row(24);
    for (int i = 0; i < 24; ++i)
        row[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i % 3 == 0);
    // The first bit shifted ends nearest TDO, the first bit out on read-back.
    b.scanDr(row);
    EXPECT_EQ(fpga->sram().row(0), row);
    EXPECT_EQ(fpga->sram().address(), 1);
}

// One scan does both jobs: the captured pins come out while the new values go in, and these reach
// the latch when the scan ends. INTEST leaves the pins undriven; loading EXTEST drives them.
TEST_F(FpgaTest, BoundaryScanCapturesAndLatches)
{
    build(smallFpga());
    std::vector<std::uint8_t> pins { 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 1, 0 };
    fpga->boundaryScan().setCaptured(pins);
    inst(op::INTEST);
    std::vector<std::uint8_t> stream { 0, 1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1 };
    auto out = b.scanDr(stream);
    EXPECT_EQ(out, pins);
    EXPECT_EQ(fpga->boundaryScan().latch(), stream);
    EXPECT_FALSE(fpga->boundaryScan().drivingPins());
    inst(op::EXTEST);
    EXPECT_TRUE(fpga->boundaryScan().drivingPins());
}

// Takes a path with no Shift-DR clock, so the register is updated with just what it captured. From
// Exit1-IR, TMS 1, 1, 0 leads to Capture-DR. The new instruction, EXTEST, then drives the pins
// from a latch that still holds the captured values.
TEST_F(FpgaTest, CaptureDrStraightToShiftIrLatchesThePinsUnshifted)
{
    build(smallFpga());
    std::vector<std::uint8_t> pins { 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1 };
    fpga->boundaryScan().setCaptured(pins);
    // INTEST, leaving Exit1-IR through Update-IR and Select-DR-Scan into Capture-DR.
    b.send(cat({ idleToShiftIr(), shiftBits(valueBits(op::INTEST, 8), true, false), { 0x4B, 0x02, 0x03 } }));
    EXPECT_EQ(b.board->chain().state(), emu::TapState::CaptureDr);
    // TMS 1, 1, 1, 1, 0, 0: capture, Exit1-DR, Update-DR, Select-DR-Scan, Select-IR-Scan,
    // Capture-IR, Shift-IR.
    b.send({ 0x4B, 0x05, 0x0F });
    EXPECT_EQ(b.board->chain().state(), emu::TapState::ShiftIr);
    EXPECT_EQ(fpga->boundaryScan().latch(), pins) << "updated with what it captured";
    EXPECT_FALSE(fpga->boundaryScan().drivingPins());
    b.send(cat({ shiftBits(valueBits(op::EXTEST, 8), true, false), exitToIdle() }));
    EXPECT_EQ(b.board->chain().state(), emu::TapState::RunTestIdle);
    EXPECT_EQ(fpga->instruction(), op::EXTEST);
    EXPECT_TRUE(fpga->boundaryScan().drivingPins());
    EXPECT_EQ(fpga->boundaryScan().latch(), pins);
}

TEST_F(FpgaTest, ManufacturingWordIsKept)
{
    build();
    inst(op::JTAG_MFG_INST);
    b.scanDr(valueBits(0x8004A001u, 32));
    EXPECT_EQ(fpga->mfg().lastWord(), 0x8004A001u);
    EXPECT_EQ(fpga->mfg().writes(), 1);
}

// 100 bits are neither whole bytes nor whole rows of 24, so a count rounded to either would be
// wrong.
TEST_F(FpgaTest, FastProgramStreamIsConsumedBitByBit)
{
    build(smallFpga());
    inst(op::ISC_ENABLE);
    inst(op::FAST_PROGRAM);
    b.scanDr(std::vector<std::uint8_t>(100, 1));
    EXPECT_EQ(fpga->configuration().streamBits(), 100u);
}

/// A later feature takes over an instruction without touching the built-in parts.
class LoaderStub : public emu::FpgaPart {
public:
    explicit LoaderStub(emu::FpgaDevice &f)
        : FpgaPart(f)
        , m_reg(16, [](emu::ShiftRegister &r) { r.loadValue(0xBEEF); })
    {
    }
    // Returning null leaves the instruction to the other parts. The register is a member, so the
    // pointer stays valid as long as the part does.
    emu::DataRegister *registerFor(std::uint8_t code) override
    {
        return code == op::FLASH_LOADER || code == op::READ_USER_CODE ? &m_reg : nullptr;
    }

private:
    emu::ShiftRegister m_reg;
};

// READ_USER_CODE already has a built-in register, so 0xBEEF there shows that an added part takes
// precedence. READ_ID_CODE, for which the stub returns null, still gets its usual answer.
TEST_F(FpgaTest, AddedPartsServeTheirInstructions)
{
    build();
    fpga->addPart(std::make_unique<LoaderStub>(*fpga));
    inst(op::FLASH_LOADER);
    EXPECT_EQ(bitsValue(b.readDr(16), 0, 16), 0xBEEFu);
    inst(op::READ_USER_CODE);
    EXPECT_EQ(bitsValue(b.readDr(16), 0, 16), 0xBEEFu);
    EXPECT_EQ(read32(op::READ_ID_CODE), 0x0000281Bu);
}

// The IDCODE is passed as hexadecimal text and looked up; one that is not in the catalogue throws
// instead of yielding a default geometry.
TEST(FpgaConfig, TakesGeometryFromTheCatalogue)
{
    const emu::FpgaConfig c = emu::FpgaConfig::forIdcode("0000281B");
    EXPECT_EQ(c.name, "VX2H-55");
    EXPECT_EQ(c.idcode, 0x0000281Bu);
    EXPECT_EQ(c.rowLength, 5536);
    EXPECT_EQ(c.rowCount, 2038);
    EXPECT_EQ(c.ebrRowCount, 1280);
    EXPECT_EQ(c.boundaryLength, 1208);
    const emu::FpgaConfig d = emu::FpgaConfig::forIdcode("0000081B");
    EXPECT_EQ(d.rowLength, emu::FpgaConfig::vx2h18().rowLength);
    EXPECT_EQ(d.rowCount, emu::FpgaConfig::vx2h18().rowCount);
    EXPECT_THROW(emu::FpgaConfig::forIdcode("DEADBEEF"), vx::ValueError);
}

// Runs the read-back at the real row length of 5536 bits. Only the first and last bits are set, so
// a row that is one bit short or shifted fails.
TEST(FpgaSram, FullSizeRowsReadBack)
{
    Bench b;
    emu::FpgaDevice &fpga = b.board->addFpga();
    b.open();
    std::vector<std::uint8_t> row(5536);
    row[0] = 1;
    row[5535] = 1;
    fpga.sram().setRow(2, row);
    b.loadInstructions({ { op::ISC_ENABLE, 8 } });
    b.loadInstructions({ { op::INIT_ADDRESS, 8 } });
    b.loadInstructions({ { op::ISC_READ, 8 } });
    std::vector<std::uint8_t> got;
    // Rows 0 and 1 have to be read to step the address on to row 2; their bits are overwritten and
    // the last scan is kept.
    for (int r = 0; r <= 2; ++r)
        got = b.readDr(5536 + 20);
    got.resize(5536);
    EXPECT_EQ(got, row);
}

} // namespace
