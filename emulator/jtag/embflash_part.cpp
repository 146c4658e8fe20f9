/*
 * Plays the flash side of the JTAG scans: device records become a configuration, and TAP events
 * drive a small state machine over three arrays of cells. Loading an instruction picks the mode
 * and area; one shared register then reports each capture and update, which take addresses, words
 * or erase scans. Those steps only mark work as pending, and idleClock finishes it once enough
 * clocks have passed. All waits share the counter m_idle, so whatever starts a wait resets it, and
 * unfinished waits must be ended through interrupt before that. Losses go to the fault log rather
 * than being thrown.
 */
#include "emulator/jtag/embflash_part.h"

#include "base/errors.h"
#include "catalogue/devices.h"
#include "emulator/jtag/configuration_part.h"
#include "emulator/jtag/fpga_parts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace emu {

namespace {

constexpr std::uint32_t kErased = 0xFFFFFFFFu;
constexpr int kWords = EmbFlashConfig::kWordsPerRow;
/// Bits of a row-address or word scan.
constexpr std::uint64_t kScanBits = 32;
/// Row addresses carry the row number above six zero bits.
constexpr int kRowShift = 6;
/// Word scans of the ZOVAV erase form.
constexpr int kZovavEraseScans = 65;
// Later faults are dropped once the log is full, so it keeps the earliest ones and stays bounded
// when a host repeats the same mistake.
constexpr std::size_t kFaultLogLimit = 1000;
/// Bytes of row 0 before the design: word 0, the boot pattern.
constexpr std::size_t kPatternBytes = 4;

// One decimal of a microsecond, for fault texts: 15400 ns gives "15.4 us".
std::string us(double ns)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f us", ns / 1000.0);
    return buf;
}

// Reads eight upper-case hex digits, with spaces skipped: "56 58 31 50" gives 0x56583150. Absent
// text, another character (lower-case digits included) or another digit count gives the fallback,
// never a partly read value.
std::uint32_t patternValue(const std::optional<std::string> &text, std::uint32_t fallback)
{
    if (!text)
        return fallback;
    std::uint32_t v = 0;
    int digits = 0;
    for (char c : *text) {
        if (c == ' ')
            continue;
        const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0)
            return fallback;
        v = v << 4 | static_cast<std::uint32_t>(d);
        ++digits;
    }
    return digits == 8 ? v : fallback;
}

} // namespace

EmbFlashTiming EmbFlashTiming::forKind(const vx::FlashKind &kind)
{
    // The cells need what the kind's row gives the host to wait; the ZOVAV page erase is a
    // host choice the cells do not ask for.
    EmbFlashTiming t;
    // Only these three figures vary with the kind; the address lead, address set-up and read
    // set-up times keep their member defaults.
    t.wordProgramNs = kind.word_wait_ns;
    t.rowProgramNs = kind.row_wait_ns;
    t.erasePulseNs = kind.erase_pulse_ns;
    return t;
}

EmbFlashConfig EmbFlashConfig::forKind(const vx::FlashKind &kind)
{
    EmbFlashConfig c;
    c.kind = kind.erase;
    c.kindName = kind.name;
    c.timing = EmbFlashTiming::forKind(kind);
    return c;
}

std::optional<EmbFlashConfig> EmbFlashConfig::fromDevice(const vx::Device &device)
{
    const vx::FlashKind *kind = vx::findFlashKind(device.embflash_type);
    if (!kind)
        return std::nullopt;
    EmbFlashConfig c = forKind(*kind);
    // A record without a count gets no information rows at all, not the member default of 8.
    // Negative counts become 0, since they later size the cell arrays.
    c.infoRows = std::max(0, device.info_x_address_count.value_or(0));
    c.secondRows = std::max(0, device.second_flash_rows);
    if (device.ac_rows) {
        c.secretFirstRow = device.ac_rows->first;
        // Both ends are included: rows 508 to 511 give 511 - 508 + 1 = 4. A reversed range gives
        // 0, which means no secret rows.
        c.secretRows = std::max(0, device.ac_rows->last - device.ac_rows->first + 1);
    }
    c.autobootPattern = patternValue(device.embflash_autoboot_pattern, c.autobootPattern);
    c.readPattern = patternValue(device.embflash_read_pattern, c.readPattern);
    return c;
}

// ---- register ----

EmbFlashPart::Register::Register(EmbFlashPart &part)
    : m_part(part)
    , m_bits(static_cast<int>(kScanBits))
{
}

void EmbFlashPart::Register::capture()
{
    // The register is zeroed before the part is told, because captured() may load a flash word
    // over the zero. In the other order each word read would be wiped; as it stands, a capture
    // with nothing to load shifts out 0.
    m_shifts = 0;
    m_open = true;
    m_bits.loadValue(0);
    m_part.captured();
}

void EmbFlashPart::Register::shift(bool tdi)
{
    ++m_shifts;
    m_bits.shift(tdi);
}

void EmbFlashPart::Register::update()
{
    m_open = false;
    m_part.updated();
}

void EmbFlashPart::Register::tapStep(TapState from, TapState to, bool tdi)
{
    (void)from;
    (void)tdi;
    // The TSMC erase pulse is framed by a pause inside its scan.
    if (m_open && to == TapState::PauseDr && m_part.m_mode == Mode::Erase)
        m_part.m_paused = true;
}

// ---- part ----

EmbFlashPart::EmbFlashPart(FpgaDevice &fpga, EmbFlashConfig config)
    : FpgaPart(fpga)
    , m_config(config)
    , m_main(static_cast<std::size_t>(std::max(0, config.rows)) * kWords, kErased)
    , m_info(static_cast<std::size_t>(std::max(0, config.infoRows)) * kWords, kErased)
    , m_secondCells(static_cast<std::size_t>(std::max(0, config.secondRows)) * kWords, kErased)
    , m_register(*this)
{
    // The array sizes above are clamped at 0, so a negative row count reaches this check instead
    // of turning into a huge allocation. Row 0 must exist because reprogram() reads its first word
    // unconditionally.
    if (config.rows < 1)
        throw vx::ValueError("an embedded flash needs at least one row");
    refreshStatus();
}

// All five scanning instructions share one register, and m_mode decides what its content means.
// The second-flash switches act on loading alone and get no register here.
DataRegister *EmbFlashPart::registerFor(std::uint8_t instruction)
{
    switch (instruction) {
    case ef_op::INFO_PROGRAM:
    case ef_op::PROGRAM:
    case ef_op::READ:
    case ef_op::ERASE:
    case ef_op::INFO_READ:
        return &m_register;
    default:
        return nullptr;
    }
}

int EmbFlashPart::rows(Area area) const
{
    return static_cast<int>(cells(area).size() / kWords);
}

std::vector<std::uint32_t> &EmbFlashPart::cells(Area area)
{
    switch (area) {
    case Area::Info:
        return m_info;
    case Area::Second:
        return m_secondCells;
    case Area::Main:
        break;
    }
    return m_main;
}

const std::vector<std::uint32_t> &EmbFlashPart::cells(Area area) const
{
    // The non-const overload only picks a vector and changes nothing, so the cast serves just to
    // share the selection.
    return const_cast<EmbFlashPart *>(this)->cells(area);
}

std::uint32_t EmbFlashPart::word(Area area, int row, int w) const
{
    if (row < 0 || row >= rows(area) || w < 0 || w >= kWords)
        throw vx::ValueError(
            "embedded-flash word " + std::to_string(row) + ":" + std::to_string(w) + " is outside the area");
    return cells(area)[static_cast<std::size_t>(row) * kWords + static_cast<std::size_t>(w)];
}

std::vector<std::uint8_t> EmbFlashPart::rowBytes(Area area, int row) const
{
    std::vector<std::uint8_t> out;
    out.reserve(4 * kWords);
    for (int w = 0; w < kWords; ++w) {
        // word() checks the range on each call, so a bad row throws here before any byte is
        // returned.
        const std::uint32_t v = word(area, row, w);
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return out;
}

// Overwrites the cells directly, so unlike programming it can also set bits. Bytes 01 02 03 04 05
// make word 0 01020304 and word 1 05FFFFFF, and the rest of the row reads erased.
void EmbFlashPart::setRowBytes(Area area, int row, const std::vector<std::uint8_t> &bytes)
{
    if (row < 0 || row >= rows(area))
        throw vx::ValueError("embedded-flash row " + std::to_string(row) + " is outside the area");
    if (bytes.size() > 4u * kWords)
        throw vx::ValueError("an embedded-flash row holds 256 bytes");
    std::vector<std::uint32_t> &c = cells(area);
    for (int w = 0; w < kWords; ++w) {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const std::size_t i = 4 * static_cast<std::size_t>(w) + static_cast<std::size_t>(k);
            v = v << 8 | (i < bytes.size() ? bytes[i] : 0xFFu);
        }
        c[static_cast<std::size_t>(row) * kWords + static_cast<std::size_t>(w)] = v;
    }
}

bool EmbFlashPart::blank(Area area) const
{
    const std::vector<std::uint32_t> &c = cells(area);
    // An area with no rows counts as blank.
    return std::all_of(c.begin(), c.end(), [](std::uint32_t v) { return v == kErased; });
}

// The status is rebuilt at once, so forced status bits show without waiting for the next
// instruction.
void EmbFlashPart::setFaults(const EmbFlashFaults &faults)
{
    m_faults = faults;
    refreshStatus();
}

std::uint64_t EmbFlashPart::clocksFor(double ns) const
{
    if (ns <= 0)
        return 0;
    // Rounds up, so a wait is never shorter than asked: 560 ns at a 100 ns period is 5.6, hence 6
    // clocks. The small subtraction keeps floating-point noise on an exact quotient from adding a
    // clock.
    return static_cast<std::uint64_t>(std::ceil(ns / m_fpga.tckPeriodNs() - 1e-9));
}

double EmbFlashPart::nsOf(std::uint64_t clocks) const
{
    return static_cast<double>(clocks) * m_fpga.tckPeriodNs();
}

void EmbFlashPart::fault(std::string text)
{
    if (m_faultLog.size() < kFaultLogLimit)
        m_faultLog.push_back(std::move(text));
}

// ---- instructions ----

void EmbFlashPart::instructionLoaded(std::uint8_t instruction)
{
    // Must come first: it reports and drops unfinished work using the old row and m_idle, and it
    // empties the latch before m_area can change. Otherwise words latched for one area could be
    // committed to another.
    interrupt(false);
    m_mode = Mode::None;
    m_addressed = false;
    m_rowRefused = false;
    m_zovavScans = 0;
    m_leadCounting = false;
    m_readSetupPending = false;

    const bool isc = m_fpga.iscEnabled();
    auto refuse = [this](const char *what) { m_fpga.note(std::string(what) + " refused outside ISC mode"); };
    switch (instruction) {
    case ef_op::PROGRAM:
    case ef_op::INFO_PROGRAM:
    case ef_op::READ:
    case ef_op::INFO_READ: {
        const bool program = instruction == ef_op::PROGRAM || instruction == ef_op::INFO_PROGRAM;
        if (!isc) {
            refuse(program ? "embedded-flash program" : "embedded-flash read");
            break;
        }
        m_mode = program ? Mode::Program : Mode::Read;
        const bool info = instruction == ef_op::INFO_PROGRAM || instruction == ef_op::INFO_READ;
        // The area is fixed when the instruction loads, so switching the second flash affects the
        // program and read instructions loaded after the switch. The information area ignores the
        // switch.
        m_area = info ? Area::Info : (m_second ? Area::Second : Area::Main);
        m_idle = 0;
        if (program) {
            // Programming takes the read path down, so the next read instruction has to wait for
            // it again. The idle clocks from here to the first capture are the address lead time.
            m_readReady = false;
            m_leadCounting = true;
        } else if (!m_readReady) {
            // The wait starts only while the path is down; with a set-up time of 0 the path is up
            // immediately.
            m_readSetupClocks = clocksFor(m_config.timing.readSetupNs);
            m_readSetupPending = m_readSetupClocks > 0;
            m_readReady = !m_readSetupPending;
        }
        break;
    }
    case ef_op::ERASE:
        if (!isc) {
            refuse("embedded-flash erase");
            break;
        }
        m_mode = Mode::Erase;
        m_readReady = false;
        break;
    case ef_op::ENABLE_2ND:
    case ef_op::DISABLE_2ND:
        if (!isc) {
            refuse(instruction == ef_op::ENABLE_2ND ? "second-flash enable" : "second-flash disable");
            break;
        }
        if (m_secondCells.empty()) {
            m_fpga.note("second-flash switch refused: this device has no second flash");
            break;
        }
        m_second = instruction == ef_op::ENABLE_2ND;
        break;
    case fpga_op::REPROGRAM:
        reprogram();
        break;
    default:
        break;
    }
    // Runs after the switch so that the second-flash flag and the outcome of a REPROGRAM just
    // handled reach the status register.
    refreshStatus();
}

void EmbFlashPart::testLogicReset()
{
    // Pending work is lost, as with a new instruction, but m_second and m_readReady are left alone
    // and so outlast a TAP reset.
    interrupt(false);
    m_mode = Mode::None;
    m_addressed = false;
    m_rowRefused = false;
    m_zovavScans = 0;
    m_leadCounting = false;
    m_readSetupPending = false;
}

void EmbFlashPart::idleClock(std::uint8_t)
{
    // Clocks count only while something waits for them.
    if (!(m_setupPending || m_wordPending || m_rowPending || m_pulsePending || m_leadCounting
            || m_readSetupPending))
        return;
    ++m_idle;
    if (m_readSetupPending && m_idle >= m_readSetupClocks) {
        m_readSetupPending = false;
        m_readReady = true;
    }
    if (m_setupPending && m_idle >= m_setupClocks)
        m_setupPending = false;
    if (m_wordPending && m_idle >= m_wordClocks)
        latchWord();
    // m_idle is not reset when the word latches, so the row time is added to the word time: with
    // 100 word clocks and 50 row clocks, the latch happens at clock 100 and the commit at 150.
    if (m_rowPending && !m_wordPending && m_idle >= m_wordClocks + m_rowClocks)
        commitRow();
    if (m_pulsePending && m_idle >= m_pulseClocks) {
        m_pulsePending = false;
        erase();
    }
}

// ---- scans ----

bool EmbFlashPart::secretRow(long long row) const
{
    // The sum is taken as long long, so a large first row cannot overflow it. The area plays no
    // part: a matching row number is secret in each of them.
    return m_config.secretRows > 0 && row >= m_config.secretFirstRow
        && row < static_cast<long long>(m_config.secretFirstRow) + m_config.secretRows;
}

void EmbFlashPart::captured()
{
    // Decided before the scan shifts: a word scan of a secret row carries its data both ways.
    if (m_mode == Mode::Program)
        m_register.setSecret(m_addressed && secretRow(m_row));
    else if (m_mode == Mode::Read)
        m_register.setSecret(m_addressed && secretRow(m_readPos / kWords));
    else
        m_register.setSecret(false);
    switch (m_mode) {
    case Mode::Program:
        if (m_leadCounting) {
            m_leadCounting = false;
            // Saved now because m_idle is reused once the address is taken; programUpdate()
            // compares the saved count only when the row number is known, since row 0 needs no
            // lead.
            m_leadClocks = m_idle;
        }
        // The first word scan came too early, so the whole row is refused, and its later words are
        // counted but not stored.
        if (m_setupPending) {
            m_setupPending = false;
            m_rowRefused = true;
            fault("row " + std::to_string(m_row) + " refused: first word " + us(nsOf(m_idle))
                + " after the address, which needs " + us(m_config.timing.addressSetupNs));
        }
        // Under an accepted address this scan is the next word, so words already latched are kept
        // while one still waiting for its word time is lost.
        interrupt(m_addressed);
        break;
    case Mode::Read:
        // The refusal lasts until another instruction or a TAP reset. The path stays down, so the
        // next read instruction starts the wait afresh.
        if (m_readSetupPending && !m_addressed && !m_rowRefused) {
            m_readSetupPending = false;
            m_rowRefused = true;
            fault("read refused: row address " + us(nsOf(m_idle))
                + " after the read instruction, which needs " + us(m_config.timing.readSetupNs));
        }
        if (!m_addressed)
            break;
        {
            const std::vector<std::uint32_t> &c = cells(m_area);
            // The row of a read address is checked here, not when it is taken, so a row past the
            // end logs a fault on each capture and shifts out 0.
            if (m_readPos >= 0 && static_cast<std::size_t>(m_readPos) < c.size()) {
                m_register.load(c[static_cast<std::size_t>(m_readPos)]);
            } else {
                fault("read beyond the last row at word " + std::to_string(m_readPos));
            }
            ++m_readPos;
            ++m_counters.wordReads;
        }
        break;
    case Mode::Erase:
        // A new erase scan cuts short a pulse still running, and the pause flag starts clear so
        // that it describes this scan alone.
        interrupt(false);
        m_paused = false;
        break;
    case Mode::None:
        break;
    }
}

void EmbFlashPart::updated()
{
    switch (m_mode) {
    case Mode::Program:
    case Mode::Read:
        // Once the address is in, read scans may have any length, so this test comes before the
        // length check.
        if (m_mode == Mode::Read && (m_addressed || m_rowRefused))
            break;
        // A short scan changes no position: if the address was expected, the next full scan is
        // still taken as the address.
        if (m_register.shifts() < kScanBits) {
            fault("scan of " + std::to_string(m_register.shifts())
                + " bits ignored: addresses and words have 32");
            break;
        }
        if (m_mode == Mode::Program) {
            programUpdate(m_register.value());
        } else {
            m_addressed = true;
            // A scanned value of 0x80 is row 2, so reading starts at word 128 of the area.
            m_row = m_register.value() >> kRowShift;
            m_readPos = m_row * kWords;
            m_counters.lastRow = m_row;
            ++m_counters.readAddresses;
        }
        break;
    case Mode::Erase:
        eraseUpdate();
        break;
    case Mode::None:
        break;
    }
}

void EmbFlashPart::programUpdate(std::uint32_t value)
{
    if (!m_addressed) {
        m_addressed = true;
        m_row = value >> kRowShift;
        m_nextWord = 0;
        m_counters.lastRow = m_row;
        ++m_counters.programAddresses;
        if (m_row >= rows(m_area)) {
            m_rowRefused = true;
            fault("row " + std::to_string(m_row) + " is beyond the last row");
            return;
        }
        // The lead time is checked for rows above 0 only; 15400 ns at a 100 ns period requires 154
        // idle clocks.
        if (m_row > 0 && m_leadClocks < clocksFor(m_config.timing.addressLeadNs)) {
            m_rowRefused = true;
            fault("row " + std::to_string(m_row) + " refused: address " + us(nsOf(m_leadClocks))
                + " after the program instruction, which needs " + us(m_config.timing.addressLeadNs));
            return;
        }
        m_rowRefused = false;
        m_idle = 0;
        m_setupClocks = clocksFor(m_config.timing.addressSetupNs);
        m_setupPending = m_setupClocks > 0;
        return;
    }
    // Counts full-length scans even when the row is refused or already full.
    ++m_counters.wordScans;
    if (m_rowRefused)
        return;
    if (m_nextWord >= kWords) {
        fault("row " + std::to_string(m_row) + ": a word beyond word 63 dropped");
        return;
    }
    // The index advances when the word is scanned, not when it is stored, so a lost word leaves a
    // gap and the following words keep their places.
    m_pendingIndex = m_nextWord++;
    m_pendingValue = value;
    m_idle = 0;
    m_wordClocks = clocksFor(m_config.timing.wordProgramNs);
    m_rowClocks = clocksFor(m_config.timing.rowProgramNs);
    m_wordPending = true;
    // With no word time the word latches in the update itself, without needing an idle clock.
    if (m_wordClocks == 0)
        latchWord();
}

void EmbFlashPart::latchWord()
{
    m_wordPending = false;
    m_latch.emplace_back(m_pendingIndex, m_pendingValue);
    // With no row time each word goes straight to the cells. Otherwise the latch gathers words,
    // and each new one restarts the wait for the whole latch.
    if (m_rowClocks == 0)
        commitRow();
    else
        m_rowPending = true;
}

void EmbFlashPart::commitRow()
{
    m_rowPending = false;
    std::vector<std::uint32_t> &c = cells(m_area);
    for (const auto &w : m_latch) {
        // Programming can only clear bits: a cell word of FFFF0000 programmed with 12345678
        // becomes 12340000.
        c[static_cast<std::size_t>(m_row) * kWords + static_cast<std::size_t>(w.first)] &= w.second;
        ++m_counters.wordsProgrammed;
    }
    m_latch.clear();
}

void EmbFlashPart::interrupt(bool nextWord)
{
    const double waited = nsOf(m_idle);
    if (m_wordPending) {
        m_wordPending = false;
        fault("row " + std::to_string(m_row) + " word " + std::to_string(m_pendingIndex) + " not programmed: "
            + us(waited) + " of the " + us(m_config.timing.wordProgramNs) + " it needs");
    }
    // A following word scan keeps the row waiting; anything else discards all its latched words,
    // not just the last.
    if (m_rowPending && !nextWord) {
        m_rowPending = false;
        fault("row " + std::to_string(m_row) + " not programmed: left " + us(waited)
            + " after its last word, " + "it needs "
            + us(m_config.timing.wordProgramNs + m_config.timing.rowProgramNs));
        m_latch.clear();
    }
    if (m_pulsePending) {
        m_pulsePending = false;
        fault(m_config.kindName + " erase pulse of " + us(waited) + " is shorter than "
            + us(m_config.timing.erasePulseNs) + ": cells left unerased");
    }
    m_setupPending = false;
}

void EmbFlashPart::eraseUpdate()
{
    switch (m_config.kind) {
    case EmbFlashKind::Tsmc:
        // Pause-DR is left through Exit2-DR, so one flag stands for both states. The pulse is then
        // timed by idleClock().
        if (!m_paused) {
            fault("TSMC erase scan without Pause-DR and Exit2-DR ignored");
            return;
        }
        m_idle = 0;
        m_pulseClocks = clocksFor(m_config.timing.erasePulseNs);
        m_pulsePending = true;
        return;
    case EmbFlashKind::Smic: {
        if (m_paused) {
            fault("SMIC erase scan through Pause-DR ignored: the pulse is one Shift-DR");
            return;
        }
        // The pulse is the scan itself: shift clocks times the TCK period. It is therefore judged
        // and finished here, with no idle wait.
        const double pulse = nsOf(m_register.shifts());
        if (pulse < m_config.timing.erasePulseNs) {
            fault("SMIC erase pulse of " + us(pulse) + " is shorter than " + us(m_config.timing.erasePulseNs)
                + ": cells left unerased");
            return;
        }
        erase();
        return;
    }
    case EmbFlashKind::Zovav:
        // A scan of another length, or one that pauses, sets the count back to 0, and all 65 scans
        // must be sent again.
        if (m_register.shifts() != kScanBits || m_paused) {
            fault("ZOVAV erase scan of " + std::to_string(m_register.shifts())
                + " bits ends the erase sequence: it takes 65 scans of 32 bits");
            m_zovavScans = 0;
            return;
        }
        // The count stays above 65, so further good scans cannot start a second pulse. The capture
        // of such a scan has already cut short a pulse still running.
        if (++m_zovavScans > kZovavEraseScans) {
            fault("ZOVAV erase: a scan beyond the 65th ignored");
            return;
        }
        if (m_zovavScans == kZovavEraseScans) {
            m_idle = 0;
            m_pulseClocks = clocksFor(m_config.timing.erasePulseNs);
            m_pulsePending = true;
        }
        return;
    }
}

void EmbFlashPart::erase()
{
    // A positive count is used up one erase at a time, while a negative one is never changed and
    // fails every erase. Failed erases leave the cells and the erase counter as they were.
    if (m_faults.failingErases != 0) {
        if (m_faults.failingErases > 0)
            --m_faults.failingErases;
        fault(m_config.kindName + " erase did not take");
        return;
    }
    std::fill(m_main.begin(), m_main.end(), kErased);
    std::fill(m_info.begin(), m_info.end(), kErased);
    if (m_second)
        std::fill(m_secondCells.begin(), m_secondCells.end(), kErased);
    ++m_counters.erases;
}

void EmbFlashPart::reprogram()
{
    // The old design is cleared before the pattern is checked, so a flash that does not boot still
    // leaves the device unconfigured. Booting uses the main array even while the second flash is
    // enabled.
    m_fpga.sram().erase();
    m_fpga.setDone(false);
    m_fpga.setUsercode(m_fpga.config().usercode);
    m_configError = false;
    // Only the autoboot pattern boots; the read pattern and anything else leave the device
    // unconfigured without an error.
    if (m_main[0] != m_config.autobootPattern)
        return;
    std::vector<std::uint8_t> image;
    image.reserve(m_main.size() * 4);
    for (std::uint32_t w : m_main)
        for (int shift = 24; shift >= 0; shift -= 8)
            image.push_back(static_cast<std::uint8_t>(w >> shift));
    // The boot gets the whole array after the pattern word, erased rows included: 1024 rows give
    // 262144 - 4 = 262140 bytes.
    image.erase(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(kPatternBytes));
    const ConfigurationResult r = m_fpga.configuration().bootFrom(image);
    if (!r.accepted) {
        m_configError = true;
        m_fpga.note("REPROGRAM: no design to start in the embedded flash: " + r.reason);
    }
}

void EmbFlashPart::refreshStatus()
{
    // Only the bits this part owns are rebuilt; the others, DONE among them, pass through as the
    // device set them. The stuck-DONE fault is applied last, so it overrides a cleared DONE.
    std::uint32_t s = m_fpga.status() & ~ef_status::OWNED;
    if (!m_faults.porLow)
        s |= fpga_status::POR;
    if (!m_faults.vldLow)
        s |= fpga_status::VLD;
    if (!m_configError)
        s |= ef_status::CONFIG_OK;
    s |= ef_status::BIT5;
    if (m_second)
        s |= ef_status::SECOND_FLASH;
    if (m_faults.doneStuck)
        s |= fpga_status::DONE_FINAL;
    m_fpga.setStatus(s);
}

} // namespace emu
