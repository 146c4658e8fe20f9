#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vx {

/// One external SPI NOR flash: thirteen texts, stored as the catalogue file gives them
/// (never converted or validated here).
struct ExFlash {
    std::string vendor = "Generic";
    std::string device = "000000";
    std::string idcode = "000000"; ///< read-ID answer, six hex digits
    std::string size = "65532"; ///< capacity in Mbit, decimal text
    std::string cmd_bulk_erase = "C7";
    std::string cmd_write_enable = "06";
    std::string cmd_write_disable = "04";
    std::string cmd_page_program = "02";
    std::string cmd_read_id = "9F";
    std::string cmd_read_status = "05";
    std::string cmd_read_data = "03";
    std::string cmd_block_erase = "1B";
    std::string cmd_sector_erase = "20";

    bool operator==(const ExFlash &o) const;
    bool operator!=(const ExFlash &o) const { return !(*this == o); }
};

using ExFlashPtr = std::shared_ptr<const ExFlash>;

/// The process-wide SPI flash catalogue, loaded from spi_db by vx::initialise().
/// Never instantiated. Reads are thread-safe.
class ExFlashes {
public:
    ExFlashes() = delete;
    using ExFlash = vx::ExFlash;

    /// The field names of ExFlash, in order.
    static const std::array<const char *, 13> ExFlash_cells;
    /// The option name in the file for each field, in the same order, with its built-in default.
    static const std::array<std::pair<const char *, const char *>, 13> fileOptions;

    /// Catalogue path relative to the working folder.
    static inline const std::string spi_db = "data/spi/spi.ini";

    /// @return the record stored under exactly @p name (case-sensitive, blanks count), or null.
    static ExFlashPtr get(const std::string &name);

    /// Flash name -> record, in file order (a snapshot).
    static std::vector<std::pair<std::string, ExFlashPtr>> exFlashes();

    /// Replaces the catalogue with the file at @p path: nothing there gives an empty catalogue.
    /// @throws vx::FileFormatError naming the file and the line or option; the catalogue is
    ///         left unchanged then.
    static void load(const std::string &path = spi_db);

    /// Builds the records of a file's text without touching the process-wide catalogue.
    /// @throws vx::FileFormatError as load().
    static std::vector<std::pair<std::string, ExFlashPtr>> parse(
        const std::string &text, const std::string &fileName);

    /// Empties the catalogue.
    static void resetForTests();
};

/// The flash names of the catalogue, in catalogue order.
std::vector<std::string> spiFlashes();

} // namespace vx
