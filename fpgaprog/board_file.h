#pragma once

#include "emulator/jtag/spi_flash_models.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The emulated board of fpgaprog-emu, as its board file describes it.
namespace fpgaprog {

/// File name of the board description, beside the executable.
inline const std::string kBoardFileName = "fpgaprog-emu.board";

/// The flash on the emulated board: a model of the emulator's table (emu::kSpiFlashModels) by
/// its name, or nothing on the FPGA's SPI pins.
struct FlashModel {
    /// The model's name in the table; empty for no flash.
    std::string_view name;

    /// The flash of the board without a file.
    static const FlashModel W25Q64FW;
    static const FlashModel None;

    bool operator==(const FlashModel &o) const { return name == o.name; }
    bool operator!=(const FlashModel &o) const { return !(*this == o); }
};

inline constexpr FlashModel FlashModel::W25Q64FW { emu::w25q64fw::NAME };
inline constexpr FlashModel FlashModel::None {};

/// Everything the board file can set. The defaults are the board without a file: a VX2H-55
/// alone on the chain at cable index 0, a W25Q64FW behind it, no faults, nothing recorded.
struct BoardSetup {
    /// IR lengths of bypass devices between TDI and the FPGA, TDI end first.
    std::vector<int> before;
    /// IR lengths of bypass devices between the FPGA and TDO, FPGA side first.
    std::vector<int> after;
    /// Catalogue name of the FPGA model (geometry and IDCODE).
    std::string device = "VX2H-55";
    /// IDCODE the FPGA answers instead of its own.
    std::optional<std::uint32_t> idcode;
    /// D2XX index at which the cable answers.
    int cableIndex = 0;

    FlashModel flash = FlashModel::W25Q64FW;
    /// JEDEC ID the flash answers instead of its own.
    std::optional<std::uint32_t> flashId;
    /// Capacity in Mbit instead of the model's.
    std::optional<int> flashSizeMbit;
    /// Raw file loaded into the flash before the run.
    std::string flashLoad;
    /// Write protection at start: status register 1 (BP2-BP0, TB, SEC) and status register
    /// 2 (CMP); 0 and 0 leave the flash unprotected.
    std::uint8_t protectStatus1 = 0;
    std::uint8_t protectStatus2 = 0;

    /// The n-th cable opening (1-based) fails as if no cable were plugged in.
    std::optional<int> failOpen;
    /// The USERCODE register always reads this, whatever design is loaded.
    std::optional<std::uint32_t> usercode;
    /// The flash never leaves its busy state once an erase or program started.
    bool flashStaysBusy = false;
    /// From the n-th JEDEC ID read on (1-based, counting every read of the flash's ID,
    /// boundary-scan reads included), the flash answers wrongId.
    std::optional<int> wrongIdFrom;
    std::uint32_t wrongId = 0x000000;
    /// Pages whose read-back comes with one bit flipped.
    std::vector<long long> flipPages;

    /// Text trace of every cable call, written at exit.
    std::string trace;
    /// Raw dump of the flash contents, written at exit.
    std::string dump;
};

/// Reads a board file: "key = value" lines, '#' starts a comment, blank lines are ignored.
/// @param text the file's contents
/// @param fileName named in errors
/// @throws vx::FileFormatError (file and line) for an unknown or repeated key, a line without
///         '=', or a value the key does not take
BoardSetup parseBoardFile(const std::string &text, const std::string &fileName);

/// Reads @p path when it exists; no file gives the default board.
/// @throws vx::FileFormatError as parseBoardFile(), or when the file cannot be read
BoardSetup readBoardFile(const std::string &path = kBoardFileName);

} // namespace fpgaprog
