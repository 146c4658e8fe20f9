#pragma once

#include "catalogue/devices.h"
#include "catalogue/flash_kinds.h"

#include <cstdint>
#include <optional>
#include <string>

namespace emu {

/// How the cells take an erase: the form of the flash kind (named after the kind that brought it).
using EmbFlashKind = vx::EraseForm;

/// What the flash cells need, in nanoseconds of Run-Test/Idle (or, for the SMIC erase, of
/// Shift-DR) TCK time. An operation the host leaves sooner does not take.
struct EmbFlashTiming {
    /// From a program instruction to the Capture-DR of a row address above row 0.
    double addressLeadNs = 15400;
    /// From the Update-DR of a row address to the Capture-DR of the first word scan.
    double addressSetupNs = 15400;
    /// From a read instruction to the Capture-DR of its row address, while the read path is
    /// down (see EmbFlashPart).
    double readSetupNs = 560;
    /// From the Update-DR of a word scan until the word is in the row latch.
    double wordProgramNs = 0;
    /// After the last word has latched, until the row latch is in the cells; 0 writes every
    /// word into the cells as soon as it has latched.
    double rowProgramNs = 0;
    /// The erase pulse.
    double erasePulseNs = 0;

    /// The figures of a flash kind.
    static EmbFlashTiming forKind(const vx::FlashKind &kind);
};

/// The embedded flash of one FPGA: main array, information area and, on the MCU-family
/// part, a second flash.
struct EmbFlashConfig {
    static constexpr int kWordsPerRow = 64;
    /// Rows 0 to 1023: every catalogue part addresses its embedded flash in this range.
    static constexpr int kCatalogueRows = 1024;

    EmbFlashKind kind = EmbFlashKind::Tsmc;
    /// The kind's EFlash text, for the fault log.
    std::string kindName = vx::EFlash::TSMC;
    /// Rows of the main array (256 bytes each).
    int rows = kCatalogueRows;
    /// Rows of the information area (instructions 0x70 and 0x76).
    int infoRows = 8;
    /// Rows of the second flash (0: none).
    int secondRows = 0;
    /// The four bytes of row 0 word 0 that make REPROGRAM boot from the flash, most
    /// significant first, and the read-enabling variant of it.
    std::uint32_t autobootPattern = 0x56583150;
    std::uint32_t readPattern = 0xF6F83F5F;
    EmbFlashTiming timing = EmbFlashTiming::forKind(*vx::findFlashKind(vx::EFlash::TSMC));
    /// Rows whose words stay out of every record of the scans that carry them, in every area:
    /// the authentication-code rows 508 to 511 of the MCU-family part (0 rows: none).
    int secretFirstRow = 0;
    int secretRows = 0;

    /// A flash of @p kind with its erase form and timing.
    static EmbFlashConfig forKind(const vx::FlashKind &kind);
    /// The embedded flash of a catalogue record: its kind, 1024 rows, its information rows,
    /// patterns, second flash and secret authentication-code rows.
    /// @return no value for a record without embedded flash
    static std::optional<EmbFlashConfig> fromDevice(const vx::Device &device);
};

} // namespace emu
