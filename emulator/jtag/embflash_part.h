#pragma once

#include "emulator/jtag/embflash_config.h"
#include "emulator/jtag/fpga_device.h"

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

/// Embedded-flash instruction codes of the FPGA.
namespace ef_op {
constexpr std::uint8_t INFO_PROGRAM = 0x70;
constexpr std::uint8_t PROGRAM = 0x71;
constexpr std::uint8_t READ = 0x73;
constexpr std::uint8_t ERASE = 0x75;
constexpr std::uint8_t INFO_READ = 0x76;
constexpr std::uint8_t ENABLE_2ND = 0x78;
constexpr std::uint8_t DISABLE_2ND = 0x79;
} // namespace ef_op

/// Status register bits a device with embedded flash keeps besides DONE.
namespace ef_status {
/// No configuration error: cleared when a boot from the flash went wrong.
constexpr std::uint32_t CONFIG_OK = 1u << 15;
/// Reads set on every powered device; nothing here depends on it.
constexpr std::uint32_t BIT5 = 1u << 5;
/// The second flash is enabled (0x78 until 0x79).
constexpr std::uint32_t SECOND_FLASH = 1u << 17;
/// Status of a powered device with no design running: 00019020.
constexpr std::uint32_t POWER_UP = fpga_status::POR | CONFIG_OK | fpga_status::VLD | BIT5;
/// The bits this part keeps.
constexpr std::uint32_t OWNED = POWER_UP | SECOND_FLASH;
} // namespace ef_status

/// Faults of a device with embedded flash.
struct EmbFlashFaults {
    /// DONE reads set whatever clears it.
    bool doneStuck = false;
    bool porLow = false;
    bool vldLow = false;
    /// The next this many erase pulses do not take (-1: none ever does).
    int failingErases = 0;
};

/// Counts over the life of the part.
struct EmbFlashCounters {
    /// Row addresses taken under 0x70/0x71 and under 0x73/0x76.
    std::uint64_t programAddresses = 0;
    std::uint64_t readAddresses = 0;
    /// Word scans taken under 0x70/0x71 (programmed or not).
    std::uint64_t wordScans = 0;
    /// Words that reached the cells.
    std::uint64_t wordsProgrammed = 0;
    /// Words captured under 0x73/0x76.
    std::uint64_t wordReads = 0;
    /// Erases that cleared cells.
    std::uint64_t erases = 0;
    /// Row of the last address scan, -1 before any.
    long long lastRow = -1;
};

/// The embedded flash of a VX1P-family FPGA, in rows of 64 32-bit words; the first byte of a
/// word in row order is its most significant byte. Erased cells read FFFFFFFF; programming
/// only clears bits, so a word written over data holds the AND of both.
///
/// Everything below needs ISC mode (refused outside it, noted on the device):
/// - 0x71 (main array) and 0x70 (information area): the first Update-DR after the instruction
///   is the row address (value >> 6); each later one is the next word of that row. A row
///   address above row 0 must come no sooner than the address lead time after the
///   instruction. A word latches once its word time has passed in Run-Test/Idle; the row's
///   latched words reach the cells once the row time has passed after the last of them. The
///   first word scan must come no sooner than the address set-up time after the address. A
///   host that leaves Run-Test/Idle sooner loses the word (the row: its latch, or every word
///   after a short lead or set-up); each such loss is logged in faults().
/// - 0x73 (main array) and 0x76 (information area): the first Update-DR is the row address;
///   every later Capture-DR loads the next word, passing from word 63 to word 0 of the next
///   row by itself. Scans after the address only read, whatever their length. The read path
///   is down at power-up and after every program or erase instruction; it comes up once the
///   read set-up time has passed in Run-Test/Idle after a read instruction and stays up
///   through later read instructions. While it is down, a row address captured sooner is
///   refused (logged in faults()) and that read mode reads nothing.
/// - 0x75: the erase in the form of the flash kind. TSMC: one DR scan that passes Pause-DR and
///   Exit2-DR, then the pulse in Run-Test/Idle. SMIC: one DR scan whose Shift-DR is the pulse.
///   ZOVAV: 65 DR scans of 32 bits, then the pulse in Run-Test/Idle. An erase clears the main
///   array and the information area, and the second flash too while it is enabled; a pulse
///   cut short leaves every cell as it was.
/// - 0x78 and 0x79: enable and disable the second flash (a device with one only). While it is
///   enabled, 0x71 and 0x73 reach the second flash; the information area stays the first's.
///   The flag outlasts ISC mode.
///
/// REPROGRAM (0x3C) clears the SRAM configuration and boots from the main array when word 0 of
/// row 0 holds the autoboot pattern: the bytes after that word must hold a bitstream of this
/// device as FAST_PROGRAM takes it; its design starts at once (DONE set, USERCODE from the
/// design, status 0001B020). The pattern in front of anything else ends the boot with CONFIG_OK
/// and DONE clear (00011020). The read pattern, a blank flash or any other word boots nothing and leaves
/// the status at 00019020 (00039020 with the second flash enabled).
///
/// On the MCU-family part the authentication-code rows (508 to 511) are secret: the scans that
/// program or read their words stay out of every record, as the key fuses' do.
///
/// Waits are counted in TCK clocks in Run-Test/Idle (Shift-DR for the SMIC pulse) at the
/// device's TCK period, never taken from a clock.
class EmbFlashPart : public FpgaPart {
public:
    enum class Area : std::uint8_t { Main, Info, Second };

    EmbFlashPart(FpgaDevice &fpga, EmbFlashConfig config);

    DataRegister *registerFor(std::uint8_t instruction) override;
    void instructionLoaded(std::uint8_t instruction) override;
    void idleClock(std::uint8_t instruction) override;
    void testLogicReset() override;

    const EmbFlashConfig &config() const { return m_config; }
    /// Rows of @p area (0 for a second flash the device lacks).
    int rows(Area area) const;
    /// Word @p word of row @p row of @p area.
    /// @throws vx::ValueError outside the area
    std::uint32_t word(Area area, int row, int word) const;
    /// The 256 bytes of a row in row order.
    /// @throws vx::ValueError outside the area
    std::vector<std::uint8_t> rowBytes(Area area, int row) const;
    /// Sets the cells of a row (not an operation of the device: fixtures and faults).
    /// @param bytes up to 256 bytes in row order; missing bytes read FF
    /// @throws vx::ValueError outside the area
    void setRowBytes(Area area, int row, const std::vector<std::uint8_t> &bytes);
    /// @return whether every cell of @p area reads FF.
    bool blank(Area area) const;
    bool secondEnabled() const { return m_second; }

    void setFaults(const EmbFlashFaults &faults);
    const EmbFlashFaults &faults() const { return m_faults; }
    const EmbFlashCounters &counters() const { return m_counters; }
    /// Operations that did not take (waits too short, forms refused), in order.
    const std::vector<std::string> &faultLog() const { return m_faultLog; }

private:
    enum class Mode : std::uint8_t { None, Program, Read, Erase };

    /// The 32-bit register of every embedded-flash instruction; counts its shift clocks.
    class Register : public DataRegister {
    public:
        explicit Register(EmbFlashPart &part);
        void capture() override;
        bool tdo() const override { return m_bits.tdo(); }
        void shift(bool tdi) override;
        void update() override;
        void tapStep(TapState from, TapState to, bool tdi) override;
        std::uint32_t value() const { return static_cast<std::uint32_t>(m_bits.value()); }
        std::uint64_t shifts() const { return m_shifts; }
        bool open() const { return m_open; }
        void load(std::uint32_t v) { m_bits.loadValue(v); }

    private:
        EmbFlashPart &m_part;
        ShiftRegister m_bits;
        std::uint64_t m_shifts = 0;
        bool m_open = false;
    };

    std::vector<std::uint32_t> &cells(Area area);
    const std::vector<std::uint32_t> &cells(Area area) const;
    std::uint64_t clocksFor(double ns) const;
    double nsOf(std::uint64_t clocks) const;
    void fault(std::string text);
    bool secretRow(long long row) const;

    void captured();
    void updated();
    void programUpdate(std::uint32_t value);
    void eraseUpdate();
    /// Ends what waits for Run-Test/Idle time; @p nextWord: the next word scan of the row.
    void interrupt(bool nextWord);
    void latchWord();
    void commitRow();
    void erase();
    void reprogram();
    void refreshStatus();

    EmbFlashConfig m_config;
    std::vector<std::uint32_t> m_main;
    std::vector<std::uint32_t> m_info;
    std::vector<std::uint32_t> m_secondCells;
    Register m_register;
    EmbFlashFaults m_faults;
    EmbFlashCounters m_counters;
    std::vector<std::string> m_faultLog;

    Mode m_mode = Mode::None;
    Area m_area = Area::Main;
    bool m_second = false;
    bool m_configError = false;

    // Program and read position.
    bool m_addressed = false;
    bool m_rowRefused = false;
    long long m_row = 0;
    int m_nextWord = 0;
    long long m_readPos = 0;

    // Run-Test/Idle clocks since the last address, word or erase scan, and what they are for.
    std::uint64_t m_idle = 0;
    bool m_setupPending = false;
    std::uint64_t m_setupClocks = 0;
    bool m_wordPending = false;
    int m_pendingIndex = 0;
    std::uint32_t m_pendingValue = 0;
    std::uint64_t m_wordClocks = 0;
    bool m_rowPending = false;
    std::uint64_t m_rowClocks = 0;
    std::vector<std::pair<int, std::uint32_t>> m_latch;

    // Run-Test/Idle clocks since the program instruction, until its row address; whether the
    // read path is up, or coming up since the read instruction.
    bool m_leadCounting = false;
    std::uint64_t m_leadClocks = 0;
    bool m_readReady = false;
    bool m_readSetupPending = false;
    std::uint64_t m_readSetupClocks = 0;

    // Erase.
    bool m_paused = false;
    int m_zovavScans = 0;
    bool m_pulsePending = false;
    std::uint64_t m_pulseClocks = 0;
};

} // namespace emu
