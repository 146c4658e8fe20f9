/*
 * Emulates a serial NOR flash that takes commands either as pin edges or as whole bytes, both
 * ending in onByte(). The first byte of a transaction selects the command, later bytes gather
 * operands or prepare the next output byte, and endTransaction() carries out writes and mode
 * changes when chip select rises. Array and status contents change at that moment; a deadline on
 * the injected clock only models how long the part then reports busy. That deadline is checked
 * lazily, whenever busy() or writeEnabled() is asked, so no timer runs. Commands that are not
 * carried out go through refuse(), and a power cycle keeps contents and status bits.
 */
#include "emulator/jtag/spi_nor_flash.h"

#include "base/errors.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace emu {

namespace {
// Bounds the text kept by refuse(); the refused counter goes on past it.
constexpr std::size_t kNoteCap = 4096;

std::string hex2(std::uint8_t b)
{
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    return buf;
}

// At least six digits: addresses above 16 MiB print seven or more, and the buffer holds the eight
// digits of a full 32-bit value.
std::string hex6(std::uint32_t v)
{
    char buf[12];
    std::snprintf(buf, sizeof buf, "%06X", static_cast<unsigned>(v));
    return buf;
}

// The block-protect value that guards the whole array.
constexpr unsigned kBpAll = 7;
/// Without SEC, BP 1 guards 1/64 of the array, each further step twice as much.
constexpr std::uint32_t kSmallestBlockShare = 64;
/// With SEC, BP 1 guards one 4 KiB sector, each further step twice as much up to 32 KiB.
constexpr std::uint32_t kLargestSectorArea = 32 * 1024;

/// Whether bytes [@p address, @p address + @p length) touch the area [first, end).
bool overlaps(std::pair<std::uint32_t, std::uint32_t> area, std::uint32_t address, std::uint32_t length)
{
    // Both ranges are half-open, so neighbours do not touch: a 4 KiB sector at 7DF000 ends at
    // 7E0000 and stays clear of an area that starts there. An empty range on either side touches
    // nothing.
    return length > 0 && area.first < area.second && address < area.second && address + length > area.first;
}
} // namespace

SpiFlashConfig SpiFlashConfig::of(const SpiFlashModel &model)
{
    SpiFlashConfig c;
    // Assigns only the model part of the object, so the two status bytes keep their zero defaults
    // and the part starts unprotected.
    static_cast<SpiFlashModel &>(c) = model;
    return c;
}

SpiFlashConfig SpiFlashConfig::w25q256jv()
{
    // The lookup result is dereferenced unchecked, so the model table must keep a row with this
    // name.
    return of(*findSpiFlashModel(emu::w25q256jv::NAME));
}

SpiNorFlash::SpiNorFlash(vx::Clock &clock, SpiFlashConfig config)
    : m_clock(clock)
    , m_config(std::move(config))
    , m_page(SPI_PAGE_SIZE, 0xFF)
{
    // Later code relies on this: wrap() divides by the size, and an erase fills a whole aligned
    // sector or block without checking for the end of the array.
    if (m_config.sizeBytes == 0 || m_config.sizeBytes % SPI_BLOCK_SIZE != 0)
        throw vx::ValueError(
            "flash size must be a whole number of 64 KiB blocks, got " + std::to_string(m_config.sizeBytes));
    m_config.jedecId &= 0xFFFFFFu;
    m_memory.assign(m_config.sizeBytes, 0xFF);
    // Only the storable bits are kept; status1() adds BUSY and WEL when it is asked.
    m_sr1 = m_config.status1 & spi_status::WRITABLE;
    m_sr2 = m_config.status2 & (spi_status2::REWRITABLE | spi_status2::LOCK_BITS);
}

void SpiNorFlash::powerCycle()
{
    // Chip select goes high without endTransaction(), so a command half sent is lost. A write
    // already begun has changed the array; only its remaining busy time is dropped. Injected
    // faults stay in force.
    m_cs = true;
    m_clk = false;
    m_driving = false;
    m_wel = false;
    m_writing = false;
    m_fourByte = false;
    m_poweredDown = false;
}

// ---- pins ---------------------------------------------------------------------------------

void SpiNorFlash::drive(bool chipSelect, bool clock, bool mosi)
{
    if (!m_present)
        return;
    if (chipSelect) {
        // The rising chip select is what executes a write command, so this must run only on the
        // edge and not on each call with the pin high.
        if (!m_cs)
            endTransaction();
        m_cs = true;
        m_clk = clock;
        return;
    }
    if (m_cs) {
        m_cs = false;
        // Takes over the clock level together with the selection, so a clock change in the same
        // call does not count as an edge.
        m_clk = clock;
        beginTransaction();
        return;
    }
    if (clock && !m_clk) {
        // Rising edge: sample the data input.
        m_inShift = static_cast<std::uint8_t>((m_inShift << 1) | (mosi ? 1 : 0));
        if (++m_bitCount == 8) {
            m_bitCount = 0;
            // The answer is computed on the eighth rising edge but only parked in m_next, because
            // the host is still sampling the last bit of the current byte. After 9F, m_next holds
            // the first ID byte; the next falling edge moves it to the pin.
            onByte(m_inShift);
            m_byteDone = true;
        }
    } else if (!clock && m_clk) {
        // Falling edge: the output moves on to its next bit.
        if (m_byteDone) {
            m_byteDone = false;
            m_out = m_next;
            m_driving = m_nextDriving;
            m_outBit = 7;
        } else if (m_outBit > 0) {
            // Selecting with the clock high adds a falling edge before the first bit, so the first
            // byte can see one more step than usual; stopping at 0 keeps the shift in miso()
            // valid.
            --m_outBit;
        }
    }
    m_clk = clock;
}

bool SpiNorFlash::miso() const
{
    if (!drivingMiso())
        return true; // pulled up
    return ((m_out >> m_outBit) & 1u) != 0;
}

bool SpiNorFlash::drivingMiso() const
{
    return m_present && !m_cs && m_driving;
}

std::uint8_t SpiNorFlash::transferByte(std::uint8_t mosi)
{
    if (!m_present || m_cs)
        return 0xFF;
    // The shortcut below holds only between bytes with the clock low; elsewhere it would lose bits
    // already shifted in.
    if (m_bitCount != 0 || m_byteDone || m_clk)
        return SpiBus::transferByte(mosi); // mid-byte: finish it edge by edge
    // Taken before onByte() prepares the following byte, since input and output overlap: sending
    // 9F returns FF, and the byte after it returns the first ID byte.
    const std::uint8_t out = m_driving ? m_out : 0xFF;
    onByte(mosi);
    m_out = m_next;
    m_driving = m_nextDriving;
    m_outBit = 7;
    return out;
}

std::optional<std::uint8_t> SpiNorFlash::pendingOutByte() const
{
    // Must agree with what transferByte() would return from the same state, only without advancing
    // anything.
    if (!m_present || m_cs)
        return 0xFF;
    if (m_bitCount != 0 || m_byteDone || m_clk)
        return std::nullopt;
    return m_driving ? m_out : 0xFF;
}

// ---- commands -----------------------------------------------------------------------------

void SpiNorFlash::beginTransaction()
{
    ++m_stats.transactions;
    m_bitCount = 0;
    m_inShift = 0;
    m_byteDone = false;
    m_driving = false;
    m_nextDriving = false;
    m_outBit = 7;
    // Zero tells endTransaction() that no whole byte arrived, so the m_cmd left from the previous
    // transaction is not run again.
    m_bytes = 0;
    m_ignored = false;
    m_pageBytes = 0;
}

void SpiNorFlash::onByte(std::uint8_t in)
{
    // Index 0 is the command and operands start at 1, while m_bytes, counting the command too,
    // serves endTransaction() for its length checks.
    const std::uint32_t index = m_bytes++;
    // The pin floats after this byte unless a case below supplies an answer.
    m_nextDriving = false;
    m_next = 0xFF;
    if (index == 0) {
        m_cmd = in;
        m_address = 0;
        if (in == spi_cmd::JEDEC_ID) {
            // Counted as the part sees the command, whether or not it answers.
            ++m_stats.idReads;
            // Done before the answer is built, so the read that reaches the chosen count already
            // returns the new ID.
            if (m_idChangeAt != 0 && m_stats.idReads >= m_idChangeAt)
                m_config.jedecId = m_idChangeTo;
        }
        // Tested before busy, so in power-down even status reads are ignored.
        if (m_poweredDown && in != spi_cmd::RELEASE_POWER_DOWN) {
            m_ignored = true;
            refuse("command " + hex2(in) + " ignored in power-down");
            return;
        }
        const bool statusRead = in == spi_cmd::READ_STATUS1 || in == spi_cmd::READ_STATUS2;
        // busy() is called for its side effect as well: it settles a finished write and clears its
        // latch before the new command acts. Without that, a latch set by a fresh write enable
        // could be wiped later by the old write's completion.
        if (busy() && !statusRead) {
            m_ignored = true;
            refuse("command " + hex2(in) + " ignored while busy");
            return;
        }
        switch (in) {
        case spi_cmd::READ_STATUS1:
            ++m_stats.statusReads;
            answerRegister(0);
            break;
        case spi_cmd::JEDEC_ID:
        case spi_cmd::READ_STATUS2:
            answerRegister(0);
            break;
        case spi_cmd::PAGE_PROGRAM:
            // Positions the host does not send stay FF, and ANDing with FF leaves the array byte
            // as it was.
            std::fill(m_page.begin(), m_page.end(), std::uint8_t { 0xFF });
            break;
        case spi_cmd::READ_DATA:
        case spi_cmd::FAST_READ:
        case spi_cmd::WRITE_ENABLE:
        case spi_cmd::WRITE_DISABLE:
        case spi_cmd::SECTOR_ERASE:
        case spi_cmd::BLOCK_ERASE_64K:
        case spi_cmd::CHIP_ERASE:
        case spi_cmd::CHIP_ERASE_ALT:
        case spi_cmd::WRITE_STATUS1:
        case spi_cmd::WRITE_STATUS2:
        case spi_cmd::RELEASE_POWER_DOWN:
        case spi_cmd::POWER_DOWN:
            break;
        case spi_cmd::ENTER_4BYTE_MODE:
        case spi_cmd::EXIT_4BYTE_MODE:
            // Parts up to 128 Mbit reach every byte with three address bytes and have no
            // such commands: a W25Q64FW ignores them like any other unknown one.
            if (m_config.sizeBytes > kThreeByteReach) {
                break;
            }
            m_ignored = true;
            refuse("unknown command " + hex2(in));
            break;
        default:
            m_ignored = true;
            refuse("unknown command " + hex2(in));
            break;
        }
        return;
    }
    if (m_ignored)
        return;
    // With three address bytes this is 3, with four it is 4.
    const std::uint32_t addressEnd = addressBytes(); // index of the last address byte
    switch (m_cmd) {
    case spi_cmd::JEDEC_ID:
    case spi_cmd::READ_STATUS1:
    case spi_cmd::READ_STATUS2:
    case spi_cmd::RELEASE_POWER_DOWN:
        answerRegister(index);
        break;
    case spi_cmd::READ_DATA:
    case spi_cmd::FAST_READ: {
        // The data starts after the address, and after one dummy byte for a fast read.
        const std::uint32_t dataFrom = addressEnd + (m_cmd == spi_cmd::FAST_READ ? 2 : 1);
        if (index <= addressEnd)
            m_address = (m_address << 8) | in;
        if (index + 1 < dataFrom)
            break;
        // Works one byte ahead: in three-byte mode a plain read fetches its first byte at index 3
        // and a fast read at index 4, to be shifted out during the next byte. Each further byte
        // advances the address and wraps from the end of the array to 0.
        if (index + 1 == dataFrom)
            m_address = decoded(m_address);
        else
            m_address = wrap(m_address + 1);
        m_next = readByte(m_address);
        m_nextDriving = true;
        break;
    }
    case spi_cmd::PAGE_PROGRAM:
        // The start address is decoded once, on its last byte. Starting at 0000FE, four data bytes
        // land at offsets FE, FF, 00 and 01 of the page.
        if (index <= addressEnd) {
            m_address = (m_address << 8) | in;
            if (index == addressEnd)
                m_address = decoded(m_address);
            break;
        }
        // Data bytes wrap within the page; the later byte of a position wins.
        m_page[(m_address + m_pageBytes) % SPI_PAGE_SIZE] = in;
        ++m_pageBytes;
        break;
    case spi_cmd::SECTOR_ERASE:
    case spi_cmd::BLOCK_ERASE_64K:
        // Surplus bytes are not shifted in, but they raise m_bytes, which makes endTransaction()
        // refuse the erase.
        if (index <= addressEnd)
            m_address = (m_address << 8) | in;
        break;
    case spi_cmd::WRITE_STATUS1:
    case spi_cmd::WRITE_STATUS2:
        // Indexes 1 and 2 fill slots 0 and 1; later bytes are ignored.
        if (index <= 2)
            m_statusData[index - 1] = in;
        break;
    default:
        break;
    }
}

// The index is that of the byte just received, and the answer goes out during the one after it.
// Returning early leaves the pin floating, as onByte() set it.
void SpiNorFlash::answerRegister(std::uint32_t index)
{
    switch (m_cmd) {
    case spi_cmd::JEDEC_ID:
        // Three ID bytes, then the pin is left to float.
        if (index >= 3)
            return;
        // For EF6017, indexes 0, 1 and 2 shift by 16, 8 and 0 and give EF, 60 and 17.
        m_next = static_cast<std::uint8_t>(m_config.jedecId >> (16 - 8 * index));
        break;
    case spi_cmd::READ_STATUS1:
        // The status register repeats for as long as the clock runs.
        m_next = status1();
        break;
    case spi_cmd::RELEASE_POWER_DOWN:
        // The device ID follows three dummy bytes and repeats.
        if (index < 3)
            return;
        m_next = m_config.deviceId;
        break;
    default:
        m_next = m_sr2;
        break;
    }
    m_nextDriving = true;
}

void SpiNorFlash::endTransaction()
{
    m_driving = false;
    if (m_ignored || m_bytes == 0)
        return;
    // A nonzero bit count means that chip select rose with a byte only partly clocked in.
    const bool aligned = m_bitCount == 0;
    const std::uint8_t cmd = m_cmd;
    // This check and the next record the refusal themselves. Callers join them with a
    // short-circuit, so one command leaves at most one note.
    auto needsAligned = [&]() {
        if (!aligned)
            refuse("command " + hex2(cmd) + " dropped: chip select rose inside a byte");
        return aligned;
    };
    auto needsWel = [&]() {
        if (!m_wel)
            refuse("command " + hex2(cmd) + " dropped: write enable latch not set");
        return m_wel;
    };
    switch (cmd) {
    case spi_cmd::WRITE_ENABLE:
        if (needsAligned())
            m_wel = true;
        break;
    case spi_cmd::WRITE_DISABLE:
        if (needsAligned())
            m_wel = false;
        break;
    case spi_cmd::PAGE_PROGRAM: {
        if (!needsAligned() || !needsWel())
            break;
        // Command, address and at least one data byte: five bytes in three-byte mode, six in
        // four-byte mode.
        if (m_bytes < addressBytes() + 2) {
            dropWrite("page program without data dropped");
            break;
        }
        const std::uint32_t base = m_address / SPI_PAGE_SIZE * SPI_PAGE_SIZE;
        if (guarded(base, SPI_PAGE_SIZE)) {
            dropWrite("page program at " + hex6(base) + " dropped: the page is write-protected");
            break;
        }
        for (std::uint32_t i = 0; i < SPI_PAGE_SIZE; ++i) {
            std::uint8_t data = m_page[i];
            if (!m_programFlips.empty()) {
                auto f = m_programFlips.find(base + i);
                if (f != m_programFlips.end())
                    data ^= f->second;
            }
            // A stored F0 programmed with 3C becomes 30; only an erase brings bits back to 1.
            m_memory[base + i] &= data; // programming only clears bits
        }
        ++m_stats.pagePrograms;
        // The latch stays set while the part is busy; settle() clears it once the time has passed.
        startBusy(m_config.timing.pageProgram);
        break;
    }
    case spi_cmd::SECTOR_ERASE:
    case spi_cmd::BLOCK_ERASE_64K: {
        if (!needsAligned() || !needsWel())
            break;
        if (m_bytes != addressBytes() + 1) {
            dropWrite(
                "erase " + hex2(cmd) + " needs exactly " + std::to_string(addressBytes()) + " address bytes");
            break;
        }
        const bool sector = cmd == spi_cmd::SECTOR_ERASE;
        const std::uint32_t size = sector ? SPI_SECTOR_SIZE : SPI_BLOCK_SIZE;
        // Any address inside the unit selects it: 012345 erases the sector at 012000 or the block
        // at 010000.
        const std::uint32_t base = decoded(m_address) / size * size;
        if (guarded(base, size)) {
            dropWrite("erase " + hex2(cmd) + " at " + hex6(base) + " dropped: the area is write-protected");
            break;
        }
        std::fill_n(m_memory.begin() + base, size, std::uint8_t { 0xFF });
        if (sector)
            ++m_stats.sectorErases;
        else
            ++m_stats.blockErases;
        startBusy(sector ? m_config.timing.sectorErase : m_config.timing.blockErase);
        break;
    }
    case spi_cmd::CHIP_ERASE:
    case spi_cmd::CHIP_ERASE_ALT:
        if (!needsAligned() || !needsWel())
            break;
        if (m_bytes != 1) {
            dropWrite("chip erase followed by more bytes dropped");
            break;
        }
        if (guarded(0, m_config.sizeBytes)) {
            dropWrite("chip erase dropped: part of the array is write-protected");
            break;
        }
        std::fill(m_memory.begin(), m_memory.end(), std::uint8_t { 0xFF });
        ++m_stats.chipErases;
        startBusy(m_config.timing.chipErase);
        break;
    case spi_cmd::WRITE_STATUS1:
    case spi_cmd::WRITE_STATUS2:
        if (!needsAligned() || !needsWel())
            break;
        if (m_bytes < 2) {
            dropWrite("status write " + hex2(cmd) + " without data dropped");
            break;
        }
        if (cmd == spi_cmd::WRITE_STATUS2) {
            writeStatus2(m_statusData[0]);
        } else {
            m_sr1 = m_statusData[0] & spi_status::WRITABLE;
            // A second data byte goes to status register 2, as on the older parts.
            if (m_bytes >= 3)
                writeStatus2(m_statusData[1]);
        }
        ++m_stats.statusWrites;
        startBusy(m_config.timing.writeStatus);
        break;
    case spi_cmd::ENTER_4BYTE_MODE:
    case spi_cmd::EXIT_4BYTE_MODE:
        // The latch is consulted only on models that ask for it. A mode change starts no busy time
        // and leaves the latch as it is.
        if (!needsAligned() || (m_config.addressModeNeedsWriteEnable && !needsWel()))
            break;
        if (m_bytes != 1) {
            refuse("address mode " + hex2(cmd) + " followed by more bytes dropped");
            break;
        }
        // Repeating the mode already in force is accepted but not counted.
        if (m_fourByte != (cmd == spi_cmd::ENTER_4BYTE_MODE))
            ++m_stats.addressModeChanges;
        m_fourByte = cmd == spi_cmd::ENTER_4BYTE_MODE;
        break;
    case spi_cmd::POWER_DOWN:
        if (needsAligned() && m_bytes == 1)
            m_poweredDown = true;
        break;
    case spi_cmd::RELEASE_POWER_DOWN:
        if (needsAligned())
            m_poweredDown = false;
        break;
    default:
        break;
    }
}

void SpiNorFlash::writeStatus2(std::uint8_t value)
{
    // Lock bits only ever get set; the others take the value written.
    m_sr2 = static_cast<std::uint8_t>((m_sr2 & spi_status2::LOCK_BITS) | (value & spi_status2::LOCK_BITS)
        | (value & spi_status2::REWRITABLE));
}

std::uint8_t SpiNorFlash::readByte(std::uint32_t address)
{
    // Counts bytes fetched, and onByte() fetches one ahead: a host that clocks out four data bytes
    // adds five. The address must already be wrapped to the array size.
    ++m_stats.bytesRead;
    std::uint8_t v = m_memory[address];
    if (!m_readFlips.empty()) {
        auto f = m_readFlips.find(address);
        // Alters only the returned copy; the stored byte stays intact.
        if (f != m_readFlips.end())
            v ^= f->second;
    }
    return v;
}

void SpiNorFlash::startBusy(std::chrono::nanoseconds duration)
{
    m_writing = true;
    m_busyUntil = m_clock.now() + duration;
}

void SpiNorFlash::settle() const
{
    // A stuck part never gets here, so its latch also stays set. Once the fault is lifted, the
    // next query settles a write whose deadline has passed.
    if (m_writing && !m_stuckBusy && m_clock.now() >= m_busyUntil) {
        m_writing = false;
        m_wel = false; // a finished write or erase resets the latch
    }
}

bool SpiNorFlash::busy() const
{
    if (m_stuckBusy)
        return true;
    settle();
    return m_writing;
}

bool SpiNorFlash::writeEnabled() const
{
    settle();
    return m_wel;
}

std::uint8_t SpiNorFlash::status1() const
{
    std::uint8_t s = m_sr1;
    if (busy())
        s |= spi_status::BUSY;
    if (writeEnabled())
        s |= spi_status::WEL;
    return s;
}

std::pair<std::uint32_t, std::uint32_t> SpiNorFlash::protectedRange() const
{
    const std::uint32_t size = m_config.sizeBytes;
    // On an 8 MiB part without SEC, BP 1 gives 128 KiB, so the top area is [7E0000, 800000), and
    // BP 6 gives 4 MiB. With SEC, BP 4 gives 32 KiB and the cap holds 5 and 6 there too.
    const unsigned bp = (m_sr1 & spi_status::BP_MASK) >> 2;
    std::uint32_t length = 0;
    if (bp == kBpAll)
        length = size;
    else if (bp != 0 && (m_sr1 & spi_status::SEC))
        length = std::min(SPI_SECTOR_SIZE << (bp - 1), kLargestSectorArea);
    else if (bp != 0)
        length = size / kSmallestBlockShare << (bp - 1);
    length = std::min(length, size);
    const bool bottom = (m_sr1 & spi_status::TB) != 0;
    // The complement turns BP 0 into the whole array and BP 7 into an empty range. BP 1 from the
    // bottom on an 8 MiB part leaves [020000, 800000) guarded.
    if (m_sr2 & spi_status2::CMP)
        return bottom ? std::make_pair(length, size) : std::make_pair(0u, size - length);
    return bottom ? std::make_pair(0u, length) : std::make_pair(size - length, size);
}

bool SpiNorFlash::isProtected(std::uint32_t address, std::uint32_t length) const
{
    return overlaps(protectedRange(), address, length);
}

bool SpiNorFlash::guarded(std::uint32_t address, std::uint32_t length) const
{
    // isProtected() reflects the status bits alone, so an area set by lockArea() blocks writes
    // without showing up there.
    return isProtected(address, length) || overlaps(m_locked, address, length);
}

void SpiNorFlash::dropWrite(const std::string &why)
{
    // Callers have already passed the latch check, so the latch is set here and the model decides
    // whether it survives.
    refuse(why);
    if (m_config.refusalClearsWriteEnable)
        m_wel = false;
}

void SpiNorFlash::refuse(const std::string &why)
{
    // Counted even when the note list is full.
    ++m_stats.refused;
    if (m_notes.size() < kNoteCap)
        m_notes.push_back(why);
}

// ---- contents -----------------------------------------------------------------------------

void SpiNorFlash::load(const std::vector<std::uint8_t> &data, std::uint32_t offset)
{
    // Comparing against the space left, after the offset is known to fit, avoids a sum that could
    // overflow.
    if (offset > m_memory.size() || data.size() > m_memory.size() - offset)
        throw vx::ValueError("flash image of " + std::to_string(data.size()) + " bytes at "
            + std::to_string(offset) + " does not fit " + std::to_string(m_memory.size()) + " bytes");
    // Writes straight into the array, bypassing protection, busy time and the rule that
    // programming only clears bits.
    std::copy(data.begin(), data.end(), m_memory.begin() + offset);
}

void SpiNorFlash::fill(std::uint8_t value)
{
    std::fill(m_memory.begin(), m_memory.end(), value);
}

void SpiNorFlash::loadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw vx::Error("cannot open flash image " + path);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A shorter image leaves the rest of the array as it was.
    load(data, 0);
}

void SpiNorFlash::dumpFile(const std::string &path) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(m_memory.data()), static_cast<std::streamsize>(m_memory.size()));
    // One test covers both failures, since writing to a stream that did not open leaves it failed.
    if (!out)
        throw vx::Error("cannot write flash image " + path);
}

void SpiNorFlash::clearFaults()
{
    // Zero disarms a pending ID change. An ID already replaced and timings set by setTiming() are
    // not restored here.
    m_idChangeAt = 0;
    m_stuckBusy = false;
    m_present = true;
    m_locked = { 0, 0 };
    m_readFlips.clear();
    m_programFlips.clear();
}

} // namespace emu
