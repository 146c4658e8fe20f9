#pragma once

#include "bitstream/byte_list.h"
#include "jtag/base_jtag_mode.h"
#include "jtag/mpsse.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// write and read embedded flash
///
/// Programs, reads, verifies and erases the embedded flash of the VX1P families over JTAG.
/// The flash is organised in rows (X addresses) of 64 words (Y addresses) of 4 bytes; the
/// first byte of a word in row order is its most significant byte. Row data is a list of
/// byte texts of two hex digits each (either letter case).
///
/// Every operation expects an open cable with the TAP in Run-Test/Idle and leaves it there.
/// Arguments are checked before anything is queued (vx::ValueError); errors of the cable
/// layer reach the caller, except a failed write, which flushSendBuffer() reports. The image
/// and MCU-family operations read and check every input file before anything is sent: a bad
/// one is an error message, and the device is left as it was.
class EMBFlash_Program : public Base_JTAG_Mode {
public:
    // Geometry.
    static constexpr int kWordsPerRow = 64;
    static constexpr int kBytesPerWord = 4;
    static constexpr int kBytesPerRow = kWordsPerRow * kBytesPerWord;
    /// Row numbers have 26 bits: the row-address scan holds them above six zero bits.
    static constexpr long long kRowCount = 1LL << 26;

    // Waits of the row writes, in ns, as passed to run_test() and loop_in_RTI(); the word and
    // row waits and the erase pulses are the flash kind's (vx::flashKinds()).
    /// loop_in_RTI before the row address (rows above 0) and after it, every flash kind.
    static constexpr double kAddressWaitNs = 15400;
    /// loop_in_RTI between the read instruction and the start row address.
    static constexpr double kReadModeWaitNs = 560;

    // Waits and pauses of the erase.
    static constexpr int kEraseAttempts = 5;
    /// loop_in_RTI of the configuration clear before a TSMC and a ZOVAV erase.
    static constexpr double kTsmcClearWaitNs = 4000000;
    static constexpr double kZovavClearWaitNs = 10000000;
    /// loop_in_RTI before and in Shift-DR, ahead of the TSMC erase pulse.
    static constexpr double kTsmcPulseSetupNs = 2500;
    /// Word scans of the ZOVAV erase, ahead of its pulse.
    static constexpr int kZovavEraseScans = 65;
    static constexpr double kZovavClearPauseSeconds = 0.1;
    static constexpr double kZovavErasePauseSeconds = 1.0;
    static constexpr double kReprogramPauseSeconds = 0.5;

    // Whole images.
    /// Rows of the main array on every device with embedded flash.
    static constexpr int kMainArrayRows = 1024;
    /// Pauses of the image programming, in seconds.
    static constexpr double kPrepareResetPauseSeconds = 1.0;
    static constexpr double kPrepareErasePauseSeconds = 0.1;
    static constexpr double kBeforeEndingPauseSeconds = 0.1;
    static constexpr double kTsmcRestartPauseSeconds = 1.0;
    static constexpr double kNoVerifyPauseSeconds = 0.5;
    static constexpr double kStatusPauseSeconds = 0.5;
    /// The background ending's move from Capture-DR to Shift-IR: TMS 1, 1, 1, 1, 0, 0 through
    /// Update-DR, so the captured boundary register is updated without a shift.
    static inline const std::string kCaptureToShiftIr = mpsse::text(mpsse::tmsMove("111100")).c_str();

    // The MCU-family part: firmware from row 0, CSR rows, authentication-code (AC) rows.
    static constexpr int kCsrFirstRow = 504;
    static constexpr int kAcFirstRow = 508;
    /// Rows of the CSR data and of the AC data.
    static constexpr int kCsrRows = 4;
    static constexpr int kAcRows = 4;
    static constexpr int kCsrBytes = kCsrRows * kBytesPerRow;
    static constexpr int kAcBytes = kAcRows * kBytesPerRow;
    /// The readable marker row: all FF but word 7, which holds these bytes.
    static constexpr int kMarkerWord = 7;
    static inline const std::string kMarkerPattern = "F6F83F5F";

    // Texts.
    static inline const std::string kVerifying = "Verifying...";
    static inline const std::string kVerifyFailedAt = "Verify Failed at ";
    static inline const std::string kErasing = "Erasing embFlash ...";
    static inline const std::string kRetryErase = "Retry to Erase embFlash ...";
    static inline const std::string kPorVldLow = "POR/VLD Low!";
    /// Status register texts of a TSMC flash erased and restarted with nothing to boot.
    static inline const std::string kErasedStatus = "00019020";
    static inline const std::string kErasedStatusSecond = "00039020";
    static inline const std::string kReadingBitStream = "Reading BitStream File...";
    static inline const std::string kProgramming = "Programming";
    static inline const std::string kProgrammingRows = "Programming...";
    static inline const std::string kPreparing = "Preparing...";
    static inline const std::string kTerminated = "Terminated";
    static inline const std::string kVerifySuccess = "Verify success!";
    static inline const std::string kVerifyFailed = "Verify Failed!";
    static inline const std::string kFinished = "Finished!";
    static inline const std::string kStatusCode = "Status Code: 0x";
    static inline const std::string kNotWakesUp = "Finished, NOT wakes up";
    static inline const std::string kUserCode = "User Code: 0x";
    static inline const std::string kEraseFailed = "Erase Failed!";
    static inline const std::string kQuit = "Quit!";
    static inline const std::string kProgrammingAc = "Programming A.C. File";
    static inline const std::string kAcVerified = "AC File Program and Verify Successfully!";
    static inline const std::string kAcVerifyFailed = "AC File Program and Verify Failed!";
    static inline const std::string kAcFinished = "AC File Program Finished!";
    static inline const std::string kProgrammingCsr = "Programming CSR File";
    static inline const std::string kProgrammingCsrUpdate = "Programming CSR File.";
    static inline const std::string kCsrVerified = "CSR Program and Verify Successfully!";
    static inline const std::string kCsrVerifyFailed = "CSR Program and Verify Failed!";
    static inline const std::string kCsrFinished = "CSR Program Finished!";
    static inline const std::string kProgrammingFirmware = "Programming MCU Firmware";
    static inline const std::string kFirmwareVerified = "Program and Verify firmware successfully.";
    static inline const std::string kFirmwareVerifyFailed = "Program and Verify firmware Failed!";
    /// Followed by the backup file's path.
    static inline const std::string kAcSavedIn = "AC rows saved in ";
    static inline const std::string kAcKeptIn = "AC rows not written back: they are kept in ";
    /// Name of the AC backup files: kAcBackupStem-N kAcBackupSuffix.
    static inline const std::string kAcBackupStem = "ac-backup";
    static inline const std::string kAcBackupSuffix = ".bin";
    /// AC rows read blank before the erase: followed by the newest backup's path, the run
    /// stops; without a backup the run goes on after kAcReadBlank.
    static inline const std::string kAcBlankProgramBack
        = "The device's AC rows read blank: program back the AC image ";
    static inline const std::string kAcReadBlank = "The device's AC rows read blank: it holds no AC data";

    explicit EMBFlash_Program(QObject *parent = nullptr);

    /// When true, the row wait is the flash kind's page-erase row wait (longer on ZOVAV).
    bool ef_need_page_erase = false;
    /// Non-zero: write the flash without clearing or restarting the FPGA's configuration.
    int backgroundProgramming = 0;
    /// Outcome of the last verify: false until one has passed.
    bool ef_verified = false;
    /// Folder of the AC backup files of the CSR update and the firmware run (empty: the
    /// current folder).
    std::string ac_backup_folder;

    /// The AC backup file the last CSR update or firmware run kept because the AC rows were
    /// not written back and verified; empty when none was kept.
    const std::string &acBackupFile() const { return m_acBackupFile; }

    // ---- row writes ----

    /// Queues the row-address scan of row @p addr (value addr * 64, LSB first). Sends nothing.
    /// @throws vx::ValueError for a row outside 0 .. 2^26 - 1
    void jtag_ef_prog_write_one_X_address(long long addr);

    /// Queues the scan of one word. Sends nothing.
    /// @param Y_data_bytes the word's four byte texts in row order
    /// @throws vx::ValueError unless four texts of two hex digits are given
    void jtag_ef_prog_one_Y(const std::vector<std::string> &Y_data_bytes);

    /// Programs the words of @p data_bytes into row @p address, with the waits of the flash
    /// kind in eflash, in one USB write (with prefix devices the instruction scans go out
    /// on their own).
    /// @param data_bytes a multiple of four byte texts (256 for a whole row)
    /// @param ef_info program the information area instead of the main array
    /// @throws vx::ValueError for a row outside 0 .. 2^26 - 1, a length that is not a
    ///         multiple of four, or an entry that is not two hex digits
    void jtag_ef_prog_one_X(
        const std::vector<std::string> &data_bytes, long long address, bool ef_info = false);

    // ---- whole image ----

    /// Programs a configuration image into the erased embedded flash of the device with IDCODE
    /// @p deviceID: the device's boot pattern in front of it (none in MCU mode), the image rows,
    /// the device's user-flash rows from @p uflashfilename, an optional verify, then a restart
    /// from the flash with its status and user code reported, or in background mode no restart
    /// and EXTEST_INST loaded. Input files are read and checked before anything is sent; a bad
    /// one ends the operation with an error message. Outcome by messages only.
    /// @param bitStreamFile .fs or .bin image
    /// @param ef_info program and verify the information area instead of the main array
    /// @param mcu MCU-family image: no boot pattern, and the short ending
    /// @param uflashfilename user-flash data file; empty: none
    void jtag_ef_prog(const std::string &bitStreamFile, const std::string &deviceID, bool ef_info = false,
        bool verify = false, bool mcu = false, const std::string &uflashfilename = std::string());

    // ---- the MCU-family part (VX1PS-2C): AC rows, CSR rows, firmware ----

    /// Writes the AC rows 508 to 511 from @p acbuf or, when that is none or empty, from the AC
    /// image file @p acbinfilename (.bin of little-endian words or .ini); stamps the readable
    /// marker row over row 0 first when @p readable; verifies the four rows when @p verify;
    /// restarts the device (REPROGRAM). AC data shorter than the four rows (a file counted in
    /// its own bytes, before the reader's fill), or no usable file, ends the operation with an
    /// error message before anything is sent. Rows past 1024 bytes
    /// are neither written nor verified. Outcome by messages only; no AC byte reaches one.
    /// @throws vx::ValueError for an @p acbuf entry that is not two hex digits (nothing sent)
    void jtag_ef_prog_acbin(const std::optional<std::string> &acbinfilename = std::nullopt,
        const std::optional<std::vector<std::string>> &acbuf = std::nullopt, bool readable = true,
        bool verify = true);

    /// Reads the AC rows back with the second flash enabled, after one row read from row 0.
    /// @param output AC read-back file to write (none or empty: none): the list's bytes in
    ///        order, written in one step and readable by its owner only
    /// @param revert reverse every group of four entries (the AC image .bin layout)
    /// @return 1024 byte texts, row 508 first
    /// @throws vx::Error when the file cannot be written (after the whole JTAG sequence)
    std::vector<std::string> jtag_ef_read_acbin(
        const std::optional<std::string> &output = std::nullopt, bool revert = false);

    /// Writes a CSR file (.bin read as raw bytes, or .fs) into the erased CSR rows 504 to 507
    /// and verifies them when @p verify. No erase, no restart. A missing, unreadable or short
    /// file (fewer bytes of its own than the four rows need; the preamble a .fs file's list
    /// starts with counts) ends the operation with an error message before anything is sent.
    void jtag_ef_prog_csrbin(const std::string &csrbinfilename, bool verify = true);

    /// The whole CSR update: the CSR file is read, with @p security the AC rows are read and
    /// kept in a backup file, the flash is erased through the second flash, the CSR rows are
    /// written and verified, then the AC rows are written back (with the marker row when
    /// @p readable) or, without @p security, the device is restarted. The saved AC rows are
    /// written back on every path after the erase; the backup file is removed once they
    /// verify, else kept and named in a message (acBackupFile()). AC rows that read blank
    /// (all FF) stop the run before the erase when a backup file lies in ac_backup_folder,
    /// naming the newest; with none the run goes on, says so and keeps no backup.
    /// @return false when the erase failed or the run stopped before the erase (a bad file,
    ///         the backup not written, blank AC rows beside a backup); no value when it ran
    ///         through (the messages tell the rest)
    std::optional<bool> jtag_ef_prog_csrbin_standalone(
        const std::string &csrbinfilename, bool security = true, bool readable = true);

    /// A firmware run: the firmware file (.bin of little-endian words or .ini) and the CSR file
    /// are read, the AC rows saved as in the CSR update, the flash erased, the firmware written
    /// from row 0 with one more row of FF and verified when @p verify, the CSR file written
    /// when given, then the AC rows written back or the device restarted.
    /// @param csrbinfilename none or empty: no CSR step
    /// @return as jtag_ef_prog_csrbin_standalone()
    std::optional<bool> jtag_ef_prog_mcubin(const std::string &mcubinfilname, bool security = true,
        bool verify = true, bool readable = true,
        const std::optional<std::string> &csrbinfilename = std::nullopt);

    // ---- read-back and verify ----

    /// Compares the whole rows of @p buf with the flash from row @p address_from; the
    /// entries after the last whole row are not compared. Polls the stop queue once per row.
    /// Reports ("Verifying...", percent) and, on a mismatch, "Verify Failed at {row index}".
    /// @return ef_verified: true when every word matched and no stop request came
    /// @throws vx::ValueError for a start row outside 0 .. 2^26 - 1 (nothing sent)
    bool jtag_ef_verify(
        const std::vector<std::string> &buf, bool ef_info = false, long long address_from = 0);

    /// Reads the next word in read mode and compares it with @p Y_data_bytes (an unequal
    /// word clears ef_verified; letter case does not count).
    /// @return the word's four byte texts, most significant first
    std::vector<std::string> jtag_ef_read_one_Y(const std::vector<std::string> &Y_data_bytes);

    /// Reads one word in read mode per group of four entries of @p data_bytes, comparing
    /// each with its group. @p address and @p ef_info are not used: read mode goes on from
    /// where it stands.
    /// @return the words read, four byte texts each
    std::vector<std::string> jtag_ef_read_one_X(
        const std::vector<std::string> &data_bytes, long long address = 0, bool ef_info = false);

    /// Reads @p X_Addr_num whole rows from row 0 (@p deviceID is not used).
    /// @return 256 byte texts per row, in flash order
    /// @throws vx::ValueError for a negative count
    std::vector<std::string> jtag_ef_read(int X_Addr_num, const std::string &deviceID, bool ef_info = false);

    // ---- erase ----

    /// Erases the embedded flash of the device with IDCODE @p deviceID: up to five attempts,
    /// reported as ("Erasing embFlash ...", 0) before the first and ("Retry to Erase embFlash
    /// ...", 0) before each later one.
    /// @param smic_2nd on a SMIC flash, erase the second flash as well
    /// @return true as soon as an attempt succeeds
    bool ef_erase(const std::string &deviceID, bool smic_2nd = false);

    /// One erase attempt in the form of the device's flash kind, with its test of success.
    /// A device without embedded flash gets no cable traffic and the result false.
    bool ef_erase_once(const std::string &deviceID, bool smic_2nd = false);

    /// The TSMC erase pulse with its closing wait queued behind ISC_DISABLE; checks nothing.
    void ef_erase_ZOVAV();
    /// ISC_ENABLE, JTAG_EF_2ND_ENABLE, ISC_DISABLE (@p deviceID is not used).
    void ef_2nd_enable(const std::string &deviceID);
    /// ISC_ENABLE, JTAG_EF_2ND_DISABLE, ISC_DISABLE, ISC_NOOP (@p deviceID is not used).
    void ef_2nd_disable(const std::string &deviceID);

    /// These take their arguments and do nothing.
    void jtag_ef_read_and_save(const std::string &deviceID, const std::string &save_to);
    void ef_set_unautoboot(const std::string &deviceID);
    void ef_set_autoboot(const std::string &deviceID);

private:
    struct ImageInput;
    /// Reads and checks the image and the user-flash file of jtag_ef_prog().
    /// @throws vx::Error naming the file
    ImageInput readImageInput(const std::string &bitStreamFile, const vx::Device &device, bool ef_info,
        bool verify, bool mcu, const std::string &uflashfilename);
    /// The row with the read pattern, a restart and an erase. @return whether the erase took
    bool zovavVerifyPreparation(const vx::Device &device, const std::string &deviceID);
    void programUserFlashRows(
        const ImageInput &input, const std::string &deviceID, bool ef_info, int divisor, bool *stopped);
    void backgroundEnding();
    void normalEnding();
    /// REPROGRAM, then ISC_NOOP.
    void restart();
    /// jtag_ef_verify() with its outcome told: @p passed as information, @p failed as an error.
    bool verifyReported(const std::vector<std::string> &buf, bool ef_info, long long address_from,
        const std::string &passed, const std::string &failed);

    void setMcuFlashKind();
    /// @throws vx::FileFormatError for a missing, unusable or short file
    static bitstream::ByteList readAcFile(const std::string &path);
    static bitstream::ByteList readCsrFile(const std::string &path);
    static bitstream::ByteList readFirmwareFile(const std::string &path);
    /// Programs the AC rows (the first kAcBytes of @p ac); @p rowZero: what row 0 holds before
    /// the marker row is stamped over it (no value: erased).
    /// @return whether the AC rows verified (false without @p verify)
    bool programAcRows(const bitstream::ByteList &ac, bool readable, bool verify,
        const std::optional<bitstream::ByteList> &rowZero);
    void programCsrRows(const bitstream::ByteList &csr, bool verify);
    std::vector<std::string> readAcRows();
    /// The frame of the CSR update and the firmware run around @p body (which runs after the
    /// erase); @p rowZero gives row 0 as the body leaves it.
    std::optional<bool> withSavedAcRows(bool security, bool readable, const std::function<void()> &body,
        const std::function<std::optional<bitstream::ByteList>()> &rowZero);
    /// Writes the saved AC rows back; removes the backup once they verify, else keeps it and
    /// says so. @p rethrow: let an error of the write-back reach the caller.
    void restoreAcRows(const bitstream::ByteList &saved, const std::string &backup, bool readable,
        const std::optional<bitstream::ByteList> &rowZero, bool rethrow);

    void enterReadMode(long long startRow, bool ef_info);
    void leaveReadMode();
    /// Queues a 32-bit data-register scan from Run-Test/Idle, then @p end.
    /// @param lsbFirstBytes eight hex digits: the value's bytes, least significant first
    /// @param end queued text from Exit1-DR on: the way back to Run-Test/Idle and any wait
    void queueScan(const char *lsbFirstBytes, std::string_view end);
    /// The erase forms; @p pulseNs: the kind's erase pulse.
    bool eraseTsmc(const std::string &deviceID, double pulseNs);
    bool eraseSmic(const std::string &deviceID, bool smic_2nd, double pulseNs);
    bool eraseZovav(double pulseNs);
    void configClearTsmc();
    void configClearZovav();
    /// Steps 1 to 6 of the TSMC pulse, then the pulse of @p pulseNs; @p flushPulse sends the
    /// long wait on its own.
    void tsmcErasePulse(double pulseNs, bool flushPulse);
    bool rowZeroBlank(const std::string &deviceID, bool ef_info = false);
    /// @return whether every entry of @p bytes, as the reads give them, is the erased "FF"
    static bool allErased(const std::vector<std::string> &bytes);

    std::string m_acBackupFile;
};
