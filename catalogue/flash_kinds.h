#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// What each embedded-flash kind needs: one row per kind, read by the embedded-flash
/// programmer and by the emulated flash alike. A kind whose erase and patterns work as an
/// existing kind's is one more row.
namespace vx {

/// The erase sequence, named after the kind that brought it; each has its own test of success.
enum class EraseForm : std::uint8_t {
    Tsmc, ///< configuration clear, then one scan paused in Pause-DR with the pulse after it
    Smic, ///< the pulse is one long Shift-DR
    Zovav, ///< configuration clear, 65 word scans, then the pulse
};

/// How the read pattern comes into a programming with verify.
enum class ReadPatternUse : std::uint8_t {
    Unused, ///< the image starts with the autoboot pattern, verify or not
    InImage, ///< outside background programming the image starts with it; a restart before the
             ///< verify, and the autoboot word written over it after a verify that passed
    BeforeErase, ///< a row of its own, a restart and an erase come before the image
};

/// One embedded-flash kind. Waits are in ns of Run-Test/Idle TCK time (the SMIC pulse: of
/// Shift-DR); 0 for none.
struct FlashKind {
    std::string name; ///< an EFlash text
    EraseForm erase = EraseForm::Tsmc;
    ReadPatternUse read_pattern = ReadPatternUse::Unused;
    double word_wait_ns = 0; ///< after each word scan of a row write
    double row_wait_ns = 0; ///< after the last word of a row
    double page_erase_row_wait_ns = 0; ///< the row wait when the page erase is asked for
    double erase_pulse_ns = 0;
};

/// The rows, one per EFlash text.
const std::vector<FlashKind> &flashKinds();
/// @return the row named @p name, or null for none or an unknown text
const FlashKind *findFlashKind(const std::optional<std::string> &name);

} // namespace vx
