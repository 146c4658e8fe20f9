#pragma once

#include "jtag/base_jtag_mode.h"

#include <string>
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
/// layer reach the caller, except a failed write, which flushSendBuffer() reports.
class EMBFlash_Program : public Base_JTAG_Mode {
public:
    // Geometry.
    static constexpr int kWordsPerRow = 64;
    static constexpr int kBytesPerWord = 4;
    static constexpr int kBytesPerRow = kWordsPerRow * kBytesPerWord;
    /// Row numbers have 26 bits: the row-address scan holds them above six zero bits.
    static constexpr long long kRowCount = 1LL << 26;

    // Waits of the row writes, in ns, as passed to run_test() and loop_in_RTI().
    /// loop_in_RTI before the row address (rows above 0) and after it, every flash kind.
    static constexpr double kAddressWaitNs = 15400;
    static constexpr double kTsmcWordWaitNs = 13000;
    static constexpr double kTsmcRowWaitNs = 6000;
    static constexpr double kSmicWordWaitNs = 30000;
    static constexpr double kZovavRowWaitNs = 2400000;
    /// The ZOVAV row wait when ef_need_page_erase is set.
    static constexpr double kZovavPageEraseRowWaitNs = 9300000;
    /// loop_in_RTI between the read instruction and the start row address.
    static constexpr double kReadModeWaitNs = 560;

    // Waits and pauses of the erase.
    static constexpr int kEraseAttempts = 5;
    /// loop_in_RTI of the configuration clear before a TSMC and a ZOVAV erase.
    static constexpr double kTsmcClearWaitNs = 4000000;
    static constexpr double kZovavClearWaitNs = 10000000;
    /// loop_in_RTI before and in Shift-DR, then the run_test of the TSMC erase pulse.
    static constexpr double kTsmcPulseSetupNs = 2500;
    static constexpr double kTsmcPulseNs = 150000000;
    /// run_test in Shift-DR: the SMIC erase pulse.
    static constexpr double kSmicPulseNs = 110300000;
    /// Word scans of the ZOVAV erase and the run_test after them.
    static constexpr int kZovavEraseScans = 65;
    static constexpr double kZovavPulseNs = 9500000;
    static constexpr double kZovavClearPauseSeconds = 0.1;
    static constexpr double kZovavErasePauseSeconds = 1.0;
    static constexpr double kReprogramPauseSeconds = 0.5;

    // Texts.
    static inline const std::string kVerifying = "Verifying...";
    static inline const std::string kVerifyFailedAt = "Verify Failed at ";
    static inline const std::string kErasing = "Erasing embFlash ...";
    static inline const std::string kRetryErase = "Retry to Erase embFlash ...";
    static inline const std::string kPorVldLow = "POR/VLD Low!";
    /// Status register texts of a TSMC flash erased and restarted with nothing to boot.
    static inline const std::string kErasedStatus = "00019020";
    static inline const std::string kErasedStatusSecond = "00039020";

    explicit EMBFlash_Program(QObject *parent = nullptr);

    /// When true, the ZOVAV row wait is kZovavPageEraseRowWaitNs.
    bool ef_need_page_erase = false;
    /// Non-zero: write the flash without clearing or restarting the FPGA's configuration.
    int backgroundProgramming = 0;
    /// Outcome of the last verify: false until one has passed.
    bool ef_verified = false;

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
    void enterReadMode(long long startRow, bool ef_info);
    void leaveReadMode();
    /// Queues a 32-bit data-register scan from Run-Test/Idle, then @p toIdle.
    /// @param lsbFirstBytes eight hex digits: the value's bytes, least significant first
    void queueScan(const char *lsbFirstBytes, const char *toIdle);
    bool eraseTsmc(const std::string &deviceID);
    bool eraseSmic(const std::string &deviceID, bool smic_2nd);
    bool eraseZovav();
    void configClearTsmc();
    void configClearZovav();
    /// Steps 1 to 6 of the TSMC pulse; @p flushPulse sends the long wait on its own.
    void tsmcErasePulse(bool flushPulse);
    bool rowZeroBlank(const std::string &deviceID);
};
