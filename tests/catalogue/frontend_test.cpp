/*
 * Pins the texts, records and helpers that the front end shows or stores: mode names, operation
 * labels and descriptions, the operation and device-line records, the bitstream check and time
 * formatting. Texts are compared letter for letter, since a changed blank or spelling is a visible
 * change. Labels and descriptions are checked twice, by literal samples and by rules that run over
 * whole groups. The bitstream check uses a reader held in module-wide state, which its test must
 * clear again.
 */
#include "base/errors.h"
#include "catalogue/devices.h"
#include "catalogue/frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <regex>
#include <set>

TEST(FrontEnd, VersionTextsAndKeys)
{
    // The trailing blank belongs to the version text.
    EXPECT_EQ(vx::version, "91209 Beta ");
    EXPECT_EQ(vx::version_cli, "91209 Beta ");
    EXPECT_EQ(vx::version_op, "2.1.0");
    EXPECT_EQ(vx::VXKeys::fsFilename, "fsFile");
    EXPECT_EQ(vx::VXKeys::spiDevice, "spiDevice");
    EXPECT_EQ(vx::VXKeys::shiftIR_len, "shiftIR_len");
    EXPECT_EQ(vx::VXKeys::pwdofflineprogramer, "pwdop");
    EXPECT_EQ(vx::VXKeys::spiexportfilename, "");
    EXPECT_EQ(vx::VXKeys::spiimportfilename, "");
    EXPECT_EQ(vx::NULL_TEXT, "Null");
    EXPECT_EQ(vx::QUARNEL, "QUARNEL");
    EXPECT_EQ(vx::GENERAL, "GENERAL");
}

TEST(FrontEnd, SettingsStoreNames)
{
    EXPECT_EQ(vx::settings().organizationName(), "QUARNEL");
    EXPECT_EQ(vx::settings().applicationName(), "fpgaprog");
    EXPECT_EQ(vx::settings().scope(), QSettings::UserScope);
}

TEST(FrontEnd, AccessModes)
{
    // The pairs hold references to the library's constants, not copies. Spellings such as
    // "Backgroud" and the blank that ends "MCU Mode " are part of the expected text.
    const std::pair<const std::string &, const char *> modes[] = {
        { vx::JTAG_MODE, "JTAG Mode" },
        { vx::SRAM_MODE, "SRAM Mode" },
        { vx::EMBEDED_FLASH_MODE, "Embedded Flash Mode" },
        { vx::EMBEDED_FLASH2ND_MODE, "Embedded Flash 2nd Mode" },
        { vx::EMBEDED_FLASH_BACKGROUND_MODE, "Embedded Flash Backgroud Mode" },
        { vx::EXTEND_FLASH_MODE, "External Flash Mode" },
        { vx::SLAVE_SPI_MODE, "Slave SPI Mode" },
        { vx::SERIAL_MODE, "Serial Mode" },
        { vx::NONQUARNEL_MODE, "General JTAG" },
        { vx::MCU_MODE, "MCU Mode " },
        { vx::SECUREFPGA_MODE, "SecureFPGA Mode" },
    };
    for (const auto &m : modes)
        EXPECT_EQ(m.first, m.second);
}

// A literal sample of the labels; the rules that hold for the whole list are tested in
// `LabelRules`.
TEST(FrontEnd, LiteralOperationLabels)
{
    const std::pair<const std::string &, const char *> labels[] = {
        { vx::BYPASS, "Bypass" },
        { vx::READ_ID_CODE, "Read Device Codes" },
        { vx::SRAM_PROGRAM_PURE_JTAG, "SRAM Program JTAG 1149" },
        { vx::SRAM_PROGRAM_VERIFY_PURE_JTAG, "SRAM Program,Verify JTAG 1149" },
        { vx::SRAM_PROGRAM_AND_VERIFY, "SRAM Program and Verify" },
        { vx::EMBEDED_FLASH2ND_ERASE_ONLY, "embFlash 2nd Erase Only" },
        { vx::EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_BOOT, "embFlash Erase,Program,Verify,Reprogram" },
        { vx::EMBEDED_FLASH_ERASE_ONLY_BK, "embFlash Backgroud Erase Only " },
        { vx::MCU_FW_ERASE, "Firmware Erase Only" },
        { vx::MCU_FW_ERASE_PROGRAM_VERIFY_SECURITY_OTP, "Firmware Erase,Program Securely" },
        { vx::SEC_ACBIN_READ_RES, "Authentication Code Read back from VX1PS-2C" },
        { vx::EXTEND_FLASH_ADDR_4BYTES_ENABLE, "exFlash Address 4 Bytes Mode Enable" },
        { vx::EXTEND_FLASH_ERASE_ONLY, "exFlash Bulk Erase" },
        { vx::EXTEND_FLASH_VERIFY_IN_BSCAN, "exFlash Verify in bscan" },
        { vx::EXTEND_FLASH_RISCV_BIN_PROGRAM, "exFlash C Bin Program" },
        { vx::MFGWRITEIFREF, "MFG Write iRef" },
        { vx::BSDL_READ, "bsdl read" },
        { vx::SLAVE_SPI_PROGRAM, "Slave SPI Program SRAM" },
        { vx::REPORRAM, "Reprogram" },
        { vx::SRAM_ERASE, "SRAM Erase" },
        { vx::EXTEND_FLASH_EXPORT, "exFlash Export" },
    };
    for (const auto &l : labels)
        EXPECT_EQ(l.first, l.second);
}

TEST(FrontEnd, LabelRules)
{
    const auto &labels = vx::operationLabels();
    // Checked fatally because `front()` and `back()` below need a list that is not empty.
    ASSERT_EQ(labels.size(), 54u);
    EXPECT_EQ(labels.front().first, "BYPASS");
    EXPECT_EQ(labels.back().first, "SRAM_ERASE");
    // The first matching prefix wins, so the RISCV row must stand before the plain "EXTEND_FLASH_"
    // row. Otherwise `EXTEND_FLASH_RISCV_BIN_PROGRAM` would only be tested for "exFlash " and not
    // for "exFlash C Bin ".
    const std::pair<const char *, const char *> areas[] = {
        { "EMBEDED_FLASH2ND_", "embFlash 2nd " },
        { "EMBEDED_FLASH_", "embFlash " },
        { "MCU_FW_", "Firmware " },
        { "EXTEND_FLASH_RISCV_BIN_", "exFlash C Bin " },
        { "EXTEND_FLASH_", "exFlash " },
        { "SLAVE_SPI_", "Slave SPI " },
        { "SERIAL_", "Serial " },
        { "SRAM_", "SRAM " },
    };
    for (const auto &entry : labels) {
        SCOPED_TRACE(entry.first);
        const std::string &name = entry.first;
        const std::string &label = entry.second;
        for (const auto &area : areas) {
            // `rfind` with position 0 can match only at the start, which makes it a starts-with
            // test.
            if (name.rfind(area.first, 0) == 0) {
                // The `_BK` ending overrules the area's prefix: `EMBEDED_FLASH_ERASE_ONLY_BK`
                // starts with "embFlash Backgroud " although its name matches the plain
                // embedded-flash row.
                if (name.size() >= 3 && name.compare(name.size() - 3, 3, "_BK") == 0)
                    EXPECT_EQ(label.rfind("embFlash Backgroud ", 0), 0u);
                else
                    EXPECT_EQ(label.rfind(area.second, 0), 0u);
                break;
            }
        }
        if (name.find("_IN_BSCAN") != std::string::npos) {
            // " in bscan" is nine characters long, as is "Reprogram" below. On a shorter label the
            // start position would wrap round and `substr` would throw, which also fails the test.
            EXPECT_EQ(label.substr(label.size() - 9), " in bscan");
        }
        if (name.size() > 5 && name.compare(name.size() - 5, 5, "_BOOT") == 0) {
            EXPECT_EQ(label.substr(label.size() - 9), "Reprogram");
        }
        EXPECT_EQ(label.find(", "), std::string::npos); // steps are joined without a blank
    }
}

TEST(FrontEnd, Descriptions)
{
    const std::string f25 = "Make sure the config frequency in fs-file is less than 25Mhz.";
    const std::string m011 = "Make sure the config mode is \"011\".";
    const std::string f60b
        = "Make sure the config frequency in fs-file is less than 60Mhz ( >30Mhz must set FASTREAD_N pin ).";
    // Differs from `f60b` only in having no blank before the closing parenthesis. The in-bscan
    // descriptions use this form and the others that one, so the two must not be merged.
    const std::string f60
        = "Make sure the config frequency in fs-file is less than 60Mhz ( >30Mhz must set FASTREAD_N pin).";
    EXPECT_EQ(vx::operationDescriptions().size(), 36u);
    EXPECT_EQ(vx::BYPASS_DES, "Enable bypass state.");
    EXPECT_EQ(vx::READ_USER_CODE_DES, "Read the device current USER CODE.");
    EXPECT_EQ(vx::SRAM_ERASE_DES, "SRAM Erase.");
    EXPECT_EQ(vx::REPORRAM_DES, "Reprogram(reconfig) FPGA SRAM from (ex)flash.");
    EXPECT_EQ(vx::EXTEND_FLASH_EXPORT_DES, vx::EXTEND_FLASH_EXPORT);
    EXPECT_EQ(vx::EXTEND_FLASH_RISCV_BIN_PROGRAM_DES, "exFlash C Bin Program without erasure.");
    EXPECT_EQ(vx::EMBEDED_FLASH_ERASE_PROGRAM_DES, "Erase and program the embedded flash.\n" + f25);
    EXPECT_EQ(
        vx::EXTEND_FLASH_ERASE_ONLY_IN_BSCAN_DES, "Erase the whole external SPI flash in any config mode.");
    EXPECT_EQ(
        vx::EXTEND_FLASH_PROGRAM_IN_BSCAN_DES, "Program the external SPI flash in any config mode.\n" + f60);

    auto line = [](const std::string &text, int n) {
        std::size_t start = 0;
        for (int i = 0; i < n; ++i) {
            start = text.find('\n', start);
            if (start == std::string::npos)
                return std::string("<none>");
            ++start;
        }
        return text.substr(start, text.find('\n', start) - start);
    };
    for (const std::string *d :
        { &vx::EMBEDED_FLASH_ERASE_PROGRAM_DES, &vx::EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_DES,
            &vx::EMBEDED_FLASH2ND_ERASE_PROGRAM_DES, &vx::EMBEDED_FLASH2ND_ERASE_PROGRAM_VERIFY_DES,
            &vx::EMBEDED_FLASH_ERASE_PROGRAM_DES_BK, &vx::EMBEDED_FLASH_ERASE_PROGRAM_VERIFY_DES_BK })
        EXPECT_EQ(line(*d, 1), f25) << *d;
    // These need a set config mode, so the mode line comes first and pushes the frequency to the
    // third line.
    for (const std::string *d : { &vx::EXTEND_FLASH_ERASE_PROGRAM_DES, &vx::EXTEND_FLASH_PROGRAM_DES,
             &vx::EXTEND_FLASH_ERASE_PROGRAM_VERIFY_DES, &vx::EXTEND_FLASH_VERIFY_DES }) {
        EXPECT_EQ(line(*d, 1), m011) << *d;
        EXPECT_EQ(line(*d, 2), f60b) << *d;
    }
    EXPECT_EQ(line(vx::EXTEND_FLASH_ERASE_ONLY_DES, 1), m011);
    // A bulk erase names the config mode but no frequency limit.
    EXPECT_EQ(line(vx::EXTEND_FLASH_ERASE_ONLY_DES, 2), "<none>");
    // The in-bscan operations work in any config mode, so the mode line is absent and the
    // frequency moves up to the second line.
    for (const std::string *d :
        { &vx::EXTEND_FLASH_PROGRAM_IN_BSCAN_DES, &vx::EXTEND_FLASH_ERASE_PROGRAM_IN_BSCAN_DES,
            &vx::EXTEND_FLASH_ERASE_PROGRAM_VERIFY_IN_BSCAN_DES, &vx::EXTEND_FLASH_VERIFY_IN_BSCAN_DES })
        EXPECT_EQ(line(*d, 1), f60) << *d;
}

TEST(OperationRecord, InitialValuesAndReset)
{
    vx::Operation op;
    EXPECT_EQ(op.accessMode, "SRAM Mode");
    EXPECT_EQ(op.operation, "Read Device Codes");
    EXPECT_EQ(op.flashType, "Winbond W25Q64");
    EXPECT_EQ(op.spiStartAddr, "0x000000");
    EXPECT_EQ(op.outputfilename, "output");
    EXPECT_EQ(op.mfgiref, "00000");
    for (const std::string *f :
        { &op.fsFileName, &op.checksum, &op.userCode, &op.acbinfilename, &op.csrbinfilename,
            &op.mcufwfilename, &op.uflashfilename, &op.spiexportfilename, &op.spiimportfilename })
        EXPECT_EQ(*f, "");

    // Every constructor argument differs from its default, so a field that `reset` forgets shows
    // up below.
    vx::Operation jtag(vx::JTAG_MODE, vx::SRAM_ERASE, "a.fs", "Winbond W25Q64FW", "0x001000");
    jtag.checksum = "1234";
    jtag.mfgiref = "10101";
    EXPECT_EQ(jtag.accessMode, "JTAG Mode");
    EXPECT_EQ(jtag.fsFileName, "a.fs");
    jtag.reset();
    EXPECT_EQ(jtag.accessMode, "SRAM Mode");
    EXPECT_EQ(jtag.operation, "Read Device Codes");
    EXPECT_EQ(jtag.fsFileName, "");
    EXPECT_EQ(jtag.flashType, "Winbond W25Q64");
    EXPECT_EQ(jtag.spiStartAddr, "0x000000");
    EXPECT_EQ(jtag.checksum, "");
    EXPECT_EQ(jtag.mfgiref, "00000");
}

// `checkFile` compares the IDCODE read from the file with the device's own. A stand-alone reader
// replaces real file access and counts its calls, which shows when the file is looked at.
TEST(OperationRecord, CheckFile)
{
    int reads = 0;
    const vx::BitstreamIdcodeReader reader = [&reads](const std::string &path) {
        ++reads;
        if (path == "missing.fs")
            throw vx::FileFormatError(path, 0, "cannot be read");
        return std::string("0000081B");
    };
    const vx::Operation op;
    // A name ending in ".bin" passes without being read, whatever the IDCODE, even if the file
    // does not exist.
    EXPECT_TRUE(op.checkFile("/does/not/exist.bin", "0000081B", reader));
    EXPECT_TRUE(op.checkFile("x.bin", "whatever", reader));
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(op.checkFile("x.fs", "0000081B", reader));
    // The two IDCODE texts are compared with case, so a lower-case digit is a mismatch.
    EXPECT_FALSE(op.checkFile("x.fs", "0000081b", reader));
    EXPECT_TRUE(op.checkFile("x.BIN", "0000081B", reader)); // read as a bitstream
    // The three calls since the last count each read the file once, including the one for "x.BIN",
    // since the ending is matched with case.
    EXPECT_EQ(reads, 3);
    // An error from the reader reaches the caller; it is not turned into a plain false.
    EXPECT_THROW(op.checkFile("missing.fs", "0000081B", reader), vx::FileFormatError);

    vx::setBitstreamIdcodeReader(nullptr);
    // Without a reader argument the installed one is used, and having none is an error. The ".bin"
    // name still passes because it needs no reader.
    EXPECT_THROW(op.checkFile("x.fs", "0000081B"), vx::Error);
    EXPECT_TRUE(op.checkFile("x.bin", "0000081B"));
    vx::setBitstreamIdcodeReader(reader);
    EXPECT_TRUE(op.checkFile("x.fs", "0000081B"));
    // The installed reader refers to the local `reads`, which dies with this test, so leaving it
    // in place would let a later call write to a dead variable.
    vx::setBitstreamIdcodeReader(nullptr);
}

TEST(DeviceLineRecord, DefaultsSharingAndReset)
{
    vx::DeviceLine line;
    EXPECT_TRUE(line.enable);
    EXPECT_EQ(line.vendor, "GENERAL");
    EXPECT_EQ(line.family, "General JTAG Device");
    EXPECT_EQ(line.devName, "JTAG_NOP");
    EXPECT_EQ(line.package, "All");
    EXPECT_EQ(line.IRLength, 8);
    ASSERT_TRUE(line.operation);
    EXPECT_EQ(line.operation->accessMode, "SRAM Mode");

    auto shared = std::make_shared<vx::Operation>(vx::JTAG_MODE);
    vx::DeviceLine a(true, vx::QUARNEL, vx::VX1P, vx::VX1P_4B, shared);
    vx::DeviceLine b(
        false, vx::QUARNEL, vx::VX1P, vx::VX1P_9, shared, vx::LQFP144, "bd", "f.bsdl", "1100381B");
    EXPECT_EQ(a.operation, b.operation);
    // Each default line creates an operation of its own; lines share one only when the caller
    // passes the same pointer.
    EXPECT_NE(vx::DeviceLine().operation, vx::DeviceLine().operation);

    b.IRLength = 10;
    const vx::Operation *before = b.operation.get();
    // Only vendor, family, device name and package go back to their defaults; the enable flag,
    // boundary data, BSDL file, IDCODE and IR length stay. The operation is reset in place and not
    // replaced, so line `a`, which shares it, changes from JTAG to SRAM mode too.
    b.reset();
    EXPECT_FALSE(b.enable);
    EXPECT_EQ(b.vendor, "GENERAL");
    EXPECT_EQ(b.family, "General JTAG Device");
    EXPECT_EQ(b.devName, "JTAG_NOP");
    EXPECT_EQ(b.package, "All");
    EXPECT_EQ(b.boundaryData, "bd");
    EXPECT_EQ(b.bsdlFile, "f.bsdl");
    EXPECT_EQ(b.idcode, "1100381B");
    EXPECT_EQ(b.IRLength, 10);
    EXPECT_EQ(b.operation.get(), before);
    EXPECT_EQ(b.operation->accessMode, "SRAM Mode");
    EXPECT_EQ(a.operation->accessMode, "SRAM Mode"); // the same object
}

TEST(TimeFormat, DefaultFormatAndNow)
{
    const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    const std::string now = vx::timestamp_to_format();
    EXPECT_TRUE(std::regex_match(now, shape)) << now;
    // Zero means now, not the epoch.
    const std::string zero = vx::timestamp_to_format(0.0, "%Y");
    EXPECT_GE(std::stoi(zero), 2020);
    // Leaving the instant out and passing 0.0 must give the same year, the current one.
    EXPECT_EQ(vx::timestamp_to_format(std::nullopt, "%Y"), zero);
}

TEST(TimeFormat, GivenInstantInLocalTime)
{
    const double t = 1575900330.75; // fractions are dropped
    std::time_t tt = 1575900330;
    std::tm local {};
    localtime_r(&tt, &local);
    char expected[64];
    // The expected text is built with the C library in the machine's own time zone, so the test
    // holds wherever it runs.
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(vx::timestamp_to_format(t), expected);
    // A doubled percent sign gives one. The date and its blank fill positions 0 to 10, so the hour
    // is the two characters from 11.
    EXPECT_EQ(vx::timestamp_to_format(t, "100%% at %H"), "100% at " + std::string(expected).substr(11, 2));
    EXPECT_EQ(vx::timestamp_to_format(t, "no directives"), "no directives");
    EXPECT_EQ(vx::timestamp_to_format(t, ""), "");
}

TEST(TimeFormat, UnknownDirectivesAndBadInstantsAreRefused)
{
    // Some C libraries accept "%-d" and "%Ey", so the refusal has to come from the formatter's own
    // check. A lone percent sign at the end is refused as well.
    for (const char *format : { "%Q", "%", "abc %", "%Y-%K", "%!", "%-d", "%Ey" }) {
        SCOPED_TRACE(format);
        // The instant is a valid one, so only the format can cause the error.
        EXPECT_THROW(vx::timestamp_to_format(1.0e9, format), vx::ValueError);
    }
    EXPECT_THROW(vx::timestamp_to_format(std::nan("")), vx::ValueError);
    EXPECT_THROW(vx::timestamp_to_format(std::numeric_limits<double>::infinity()), vx::ValueError);
    // This value is finite but far beyond any 64-bit count of seconds. Converting it to an integer
    // would be undefined behaviour, so the range has to be checked before the conversion.
    EXPECT_THROW(vx::timestamp_to_format(1e300), vx::ValueError);
}
