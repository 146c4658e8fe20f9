#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// The device catalogue: every device the programmer knows, by name and by IDCODE.
/// The tables are built on first use (or by vx::initialise()) and never change afterwards;
/// every function here may be called from any thread.
namespace vx {

// Family names.
inline const std::string VX1P = "VX1P";
inline const std::string VX1PS = "VX1PS";
inline const std::string VX1PSR = "VX1PSR";
inline const std::string VX1PR = "VX1PR";
inline const std::string VX1PRF = "VX1PRF";
inline const std::string VX1PZ = "VX1PZ";
inline const std::string VX1PSE = "VX1PSE";
inline const std::string VX2H = "VX2H";
inline const std::string VX2HR = "VX2HR";
inline const std::string GENERAL_JTAG_DEVICE = "General JTAG Device";

// Device names: identifiers with an underscore, texts with a hyphen.
inline const std::string JTAG_NOP = "JTAG_NOP";
inline const std::string VX1P_9 = "VX1P-9";
inline const std::string VX1PR_9 = "VX1PR-9";
inline const std::string VX1P_6 = "VX1P-6";
inline const std::string VX1P_4B = "VX1P-4B";
inline const std::string VX1PR_4B = "VX1PR-4B";
inline const std::string VX1PRF_4B = "VX1PRF-4B";
inline const std::string VX1P_4 = "VX1P-4";
inline const std::string VX1PR_4 = "VX1PR-4";
inline const std::string VX1P_2 = "VX1P-2";
inline const std::string VX1P_2B = "VX1P-2B";
inline const std::string VX1P_1 = "VX1P-1";
inline const std::string VX1P_1S = "VX1P-1S";
inline const std::string VX1PS_2 = "VX1PS-2";
inline const std::string VX1PSR_2 = "VX1PSR-2";
inline const std::string VX1PS_2C = "VX1PS-2C";
inline const std::string VX1PSR_2C = "VX1PSR-2C";
inline const std::string VX1PSE_2C = "VX1PSE-2C";
inline const std::string VX1PZ_1 = "VX1PZ-1";
inline const std::string VX2H_55 = "VX2H-55";
inline const std::string VX2H_18 = "VX2H-18";
inline const std::string VX2HR_18 = "VX2HR-18";
inline const std::string EM9304 = "EM9304";

// IDCODEs: eight upper-case hex digits; several parts share one.
inline const std::string JTAG_NOP_ID = "00000000";
inline const std::string VX1P_9_ID = "1100581B";
inline const std::string VX1P_6_ID = "1100481B";
inline const std::string VX1P_4B_ID = "1100381B";
inline const std::string VX1PR_4B_ID = "1100381B";
inline const std::string VX1P_4_ID = "0100381B";
inline const std::string VX1PR_4_ID = "0100381B";
inline const std::string VX1P_2_ID = "0100181B";
inline const std::string VX1P_2B_ID = "1100181B";
inline const std::string VX1P_1_ID = "0900281B";
inline const std::string VX1P_1S_ID = "0900381B";
inline const std::string VX1PS_2_ID = "0300081B";
inline const std::string VX1PS_2C_ID = "0300181B";
inline const std::string VX1PZ_1_ID = "0100681B";
inline const std::string VX2H_55_ID = "0000281B";
inline const std::string VX2H_18_ID = "0000081B";
inline const std::string VX2HR_18_ID = "0000081B";
inline const std::string EM9304_ID = "200444B1";

/// Read by nothing: the EM9304 row belongs to GENERAL_JTAG_DEVICE.
inline const std::string EM_DEVICE = "EM Device";

// Package names.
inline const std::string ALL = "All";
inline const std::string UBGA332 = "UBGA332";
inline const std::string PBGA256 = "PBGA256";
inline const std::string LQFP144 = "LQFP144";
inline const std::string MBGA160 = "MBGA160";
inline const std::string LQFP100 = "LQFP100";
inline const std::string WLCSP72 = "WLCSP72";
inline const std::string PBGA204 = "PBGA204";
inline const std::string QFN32 = "QFN32";
inline const std::string QFN48 = "QFN48";
inline const std::string WLCSP30 = "WLCSP30";
inline const std::string PBGA1156 = "PBGA1156";
inline const std::string PBGA484 = "PBGA484";
inline const std::string QFN88 = "QFN88";

/// Embedded-flash kinds, named after the flash foundry.
struct EFlash {
    static inline const std::string TSMC = "TSMC";
    static inline const std::string SMIC = "SMIC";
    static inline const std::string ZOVAV = "ZOVAV";
};

/// User-flash geometry inside a part's embedded flash.
struct FlashType {
    int starts = 0; ///< first row (X address) of the user-flash area
    int number = 0; ///< number of rows
    int direction = 1; ///< 1: rows upwards, words in order; else rows downwards, words reversed
    int defult_value = 1; ///< 1: missing words read FFFFFFFF; else 00000000

    bool operator==(const FlashType &o) const
    {
        return starts == o.starts && number == o.number && direction == o.direction
            && defult_value == o.defult_value;
    }
    bool operator!=(const FlashType &o) const { return !(*this == o); }
};

/// Rows first to last (both included) of an embedded flash.
struct RowSpan {
    int first = 0;
    int last = -1;

    bool operator==(const RowSpan &o) const { return first == o.first && last == o.last; }
    bool operator!=(const RowSpan &o) const { return !(*this == o); }
};

/// One catalogue row; immutable once the table is built (handed out as shared const records).
/// The fields after userflash are facts of the part behind the IDCODE, the same on every row
/// that shares it; readers find them with getDeviceByExactIdcode().
struct Device {
    std::string idcode; ///< eight upper-case hex digits
    std::string family_name; ///< a family-name text
    std::string device_name; ///< equal to the row's key
    int addr_length = 0; ///< bits in one configuration-SRAM frame
    int addr_count = 0; ///< configuration-SRAM frames
    int ebr_addr_count = 0; ///< block-RAM frames after the configuration frames
    std::optional<std::string> embflash_type; ///< an EFlash text, or none
    std::optional<std::string> embflash_autoboot_pattern; ///< "56 58 31 50" form, or none
    std::optional<std::string> embflash_read_pattern; ///< same form, or none
    int bsdl_length = 0;
    int efuse_length = 0;
    std::optional<int> info_x_address_count;
    std::optional<FlashType> userflash;

    /// Embedded-flash rows written from a user-flash file after the image; none: no rows.
    std::optional<RowSpan> userflash_rows;
    /// Those rows hold the complement of the file's bytes (0xFF minus each).
    bool userflash_complement = false;
    /// Rows the image programming's progress counts against; 0: the image's own rows.
    int progress_divisor = 0;
    /// Configuration rows that SRAM read-back returns as zeros.
    std::vector<int> blanked_sram_rows;
    /// Characters in front of every row in the lines of a fixed-line bitstream.
    int sram_row_offset = 0;
    /// The SPI pass-through takes the clock that enters Shift-DR as the first SPI clock.
    bool early_bit = false;
    /// The flash-loader run programs the SPI flash of this part.
    bool flash_loader = false;
    /// Rows of the second embedded flash (the MCU family); 0: none.
    int second_flash_rows = 0;
    /// The authentication-code rows, which no record may show; none: no such rows.
    std::optional<RowSpan> ac_rows;
};

using DevicePtr = std::shared_ptr<const Device>;

/// The 23 rows in table order (the key of each row is its device_name).
const std::vector<DevicePtr> &devices();
/// Family name -> device names of that family, in the fixed key order.
const std::vector<std::pair<std::string, std::vector<std::string>>> &familiesDict();
/// Device name -> package names on offer (each list starts with "All"); 16 rows.
const std::vector<std::pair<std::string, std::vector<std::string>>> &packages();
/// The 14 known IDCODE texts.
const std::vector<std::string> &known_device_ids();

/// @return every row whose idcode equals the upper-cased argument, in table order; empty when none.
std::vector<DevicePtr> getDevicesByIdcode(const std::string &idcode);
/// @return the first row whose idcode equals the upper-cased argument, else the JTAG_NOP row
///         (never null with the built-in table).
DevicePtr getDeviceByIdcode(const std::string &idcode);
/// @return the first row whose device_name equals the upper-cased argument, or null.
DevicePtr getDeviceByName(const std::string &devName);
/// @return the first row whose idcode is @p idcode exactly as passed, or null: no upper-casing
///         and no fallback row, so a lower-case IDCODE finds none. The part facts (the fields
///         after userflash) are read through this lookup.
DevicePtr getDeviceByExactIdcode(const std::string &idcode);
/// @return the idcode of the row keyed by exactly @p devName (case-sensitive), else "00000000".
std::string getIdcodeByName(const std::string &devName);

/// The same lookups over any table, so the fallback rules can be checked on other tables.
std::vector<DevicePtr> getDevicesByIdcode(const std::vector<DevicePtr> &table, const std::string &idcode);
DevicePtr getDeviceByIdcode(const std::vector<DevicePtr> &table, const std::string &idcode);
DevicePtr getDeviceByName(const std::vector<DevicePtr> &table, const std::string &devName);

} // namespace vx
