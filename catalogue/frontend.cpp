#include "catalogue/frontend.h"

#include "base/errors.h"
#include "catalogue/devices.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace vx {

// Held apart from version_cli although both have the same text now, so changing one leaves the
// other as it is.
const std::string version = "91209 Beta ";
const std::string version_cli = "91209 Beta ";
const std::string version_op = "2.1.0";

// The store is made by the first call, under the language's guarantee that a local static is
// initialised once even when threads race. That covers creation only: QSettings is reentrant, not
// thread-safe, so threads that share the returned object need their own locking. Its destructor
// does not run at exit, so code that starts to write through it should call sync() rather than
// count on a final flush.
QSettings &settings()
{
    // Left alive until the process ends: nothing writes to it, and it must outlive any
    // QCoreApplication a program may make and destroy.
    static QSettings *store = new QSettings(QSettings::NativeFormat, QSettings::UserScope,
        QString::fromLatin1(SETTINGS_ORGANISATION), QString::fromLatin1(SETTINGS_APPLICATION));
    return *store;
}

// The stored key is shorter than the member name, so look settings up through the constant and not
// by spelling out the member.
const std::string VXKeys::fsFilename = "fsFile";
const std::string VXKeys::spiDevice = "spiDevice";
const std::string VXKeys::spiStartAddr = "spiStartAddr";
const std::string VXKeys::accessMode = "accessMode";
const std::string VXKeys::operation = "operation";
const std::string VXKeys::enable = "enable";
const std::string VXKeys::family = "family";
const std::string VXKeys::device = "device";
const std::string VXKeys::package = "package";
const std::string VXKeys::shiftIR_len = "shiftIR_len";
const std::string VXKeys::bsdlFilename = "bsdlFilename";
const std::string VXKeys::acbinfilename = "acbinfilename";
const std::string VXKeys::mcufwfilename = "mcufwfilename";
const std::string VXKeys::outputfilename = "outputfilename";
const std::string VXKeys::uflashfilename = "uflashfilename";
// Another key whose text differs from its member name: the stored key is "pwdop".
const std::string VXKeys::pwdofflineprogramer = "pwdop";
const std::string VXKeys::spiexportfilename = "";
const std::string VXKeys::spiimportfilename = "";

// Access modes are plain texts and not an enumeration, so comparing them is an exact match on case
// and blanks.
const std::string JTAG_MODE = "JTAG Mode";
const std::string SRAM_MODE = "SRAM Mode";
const std::string EMBEDED_FLASH_MODE = "Embedded Flash Mode";
const std::string EMBEDED_FLASH2ND_MODE = "Embedded Flash 2nd Mode";
const std::string EMBEDED_FLASH_BACKGROUND_MODE = "Embedded Flash Backgroud Mode";
const std::string EXTEND_FLASH_MODE = "External Flash Mode";
const std::string SLAVE_SPI_MODE = "Slave SPI Mode";
const std::string SERIAL_MODE = "Serial Mode";
const std::string NONQUARNEL_MODE = "General JTAG";
// The blank at the end is part of the value; a comparison with "MCU Mode" typed by hand fails.
const std::string MCU_MODE = "MCU Mode ";
const std::string SECUREFPGA_MODE = "SecureFPGA Mode";

// Operation labels, in definition order.
const std::string BYPASS = "Bypass";
// Operation starts with this label by default, paired with SRAM_MODE.
const std::string READ_ID_CODE = "Read Device Codes";
const std::string READ_USER_CODE = "Read User Code";
const std::string READ_STATUS_REGISTER = "Read Status Register";
const std::string SRAM_PROGRAM_PURE_JTAG = "SRAM Program JTAG 1149";
const std::string SRAM_PROGRAM_VERIFY_PURE_JTAG = "SRAM Program,Verify JTAG 1149";
const std::string JTAG_MCU_SEL = "JTAG MCU Select";
const std::string SRAM_PROGRAM = "SRAM Program";
const std::string SRAM_PROGRAM_AND_VERIFY = "SRAM Program and Verify";
const std::string SRAM_READ = "SRAM Read";
const std::string EMBEDED_FLASH_ERASE_PROGRAM = "embFlash Erase,Program";
const std::string EMBEDED_FLASH_ERASE_PROGRAM_VERIFY = "embFlash Erase,Program,Verify";
const std::string EMBEDED_FLASH_ERASE_ONLY = "embFlash Erase Only";
const std::string EMBEDED_FLASH2ND_ERASE_PROGRAM = "embFlash 2nd Erase,Program";
const std::string EMBEDED_FLASH2ND_ERASE_PROGRAM_VERIFY = "embFlash 2nd Erase,Program,Verify";
const std::string EMBEDED_FLASH2ND_ERASE_ONLY = "embFlash 2nd Erase Only";
const std::string MCU_FW_ERASE = "Firmware Erase Only";
const std::string MCU_FW_ERASE_PROGRAM = "Firmware Erase,Program";
const std::string MCU_FW_ERASE_PROGRAM_VERIFY = "Firmware Erase,Program,Verify";
const std::string MCU_FW_ERASE_PROGRAM_VERIFY_SECURITY_OTP = "Firmware Erase,Program Securely";
const std::string SEC_FW_ERASE_PROGRAM_ACBIN_VERIFY = "Authentication Code Erase,Program,Verify";
const std::string SEC_CSR_ERASE_PROGRAM_VERIFY = "CSR File Erase,Program,Verify";
const std::string SEC_ACBIN_READ = "Authentication Code Read";
const std::string SEC_ACBIN_READ_RES = "Authentication Code Read back from VX1PS-2C";
const std::string EMBEDED_FLASH_ERASE_PROGRAM_BOOT = "embFlash Erase,Program,Reprogram";
const std::string EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_BOOT = "embFlash Erase,Program,Verify,Reprogram";
const std::string EMBEDED_FLASH_ERASE_PROGRAM_BK = "embFlash Backgroud Erase,Program";
const std::string EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_BK = "embFlash Backgroud Erase,Program,Verify";
// This label ends with a blank, unlike the other erase-only labels. Compare against the constant,
// or the match fails.
const std::string EMBEDED_FLASH_ERASE_ONLY_BK = "embFlash Backgroud Erase Only ";
const std::string EXTEND_FLASH_EXPORT = "exFlash Export";
const std::string EXTEND_FLASH_IMPORT = "exFlash Import";
const std::string EXTEND_FLASH_ADDR_4BYTES_ENABLE = "exFlash Address 4 Bytes Mode Enable";
const std::string EXTEND_FLASH_ADDR_4BYTES_DISABLE = "exFlash Address 4 Bytes Mode Disable";
const std::string EXTEND_FLASH_ERASE_PROGRAM = "exFlash Erase,Program";
const std::string EXTEND_FLASH_ERASE_PROGRAM_VERIFY = "exFlash Erase,Program,Verify";
const std::string EXTEND_FLASH_READ_AND_SAVE = "exFlash Read and Save";
const std::string EXTEND_FLASH_ERASE_ONLY = "exFlash Bulk Erase";
const std::string EXTEND_FLASH_VERIFY = "exFlash Verify";
const std::string EXTEND_FLASH_ERASE_PROGRAM_IN_BSCAN = "exFlash Erase,Program in bscan";
const std::string EXTEND_FLASH_ERASE_PROGRAM_VERIFY_IN_BSCAN = "exFlash Erase,Program,Verify in bscan";
const std::string EXTEND_FLASH_ERASE_ONLY_IN_BSCAN = "exFlash Bulk Erase in bscan";
const std::string EXTEND_FLASH_VERIFY_IN_BSCAN = "exFlash Verify in bscan";
const std::string EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM = "exFlash C Bin Erase,Program";
const std::string EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM_VERIFY = "exFlash C Bin Erase,Program,Verify";
const std::string EXTEND_FLASH_RISCV_BIN_PROGRAM = "exFlash C Bin Program";
const std::string MFGWRITEIFREF = "MFG Write iRef";
const std::string BSDL_READ = "bsdl read";
const std::string SLAVE_SPI_PROGRAM = "Slave SPI Program SRAM";
const std::string SLAVE_SPI_READ_ID = "Slave SPI Read ID";
const std::string SLAVE_SPI_SCAN_EXFLASH = "Slave SPI Scan exFlash";
const std::string SLAVE_SPI_PROGRAM_EXFLASH = "Slave SPI Program exFlash";
const std::string SERIAL_PROGRAM = "Serial Program";
const std::string REPORRAM = "Reprogram";
const std::string SRAM_ERASE = "SRAM Erase";

// Operation descriptions, in definition order; lines are joined with line breaks.
const std::string MCU_FW_ERASE_PROGRAM_VERIFY_SECURITY_OTP_DES
    = "Erase, program and verify the MCU firmware, then secure it with the OTP.";
// The constant's name has no VERIFY, while the label's constant is
// SEC_FW_ERASE_PROGRAM_ACBIN_VERIFY. Adding "_DES" to a label's name therefore does not always
// give the name of its description.
const std::string SEC_FW_ERASE_PROGRAM_ACBIN_DES
    = "Erase and program the MCU firmware with its authentication code, then verify.";
// Same text as the label EXTEND_FLASH_EXPORT, as is the case for import below, so the text alone
// does not tell a label from a description.
const std::string EXTEND_FLASH_EXPORT_DES = "exFlash Export";
const std::string EXTEND_FLASH_IMPORT_DES = "exFlash Import";
const std::string EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM_DES = "exFlash C Bin Erase and Program.";
const std::string EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM_VERIFY_DES
    = "exFlash C Bin Erase, Program and Verify.";
const std::string EXTEND_FLASH_RISCV_BIN_PROGRAM_DES = "exFlash C Bin Program without erasure.";
const std::string REPORRAM_DES = "Reprogram(reconfig) FPGA SRAM from (ex)flash.";
const std::string SRAM_ERASE_DES = "SRAM Erase.";
const std::string BYPASS_DES = "Enable bypass state.";
const std::string READ_ID_CODE_DES = "Read the device ID CODE.";
const std::string READ_USER_CODE_DES = "Read the device current USER CODE.";
const std::string READ_STATUS_REGISTER_DES = "Read the device current STATUS REGISTER.";
const std::string SRAM_PROGRAM_PURE_JTAG_DES = "Program the SRAM through pure JTAG 1149.";
const std::string SRAM_PROGRAM_DES = "Program the SRAM.";
const std::string SRAM_PROGRAM_AND_VERIFY_DES = "Program and verify the SRAM.";
const std::string JTAG_MCU_SEL_DES = "Select the MCU on the JTAG chain.";
// The adjacent literals form one string: two lines with a single line break between them and none
// at the end. A further line needs its own break at the end of the line before it.
const std::string EMBEDED_FLASH_ERASE_PROGRAM_DES
    = "Erase and program the embedded flash.\n"
      "Make sure the config frequency in fs-file is less than 25Mhz.";
const std::string EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_DES
    = "Erase, program and verify the embedded flash.\n"
      "Make sure the config frequency in fs-file is less than 25Mhz.";
const std::string EMBEDED_FLASH_ERASE_ONLY_DES = "Erase the embedded flash.";
const std::string EMBEDED_FLASH2ND_ERASE_PROGRAM_DES
    = "Erase and program the 2nd embedded flash.\n"
      "Make sure the config frequency in fs-file is less than 25Mhz.";
const std::string EMBEDED_FLASH2ND_ERASE_PROGRAM_VERIFY_DES
    = "Erase, program and verify the 2nd embedded flash.\n"
      "Make sure the config frequency in fs-file is less than 25Mhz.";
const std::string EMBEDED_FLASH2ND_ERASE_ONLY_DES = "Erase the 2nd embedded flash.";
// For the background operations "_DES" stands before "_BK": the label
// EMBEDED_FLASH_ERASE_PROGRAM_BK goes with EMBEDED_FLASH_ERASE_PROGRAM_DES_BK. Code that pairs the
// tables by name has to allow for this.
const std::string EMBEDED_FLASH_ERASE_PROGRAM_DES_BK
    = "Erase and program the embedded flash in the background.\n"
      "Make sure the config frequency in fs-file is less than 25Mhz.";
const std::string EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_DES_BK
    = "Erase, program and verify the embedded flash in the background.\n"
      "Make sure the config frequency in fs-file is less than 25Mhz.";
const std::string EMBEDED_FLASH_ERASE_ONLY_DES_BK = "Erase the embedded flash in the background.";
const std::string EXTEND_FLASH_ERASE_PROGRAM_DES
    = "Erase and program the external SPI flash.\n"
      "Make sure the config mode is \"011\".\n"
      "Make sure the config frequency in fs-file is less than 60Mhz ( >30Mhz must set FASTREAD_N pin ).";
// The label table has no EXTEND_FLASH_PROGRAM entry to go with this description; the same holds
// for EXTEND_FLASH_PROGRAM_IN_BSCAN_DES.
const std::string EXTEND_FLASH_PROGRAM_DES
    = "Program the external SPI flash.\n"
      "Make sure the config mode is \"011\".\n"
      "Make sure the config frequency in fs-file is less than 60Mhz ( >30Mhz must set FASTREAD_N pin ).";
const std::string EXTEND_FLASH_ERASE_PROGRAM_VERIFY_DES
    = "Erase, program and verify the external SPI flash.\n"
      "Make sure the config mode is \"011\".\n"
      "Make sure the config frequency in fs-file is less than 60Mhz ( >30Mhz must set FASTREAD_N pin ).";
const std::string EXTEND_FLASH_ERASE_ONLY_DES = "Erase the whole external SPI flash.\n"
                                                "Make sure the config mode is \"011\".";
const std::string EXTEND_FLASH_VERIFY_DES
    = "Verify the external SPI flash.\n"
      "Make sure the config mode is \"011\".\n"
      "Make sure the config frequency in fs-file is less than 60Mhz ( >30Mhz must set FASTREAD_N pin ).";
// The bscan texts leave out the line about config mode "011", because these operations are
// described as working in any config mode. Their frequency line also differs from the one above by
// a blank before the closing bracket, so the two are not interchangeable in an exact comparison.
const std::string EXTEND_FLASH_PROGRAM_IN_BSCAN_DES
    = "Program the external SPI flash in any config mode.\n"
      "Make sure the config frequency in fs-file is less than 60Mhz ( >30Mhz must set FASTREAD_N pin).";
const std::string EXTEND_FLASH_ERASE_ONLY_IN_BSCAN_DES
    = "Erase the whole external SPI flash in any config mode.";
const std::string EXTEND_FLASH_ERASE_PROGRAM_IN_BSCAN_DES
    = "Erase and program the external SPI flash in any config mode.\n"
      "Make sure the config frequency in fs-file is less than 60Mhz ( >30Mhz must set FASTREAD_N pin).";
const std::string EXTEND_FLASH_ERASE_PROGRAM_VERIFY_IN_BSCAN_DES
    = "Erase, program and verify the external SPI flash in any config mode.\n"
      "Make sure the config frequency in fs-file is less than 60Mhz ( >30Mhz must set FASTREAD_N pin).";
const std::string EXTEND_FLASH_VERIFY_IN_BSCAN_DES
    = "Verify the external SPI flash in any config mode.\n"
      "Make sure the config frequency in fs-file is less than 60Mhz ( >30Mhz must set FASTREAD_N pin).";

// Returns the same table on each call, so the reference stays valid until static objects are
// destroyed at exit. The rows are written by hand: a new label needs its definition, its extern
// declaration, a row here at the matching position, and a new count in the header comment.
const std::vector<std::pair<std::string, std::string>> &operationLabels()
{
    // Built on the first call by copying the constants. That call must come after this file's
    // constants are initialised, so do not make it from the initialiser of a global in another
    // source file, where the order is not fixed.
    static const std::vector<std::pair<std::string, std::string>> table {
        { "BYPASS", BYPASS },
        { "READ_ID_CODE", READ_ID_CODE },
        { "READ_USER_CODE", READ_USER_CODE },
        { "READ_STATUS_REGISTER", READ_STATUS_REGISTER },
        { "SRAM_PROGRAM_PURE_JTAG", SRAM_PROGRAM_PURE_JTAG },
        { "SRAM_PROGRAM_VERIFY_PURE_JTAG", SRAM_PROGRAM_VERIFY_PURE_JTAG },
        { "JTAG_MCU_SEL", JTAG_MCU_SEL },
        { "SRAM_PROGRAM", SRAM_PROGRAM },
        { "SRAM_PROGRAM_AND_VERIFY", SRAM_PROGRAM_AND_VERIFY },
        { "SRAM_READ", SRAM_READ },
        { "EMBEDED_FLASH_ERASE_PROGRAM", EMBEDED_FLASH_ERASE_PROGRAM },
        { "EMBEDED_FLASH_ERASE_PROGRAM_VERIFY", EMBEDED_FLASH_ERASE_PROGRAM_VERIFY },
        { "EMBEDED_FLASH_ERASE_ONLY", EMBEDED_FLASH_ERASE_ONLY },
        { "EMBEDED_FLASH2ND_ERASE_PROGRAM", EMBEDED_FLASH2ND_ERASE_PROGRAM },
        { "EMBEDED_FLASH2ND_ERASE_PROGRAM_VERIFY", EMBEDED_FLASH2ND_ERASE_PROGRAM_VERIFY },
        { "EMBEDED_FLASH2ND_ERASE_ONLY", EMBEDED_FLASH2ND_ERASE_ONLY },
        { "MCU_FW_ERASE", MCU_FW_ERASE },
        { "MCU_FW_ERASE_PROGRAM", MCU_FW_ERASE_PROGRAM },
        { "MCU_FW_ERASE_PROGRAM_VERIFY", MCU_FW_ERASE_PROGRAM_VERIFY },
        { "MCU_FW_ERASE_PROGRAM_VERIFY_SECURITY_OTP", MCU_FW_ERASE_PROGRAM_VERIFY_SECURITY_OTP },
        { "SEC_FW_ERASE_PROGRAM_ACBIN_VERIFY", SEC_FW_ERASE_PROGRAM_ACBIN_VERIFY },
        { "SEC_CSR_ERASE_PROGRAM_VERIFY", SEC_CSR_ERASE_PROGRAM_VERIFY },
        { "SEC_ACBIN_READ", SEC_ACBIN_READ },
        { "SEC_ACBIN_READ_RES", SEC_ACBIN_READ_RES },
        { "EMBEDED_FLASH_ERASE_PROGRAM_BOOT", EMBEDED_FLASH_ERASE_PROGRAM_BOOT },
        { "EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_BOOT", EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_BOOT },
        { "EMBEDED_FLASH_ERASE_PROGRAM_BK", EMBEDED_FLASH_ERASE_PROGRAM_BK },
        { "EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_BK", EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_BK },
        { "EMBEDED_FLASH_ERASE_ONLY_BK", EMBEDED_FLASH_ERASE_ONLY_BK },
        { "EXTEND_FLASH_EXPORT", EXTEND_FLASH_EXPORT },
        { "EXTEND_FLASH_IMPORT", EXTEND_FLASH_IMPORT },
        { "EXTEND_FLASH_ADDR_4BYTES_ENABLE", EXTEND_FLASH_ADDR_4BYTES_ENABLE },
        { "EXTEND_FLASH_ADDR_4BYTES_DISABLE", EXTEND_FLASH_ADDR_4BYTES_DISABLE },
        { "EXTEND_FLASH_ERASE_PROGRAM", EXTEND_FLASH_ERASE_PROGRAM },
        { "EXTEND_FLASH_ERASE_PROGRAM_VERIFY", EXTEND_FLASH_ERASE_PROGRAM_VERIFY },
        { "EXTEND_FLASH_READ_AND_SAVE", EXTEND_FLASH_READ_AND_SAVE },
        { "EXTEND_FLASH_ERASE_ONLY", EXTEND_FLASH_ERASE_ONLY },
        { "EXTEND_FLASH_VERIFY", EXTEND_FLASH_VERIFY },
        { "EXTEND_FLASH_ERASE_PROGRAM_IN_BSCAN", EXTEND_FLASH_ERASE_PROGRAM_IN_BSCAN },
        { "EXTEND_FLASH_ERASE_PROGRAM_VERIFY_IN_BSCAN", EXTEND_FLASH_ERASE_PROGRAM_VERIFY_IN_BSCAN },
        { "EXTEND_FLASH_ERASE_ONLY_IN_BSCAN", EXTEND_FLASH_ERASE_ONLY_IN_BSCAN },
        { "EXTEND_FLASH_VERIFY_IN_BSCAN", EXTEND_FLASH_VERIFY_IN_BSCAN },
        { "EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM", EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM },
        { "EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM_VERIFY", EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM_VERIFY },
        { "EXTEND_FLASH_RISCV_BIN_PROGRAM", EXTEND_FLASH_RISCV_BIN_PROGRAM },
        { "MFGWRITEIFREF", MFGWRITEIFREF },
        { "BSDL_READ", BSDL_READ },
        { "SLAVE_SPI_PROGRAM", SLAVE_SPI_PROGRAM },
        { "SLAVE_SPI_READ_ID", SLAVE_SPI_READ_ID },
        { "SLAVE_SPI_SCAN_EXFLASH", SLAVE_SPI_SCAN_EXFLASH },
        { "SLAVE_SPI_PROGRAM_EXFLASH", SLAVE_SPI_PROGRAM_EXFLASH },
        { "SERIAL_PROGRAM", SERIAL_PROGRAM },
        { "REPORRAM", REPORRAM },
        { "SRAM_ERASE", SRAM_ERASE },
    };
    return table;
}

// Built and returned in the same way as operationLabels(), but the rows do not line up with it:
// row 0 is BYPASS there and MCU_FW_ERASE_PROGRAM_VERIFY_SECURITY_OTP_DES here, while BYPASS_DES is
// row 9. Some labels, such as SRAM_READ and BSDL_READ, have no description, so a lookup by name
// must handle a miss.
const std::vector<std::pair<std::string, std::string>> &operationDescriptions()
{
    static const std::vector<std::pair<std::string, std::string>> table {
        { "MCU_FW_ERASE_PROGRAM_VERIFY_SECURITY_OTP_DES", MCU_FW_ERASE_PROGRAM_VERIFY_SECURITY_OTP_DES },
        { "SEC_FW_ERASE_PROGRAM_ACBIN_DES", SEC_FW_ERASE_PROGRAM_ACBIN_DES },
        { "EXTEND_FLASH_EXPORT_DES", EXTEND_FLASH_EXPORT_DES },
        { "EXTEND_FLASH_IMPORT_DES", EXTEND_FLASH_IMPORT_DES },
        { "EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM_DES", EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM_DES },
        { "EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM_VERIFY_DES",
            EXTEND_FLASH_RISCV_BIN_ERASE_PROGRAM_VERIFY_DES },
        { "EXTEND_FLASH_RISCV_BIN_PROGRAM_DES", EXTEND_FLASH_RISCV_BIN_PROGRAM_DES },
        { "REPORRAM_DES", REPORRAM_DES },
        { "SRAM_ERASE_DES", SRAM_ERASE_DES },
        { "BYPASS_DES", BYPASS_DES },
        { "READ_ID_CODE_DES", READ_ID_CODE_DES },
        { "READ_USER_CODE_DES", READ_USER_CODE_DES },
        { "READ_STATUS_REGISTER_DES", READ_STATUS_REGISTER_DES },
        { "SRAM_PROGRAM_PURE_JTAG_DES", SRAM_PROGRAM_PURE_JTAG_DES },
        { "SRAM_PROGRAM_DES", SRAM_PROGRAM_DES },
        { "SRAM_PROGRAM_AND_VERIFY_DES", SRAM_PROGRAM_AND_VERIFY_DES },
        { "JTAG_MCU_SEL_DES", JTAG_MCU_SEL_DES },
        { "EMBEDED_FLASH_ERASE_PROGRAM_DES", EMBEDED_FLASH_ERASE_PROGRAM_DES },
        { "EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_DES", EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_DES },
        { "EMBEDED_FLASH_ERASE_ONLY_DES", EMBEDED_FLASH_ERASE_ONLY_DES },
        { "EMBEDED_FLASH2ND_ERASE_PROGRAM_DES", EMBEDED_FLASH2ND_ERASE_PROGRAM_DES },
        { "EMBEDED_FLASH2ND_ERASE_PROGRAM_VERIFY_DES", EMBEDED_FLASH2ND_ERASE_PROGRAM_VERIFY_DES },
        { "EMBEDED_FLASH2ND_ERASE_ONLY_DES", EMBEDED_FLASH2ND_ERASE_ONLY_DES },
        { "EMBEDED_FLASH_ERASE_PROGRAM_DES_BK", EMBEDED_FLASH_ERASE_PROGRAM_DES_BK },
        { "EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_DES_BK", EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_DES_BK },
        { "EMBEDED_FLASH_ERASE_ONLY_DES_BK", EMBEDED_FLASH_ERASE_ONLY_DES_BK },
        { "EXTEND_FLASH_ERASE_PROGRAM_DES", EXTEND_FLASH_ERASE_PROGRAM_DES },
        { "EXTEND_FLASH_PROGRAM_DES", EXTEND_FLASH_PROGRAM_DES },
        { "EXTEND_FLASH_ERASE_PROGRAM_VERIFY_DES", EXTEND_FLASH_ERASE_PROGRAM_VERIFY_DES },
        { "EXTEND_FLASH_ERASE_ONLY_DES", EXTEND_FLASH_ERASE_ONLY_DES },
        { "EXTEND_FLASH_VERIFY_DES", EXTEND_FLASH_VERIFY_DES },
        { "EXTEND_FLASH_PROGRAM_IN_BSCAN_DES", EXTEND_FLASH_PROGRAM_IN_BSCAN_DES },
        { "EXTEND_FLASH_ERASE_ONLY_IN_BSCAN_DES", EXTEND_FLASH_ERASE_ONLY_IN_BSCAN_DES },
        { "EXTEND_FLASH_ERASE_PROGRAM_IN_BSCAN_DES", EXTEND_FLASH_ERASE_PROGRAM_IN_BSCAN_DES },
        { "EXTEND_FLASH_ERASE_PROGRAM_VERIFY_IN_BSCAN_DES", EXTEND_FLASH_ERASE_PROGRAM_VERIFY_IN_BSCAN_DES },
        { "EXTEND_FLASH_VERIFY_IN_BSCAN_DES", EXTEND_FLASH_VERIFY_IN_BSCAN_DES },
    };
    return table;
}

// An ordinary text of four characters, neither empty nor a null pointer; test for it by comparing
// strings.
const std::string NULL_TEXT = "Null";
// Equal to SETTINGS_ORGANISATION in the header, yet settings() does not use this constant, so a
// change here does not move the settings store.
const std::string QUARNEL = "QUARNEL";
// Both the constructor default of DeviceLine and DeviceLine::reset() use this constant, so they
// stay in step when it changes.
const std::string GENERAL = "GENERAL";

// ---- Operation ----

namespace {
// Guards the reader held by installedReader(). std::mutex has a constexpr constructor, so it is
// ready even for a call made while other globals are still being initialised.
std::mutex g_readerMutex;
// Hands out the one stored reader, which is empty until one is installed. The reference is to
// shared state, so hold g_readerMutex for as long as it is used. Being a local static, it is
// constructed before its first use whatever the initialisation order of the source files.
BitstreamIdcodeReader &installedReader()
{
    static BitstreamIdcodeReader reader;
    return reader;
}
} // namespace

// Replaces the earlier reader for later checks. A check already under way keeps the copy it took,
// so objects captured by the old reader must stay alive until such checks have finished.
void setBitstreamIdcodeReader(BitstreamIdcodeReader reader)
{
    std::lock_guard<std::mutex> lock(g_readerMutex);
    installedReader() = std::move(reader);
}

// Each parameter has a default in the header, so this is also the default constructor that reset()
// depends on. Inside the brackets a name means the parameter and outside them the member. Fields
// not listed, such as checksum, userCode and the firmware file names, start empty.
Operation::Operation(std::string accessMode, std::string operation, std::string fsFileName,
    std::string flashType, std::string spiStartAddr)
    : accessMode(std::move(accessMode))
    , operation(std::move(operation))
    , fsFileName(std::move(fsFileName))
    , flashType(std::move(flashType))
    , spiStartAddr(std::move(spiStartAddr))
    , outputfilename("output")
    , mfgiref("00000")
{
}

// Takes a copy of the installed reader and leaves the decision to the overload below.
bool Operation::checkFile(const std::string &filename, const std::string &idcode) const
{
    // Declared outside the inner block so that the copy outlives the lock.
    BitstreamIdcodeReader reader;
    {
        // The lock covers the copying only. Reading a file may take long, and a reader that itself
        // called setBitstreamIdcodeReader() or this overload would deadlock if the mutex, which is
        // not recursive, were still held.
        std::lock_guard<std::mutex> lock(g_readerMutex);
        reader = installedReader();
    }
    // An empty copy is passed on as it is: a ".bin" name still succeeds, and other names raise the
    // error there.
    return checkFile(filename, idcode, reader);
}

// The name is tested before the reader, so a ".bin" file is accepted without being opened, without
// looking at the IDCODE and even with no reader installed. Swapping the two tests would make such
// files fail when no reader is set.
bool Operation::checkFile(
    const std::string &filename, const std::string &idcode, const BitstreamIdcodeReader &reader) const
{
    static const std::string binEnding = ".bin";
    // The length test comes first because the subtraction is unsigned and would wrap for a shorter
    // name. "a.bin" has 5 characters, so the 4 from position 1 are compared and match; "bin" has 3
    // and is turned down at once; "a.BIN" does not match and goes to the reader.
    if (filename.size() >= binEnding.size()
        && filename.compare(filename.size() - binEnding.size(), binEnding.size(), binEnding) == 0)
        return true;
    // Calling an empty std::function would throw std::bad_function_call; this gives an error that
    // names the file instead.
    if (!reader)
        throw Error("checkFile: no bitstream reader is installed to read " + filename);
    // Compares text and not numbers: letter case, a prefix or leading zeros make a difference, so
    // the caller must write the IDCODE just as the reader returns it.
    return reader(filename) == idcode;
}

// Assigns a default-built Operation over this one, so a field added later is covered without a
// change here. The result is the class defaults, not the arguments this object was built with. The
// object keeps its address, so lines that share it see the reset values.
void Operation::reset()
{
    *this = Operation();
}

// ---- DeviceLine ----

DeviceLine::DeviceLine(bool enable, std::string vendor, std::string family, std::string devName,
    std::shared_ptr<Operation> operation, std::string package, std::string boundaryData, std::string bsdlFile,
    std::string idcode)
    : enable(enable)
    , vendor(std::move(vendor))
    , family(std::move(family))
    , devName(std::move(devName))
    , operation(operation ? std::move(operation) : std::make_shared<Operation>())
    , package(std::move(package))
    , boundaryData(std::move(boundaryData))
    , bsdlFile(std::move(bsdlFile))
    , idcode(std::move(idcode))
    , IRLength(8)
{
}

// Expects operation to be non-null. The constructor ensures this by making a new Operation when
// given none, but the member is public, so code that assigns it must keep the rule.
void DeviceLine::reset()
{
    vendor = GENERAL;
    // The constructor defaults for family, devName and package are literals in the header, whereas
    // this method uses constants. Change both together, or a reset line will differ from a new
    // one.
    family = GENERAL_JTAG_DEVICE;
    devName = JTAG_NOP;
    // Resets the job through the pointer instead of replacing it, so lines sharing this Operation
    // go on sharing it and lose their job settings too.
    operation->reset();
    package = ALL;
}

// ---- time formatting ----

namespace {

// The conversions of the C library's strftime (C99 and POSIX); anything else is refused
// rather than handed to the platform, whose treatment of unknown directives differs.
bool isKnownDirective(char c)
{
    // The test for the null character is needed because strchr also finds the terminator of the
    // list, which would let a '%' followed by a null character pass as known.
    return c != '\0' && std::strchr("aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ%", c) != nullptr;
}

// Walks the format one directive at a time and throws at the first bad one. Just one character may
// follow the '%', so flags, widths and the E and O modifiers, as in "%-d", "%5Y" or "%Ey", are
// refused.
void checkFormat(const std::string &format)
{
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        // Must come before the next character is read. For "100%" the sign is at index 3 and the
        // length is 4, so 3 + 1 >= 4 and the format is refused.
        if (i + 1 >= format.size())
            throw ValueError("timestamp_to_format: format ends with a lone '%': '" + format + "'");
        if (!isKnownDirective(format[i + 1]))
            throw ValueError(std::string("timestamp_to_format: unknown directive '%") + format[i + 1]
                + "' in '" + format + "'");
        // Steps over the directive's letter. Without it, the second sign of "%%" would be taken
        // for the start of another directive and a valid format would be refused.
        ++i;
    }
}

} // namespace

// Checks the format first, then settles the instant, converts it to local time and formats it. A
// bad format is thus reported even if the timestamp is bad as well.
std::string timestamp_to_format(std::optional<double> timestamp, const std::string &_format)
{
    checkFormat(_format);

    std::time_t when;
    // The test is on the value before rounding: 0.0 and -0.0 mean now, but 0.5 goes to the other
    // branch and is floored to the epoch itself.
    if (!timestamp || *timestamp == 0.0) {
        when = std::time(nullptr);
    } else {
        // Rounds down and not towards zero, so instants before the epoch fall in the right second:
        // -0.5 becomes -1, where a plain cast would give 0.
        const double t = std::floor(*timestamp);
        // Runs before the cast because converting a NaN, an infinity or a value outside the
        // integer's range is undefined behaviour. The bounds lie just inside those of a signed
        // 64-bit integer, about 9.223e18.
        if (!std::isfinite(t) || t < -9.2e18 || t > 9.2e18)
            throw ValueError("timestamp_to_format: timestamp out of range");
        when = static_cast<std::time_t>(t);
        // Converts back and refuses a value that came out different. With a 64-bit time_t, whole
        // values within the bounds above come back unchanged.
        if (static_cast<double>(when) != t)
            throw ValueError("timestamp_to_format: timestamp out of range");
    }
    std::tm local {};
    // localtime_r fills the caller's own structure, so concurrent calls do not overwrite each
    // other's result as they could with localtime. It can still fail for values that passed the
    // range test: 9e18 seconds is some 285 billion years, too many for the int that holds the
    // year.
    if (!localtime_r(&when, &local))
        throw ValueError("timestamp_to_format: the instant cannot be converted to local time");

    // An empty format would make strftime return 0 at each buffer size, so the loop below would
    // run to its limit for nothing. Placed after the conversion, this still lets a bad timestamp
    // throw.
    if (_format.empty())
        return std::string();
    // strftime reports 0 both for "too small" and for an empty result: grow a few times, then
    // take an empty result as what it is.
    for (std::size_t size = 64 + _format.size() * 4; size <= (1u << 20); size *= 4) {
        // The default format has 17 characters, so the first buffer has 64 + 17 * 4 = 132 bytes,
        // ample for its usual 19 characters and the terminator. Later tries would use 528, 2112
        // and so on, up to 1 MiB.
        std::vector<char> buf(size);
        // The count leaves out the terminating null. When it is 0 the buffer's content is
        // unspecified, so the text is taken only when n is positive.
        const std::size_t n = std::strftime(buf.data(), buf.size(), _format.c_str(), &local);
        if (n > 0)
            return std::string(buf.data(), n);
    }
    // Reached when the result is truly empty, for example "%p" in a locale that has no AM/PM
    // texts.
    return std::string();
}

} // namespace vx
