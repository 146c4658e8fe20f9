#pragma once

#include "jtag/base_jtag_mode.h"

#include <optional>
#include <string>
#include <utility>

/// Outcome of a configuration load: (success flag, message text), e.g. (true, "Finished").
using ResultPair = std::pair<bool, std::string>;

/// Loads a configuration image into the FPGA's configuration SRAM over JTAG, so that the
/// FPGA runs the design at once.
///
/// Both operations expect an open cable with the TAP in Run-Test/Idle, leave it there and
/// keep the cable open. Errors of the cable layer and of the file readers reach the caller.
class SRAM_Program : public Base_JTAG_Mode {
public:
    /// Result texts.
    static inline const std::string kFinished = "Finished";
    static inline const std::string kVerifySuccess = "Verify success";
    static inline const std::string kVerifyFailed = "Verify Failed";
    static inline const std::string kTerminated = "Terminated";
    static inline const std::string kConfigureFailed = "Configure Failed";
    static inline const std::string kCableLost = "Cable lost!";

    /// Bytes per chunk of the image stream: one USB write each.
    static constexpr int kChunkBytes = 256;
    /// One-bits shifted before and after the image.
    static constexpr int kPreambleOnes = 480;

    explicit SRAM_Program(QObject *parent = nullptr);

    /// Streams the byte list of a .fs or .bin image into the device as one DR scan under
    /// FAST_PROGRAM, most significant bit first, one write per 256-byte chunk.
    /// @param bitstreamFile path of the image
    /// @param deviceID IDCODE (8 hex digits): the catalogue row whose geometry a verify reads
    /// @param checksum expected 16-bit read-back sum as 4 upper-case hex digits, "0x" allowed
    /// @param verify read the configuration rows back and compare their sum with @p checksum
    /// @return (true, "Finished"), (true, "Verify success"), (false, "Verify Failed"),
    ///         (false, "Terminated") after a stop request during the stream,
    ///         (false, "Configure Failed") when DONE is not set afterwards, or
    ///         (false, "Cable lost!") when a write to the cable failed on the way
    /// @throws vx::FileFormatError when the image cannot be read (the TAP is left in Shift-DR);
    ///         vx::CableError from register reads
    ResultPair fastProgram(const std::string &bitstreamFile, const std::string &deviceID,
        const std::optional<std::string> &checksum = std::nullopt, bool verify = false);

    /// Shifts the configuration rows of a .fs file one DR scan per row under PROGRAM_INC_RTL;
    /// the device advances its row address itself. A stop request ends the row loop, after
    /// which the load is closed normally.
    /// @param bitFileFromUser path of a .fs file
    /// @param deviceID IDCODE (8 hex digits); VX1P-6 and VX1P-9 rows start at character 4
    /// @param checksum expected read-back sum (used with @p verify, as fastProgram())
    /// @param verify read the configuration rows back and compare their sum with @p checksum
    /// @return (true, "Finished"), (true, "Verify success"), (false, "Verify Failed"),
    ///         (false, "Configure Failed") or (false, "Cable lost!")
    /// @throws vx::ValueError for a device without configuration rows (nothing sent);
    ///         vx::FileFormatError when the file holds no row (TAP left in Shift-DR)
    ResultPair program(const std::string &bitFileFromUser, const std::string &deviceID,
        const std::optional<std::string> &checksum = std::nullopt, bool verify = false);

private:
    bool stopRequested();
    ResultPair verifyOutcome(
        const std::string &deviceID, int addrCount, const std::optional<std::string> &checksum);
    void shiftRow(const std::string &row);
    ResultPair finish(ResultPair outcome, bool done);
};
