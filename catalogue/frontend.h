#pragma once

#include <QSettings>

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// The vocabulary and job records of an interactive front end: version texts, the settings
/// store, key texts, access modes, operation labels and descriptions, Operation, DeviceLine
/// and time formatting.
namespace vx {

// ---- version texts ----
extern const std::string version; ///< "91209 Beta " (trailing blank)
extern const std::string version_cli; ///< "91209 Beta " (trailing blank)
extern const std::string version_op; ///< "2.1.0"

// ---- settings store ----
/// Organisation and application name of the settings store.
inline const char SETTINGS_ORGANISATION[] = "QUARNEL";
inline const char SETTINGS_APPLICATION[] = "fpgaprog";
/// The per-user settings store (native format), opened on first use.
QSettings &settings();

// ---- key texts of the job settings ----
struct VXKeys {
    VXKeys() = delete;
    static const std::string fsFilename;
    static const std::string spiDevice;
    static const std::string spiStartAddr;
    static const std::string accessMode;
    static const std::string operation;
    static const std::string enable;
    static const std::string family;
    static const std::string device;
    static const std::string package;
    static const std::string shiftIR_len;
    static const std::string bsdlFilename;
    static const std::string acbinfilename;
    static const std::string mcufwfilename;
    static const std::string outputfilename;
    static const std::string uflashfilename;
    static const std::string pwdofflineprogramer;
    static const std::string spiexportfilename;
    static const std::string spiimportfilename;
};

// ---- access modes ----
extern const std::string JTAG_MODE;
extern const std::string SRAM_MODE;
extern const std::string EMBEDED_FLASH_MODE;
extern const std::string EMBEDED_FLASH2ND_MODE;
extern const std::string EMBEDED_FLASH_BACKGROUND_MODE;
extern const std::string EXTEND_FLASH_MODE;
extern const std::string SLAVE_SPI_MODE;
extern const std::string SERIAL_MODE;
extern const std::string NONQUARNEL_MODE;
extern const std::string MCU_MODE; ///< "MCU Mode " (trailing blank)
extern const std::string SECUREFPGA_MODE;

// ---- operation labels, in definition order ----
extern const std::string BYPASS;
extern const std::string READ_ID_CODE;
extern const std::string READ_USER_CODE;
extern const std::string READ_STATUS_REGISTER;
extern const std::string SRAM_PROGRAM_PURE_JTAG;
extern const std::string SRAM_PROGRAM_VERIFY_PURE_JTAG;
extern const std::string JTAG_MCU_SEL;
extern const std::string SRAM_PROGRAM;
extern const std::string SRAM_PROGRAM_AND_VERIFY;
extern const std::string SRAM_READ;
extern const std::string EMBEDED_FLASH_ERASE_PROGRAM;
extern const std::string EMBEDED_FLASH_ERASE_PROGRAM_VERIFY;
extern const std::string EMBEDED_FLASH_ERASE_ONLY;
extern const std::string EMBEDED_FLASH2ND_ERASE_PROGRAM;
extern const std::string EMBEDED_FLASH2ND_ERASE_PROGRAM_VERIFY;
extern const std::string EMBEDED_FLASH2ND_ERASE_ONLY;
extern const std::string MCU_FW_ERASE;
extern const std::string MCU_FW_ERASE_PROGRAM;
extern const std::string MCU_FW_ERASE_PROGRAM_VERIFY;
extern const std::string MCU_FW_ERASE_PROGRAM_VERIFY_SECURITY_OTP;
extern const std::string SEC_FW_ERASE_PROGRAM_ACBIN_VERIFY;
extern const std::string SEC_CSR_ERASE_PROGRAM_VERIFY;
extern const std::string SEC_ACBIN_READ;
extern const std::string SEC_ACBIN_READ_RES;
extern const std::string EMBEDED_FLASH_ERASE_PROGRAM_BOOT;
extern const std::string EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_BOOT;
extern const std::string EMBEDED_FLASH_ERASE_PROGRAM_BK;
extern const std::string EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_BK;
extern const std::string EMBEDED_FLASH_ERASE_ONLY_BK;
extern const std::string EXTEND_FLASH_EXPORT;
extern const std::string EXTEND_FLASH_IMPORT;
extern const std::string EXTEND_FLASH_ADDR_4BYTES_ENABLE;
extern const std::string EXTEND_FLASH_ADDR_4BYTES_DISABLE;
extern const std::string EXTEND_FLASH_ERASE_PROGRAM;
extern const std::string EXTEND_FLASH_ERASE_PROGRAM_VERIFY;
extern const std::string EXTEND_FLASH_READ_AND_SAVE;
extern const std::string EXTEND_FLASH_ERASE_ONLY;
extern const std::string EXTEND_FLASH_VERIFY;
extern const std::string EXTEND_FLASH_ERASE_PROGRAM_IN_BSCAN;
extern const std::string EXTEND_FLASH_ERASE_PROGRAM_VERIFY_IN_BSCAN;
extern const std::string EXTEND_FLASH_ERASE_ONLY_IN_BSCAN;
extern const std::string EXTEND_FLASH_VERIFY_IN_BSCAN;
extern const std::string EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM;
extern const std::string EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM_VERIFY;
extern const std::string EXTEND_FLASH_RISCV_BIN_PROGRAM;
extern const std::string MFGWRITEIFREF;
extern const std::string BSDL_READ;
extern const std::string SLAVE_SPI_PROGRAM;
extern const std::string SLAVE_SPI_READ_ID;
extern const std::string SLAVE_SPI_SCAN_EXFLASH;
extern const std::string SLAVE_SPI_PROGRAM_EXFLASH;
extern const std::string SERIAL_PROGRAM;
extern const std::string REPORRAM;
extern const std::string SRAM_ERASE;

/// The 54 operation labels in definition order, as (constant name, label).
const std::vector<std::pair<std::string, std::string>> &operationLabels();

// ---- operation descriptions, in definition order ----
extern const std::string MCU_FW_ERASE_PROGRAM_VERIFY_SECURITY_OTP_DES;
extern const std::string SEC_FW_ERASE_PROGRAM_ACBIN_DES;
extern const std::string EXTEND_FLASH_EXPORT_DES;
extern const std::string EXTEND_FLASH_IMPORT_DES;
extern const std::string EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM_DES;
extern const std::string EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM_VERIFY_DES;
extern const std::string EXTEND_FLASH_RISCV_BIN_PROGRAM_DES;
extern const std::string REPORRAM_DES;
extern const std::string SRAM_ERASE_DES;
extern const std::string BYPASS_DES;
extern const std::string READ_ID_CODE_DES;
extern const std::string READ_USER_CODE_DES;
extern const std::string READ_STATUS_REGISTER_DES;
extern const std::string SRAM_PROGRAM_PURE_JTAG_DES;
extern const std::string SRAM_PROGRAM_DES;
extern const std::string SRAM_PROGRAM_AND_VERIFY_DES;
extern const std::string JTAG_MCU_SEL_DES;
extern const std::string EMBEDED_FLASH_ERASE_PROGRAM_DES;
extern const std::string EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_DES;
extern const std::string EMBEDED_FLASH_ERASE_ONLY_DES;
extern const std::string EMBEDED_FLASH2ND_ERASE_PROGRAM_DES;
extern const std::string EMBEDED_FLASH2ND_ERASE_PROGRAM_VERIFY_DES;
extern const std::string EMBEDED_FLASH2ND_ERASE_ONLY_DES;
extern const std::string EMBEDED_FLASH_ERASE_PROGRAM_DES_BK;
extern const std::string EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_DES_BK;
extern const std::string EMBEDED_FLASH_ERASE_ONLY_DES_BK;
extern const std::string EXTEND_FLASH_ERASE_PROGRAM_DES;
extern const std::string EXTEND_FLASH_PROGRAM_DES;
extern const std::string EXTEND_FLASH_ERASE_PROGRAM_VERIFY_DES;
extern const std::string EXTEND_FLASH_ERASE_ONLY_DES;
extern const std::string EXTEND_FLASH_VERIFY_DES;
extern const std::string EXTEND_FLASH_PROGRAM_IN_BSCAN_DES;
extern const std::string EXTEND_FLASH_ERASE_ONLY_IN_BSCAN_DES;
extern const std::string EXTEND_FLASH_ERASE_PROGRAM_IN_BSCAN_DES;
extern const std::string EXTEND_FLASH_ERASE_PROGRAM_VERIFY_IN_BSCAN_DES;
extern const std::string EXTEND_FLASH_VERIFY_IN_BSCAN_DES;

/// The 36 descriptions in definition order, as (constant name, text).
const std::vector<std::pair<std::string, std::string>> &operationDescriptions();

// ---- general constants ----
extern const std::string NULL_TEXT; ///< the constant NULL: "Null" (the name NULL is the C macro)
extern const std::string QUARNEL; ///< the maker's vendor text
extern const std::string GENERAL; ///< vendor text of devices of other makers
// GENERAL_JTAG_DEVICE ("General JTAG Device") is declared in catalogue/devices.h.

/// Reads the IDCODE of a bitstream file (the bitstream library supplies it; see
/// setBitstreamIdcodeReader()). Throws whatever the reader throws.
using BitstreamIdcodeReader = std::function<std::string(const std::string &path)>;
/// Installs the process-wide reader that Operation::checkFile uses; empty removes it.
void setBitstreamIdcodeReader(BitstreamIdcodeReader reader);

/// One programming job.
class Operation {
public:
    Operation(std::string accessMode = SRAM_MODE, std::string operation = READ_ID_CODE,
        std::string fsFileName = std::string(), std::string flashType = "Winbond W25Q64",
        std::string spiStartAddr = "0x000000");

    /// A name ending in ".bin" (lower case) suits any device; otherwise the file is read as a
    /// bitstream and its IDCODE must equal @p idcode exactly.
    /// @throws vx::Error when no reader is installed, or what the reader throws.
    bool checkFile(const std::string &filename, const std::string &idcode) const;
    /// The same with an explicit bitstream reader.
    bool checkFile(
        const std::string &filename, const std::string &idcode, const BitstreamIdcodeReader &reader) const;

    /// Every field back to its initial value.
    void reset();

    std::string accessMode;
    std::string operation;
    std::string fsFileName;
    std::string flashType;
    std::string spiStartAddr;
    std::string checksum;
    std::string userCode;
    std::string acbinfilename;
    std::string csrbinfilename;
    std::string mcufwfilename;
    std::string outputfilename;
    std::string uflashfilename;
    std::string spiexportfilename;
    std::string spiimportfilename;
    std::string mfgiref;
};

/// One device of the JTAG chain with its job. Lines built with the same Operation share it.
class DeviceLine {
public:
    DeviceLine(bool enable = true, std::string vendor = GENERAL, std::string family = "General JTAG Device",
        std::string devName = "JTAG_NOP", std::shared_ptr<Operation> operation = nullptr,
        std::string package = "All", std::string boundaryData = std::string(),
        std::string bsdlFile = std::string(), std::string idcode = std::string());

    /// vendor, family, devName and package back to their defaults; the Operation is reset in
    /// place; enable, boundaryData, bsdlFile, idcode and IRLength are kept.
    void reset();

    bool enable = true;
    std::string vendor;
    std::string family;
    std::string devName;
    std::shared_ptr<Operation> operation; ///< never null
    std::string package;
    std::string boundaryData;
    std::string bsdlFile;
    std::string idcode;
    int IRLength = 8;
};

/// Default format of timestamp_to_format.
inline const char DEFAULT_TIME_FORMAT[] = "%Y-%m-%d %H:%M:%S";

/// Formats an instant in local time. @p timestamp in seconds since the epoch; none or zero
/// means now. Only the conversion directives of the C library's strftime are accepted
/// (aAbBcdHIjmMpSUwWxXyYZ and %%, plus the common C99/POSIX ones listed in the source).
/// @throws vx::ValueError for an unknown or incomplete directive, a non-finite timestamp or an
///         instant the platform cannot convert.
std::string timestamp_to_format(
    std::optional<double> timestamp = std::nullopt, const std::string &_format = DEFAULT_TIME_FORMAT);

} // namespace vx
