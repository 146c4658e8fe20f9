// Every flash model of the emulator's table, chosen by name in a board file, sits behind the
// FPGA of the emulated board and answers its own JEDEC ID to the programmer's bridge.

#include "catalogue/cable.h"
#include "catalogue/exflash.h"
#include "emulator/jtag/spi_flash_models.h"
#include "emulator/jtag/spi_nor_flash.h"
#include "fpgaprog/board_file.h"
#include "fpgaprog/emulated_board.h"
#include "jtag/ft_binding.h"
#include "spiflash/bscan2spi.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

namespace {

const emu::SpiFlashModel &row(std::size_t index)
{
    return emu::kSpiFlashModels[index];
}

// Pads to six digits, so an ID with a leading zero keeps it. Six digits and the terminator take
// seven of the eight bytes.
std::string sixHexDigits(std::uint32_t id)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06X", static_cast<unsigned>(id));
    return buf;
}

// The binding made in the test body outlives it, so the destructor resets it, also when an ASSERT
// has ended the body early.
class BoardFlashModel : public ::testing::TestWithParam<std::size_t> {
protected:
    ~BoardFlashModel() override { ft::resetAccessForTests(); }
};

TEST_P(BoardFlashModel, ChosenByNameAnswersItsJedecId)
{
    const emu::SpiFlashModel &model = row(GetParam());
    // Compares addresses, not contents: the lookup has to return this very row.
    ASSERT_EQ(emu::findSpiFlashModel(model.name), &model) << "another row has the same name";

    const fpgaprog::BoardSetup setup
        = fpgaprog::parseBoardFile("flash = " + std::string(model.name) + "\n", "fpgaprog-emu.board");
    // Declared before the bridge, so it is destroyed after it; the bridge holds a pointer to the
    // board's clock.
    fpgaprog::EmulatedBoard board(setup);
    ASSERT_NE(board.flash(), nullptr);
    EXPECT_EQ(board.flash()->contents().size(), model.sizeBytes);

    // Must come before open_device, which is to find the emulated cable and not a real one.
    ft::bindAccess(board.access());
    Bscan2spi bridge;
    bridge.setClock(&board.clock());
    bridge.spi = std::make_shared<vx::ExFlash>();
    ASSERT_TRUE(bridge.open_device({}, {}, vx::Cable(0, vx::Frequency::_15M)));
    EXPECT_EQ(bridge.pjtag_bscan_read_spi_id().first, sixHexDigits(model.jedecId));
}

// The model name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(EveryRow, BoardFlashModel,
    ::testing::Range(std::size_t { 0 }, std::size(emu::kSpiFlashModels)),
    [](const ::testing::TestParamInfo<std::size_t> &info) { return std::string(row(info.param).name); });

} // namespace
