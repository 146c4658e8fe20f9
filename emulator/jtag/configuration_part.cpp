/*
 * Collects a bitstream bit by bit, checks its framing and writes its data into the SRAM rows. At
 * Update-DR the register's callback decodes the collected bytes and fills the SRAM, but the design
 * starts only when ISC_DISABLE arrives. Between the two, m_pending carries the outcome, so a
 * stream has to be loaded in ISC mode and before ISC_DISABLE. Row-by-row writing joins the same
 * path at ISC_PROGRAM_DONE. Booting from an image shares the decoding and filling but starts the
 * design at once.
 */
#include "emulator/jtag/configuration_part.h"

#include "emulator/jtag/fpga_parts.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace emu {

namespace {
std::string hex8(std::uint32_t v)
{
    char buf[12];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
    return buf;
}

std::uint32_t bigEndian32(const std::uint8_t *p)
{
    // The upper bytes are widened before the shift: 0x80 or more promoted to int would run into
    // the sign bit at 24.
    return (std::uint32_t { p[0] } << 24) | (std::uint32_t { p[1] } << 16) | (std::uint32_t { p[2] } << 8)
        | p[3];
}
} // namespace

// Drops all state of the previous scan, so the sync word and its data must arrive within one scan.
void BitstreamRegister::capture()
{
    m_window = 0;
    m_synced = false;
    m_byte = 0;
    m_byteBits = 0;
    m_bytes.clear();
    m_bits = 0;
    m_last = false;
}

void BitstreamRegister::shift(bool tdi)
{
    m_last = tdi;
    ++m_bits;
    if (!m_synced) {
        // The window slides by one bit, so the sync word is found at any bit offset. Its top bit
        // is 1, so the zeros of a fresh window cannot complete a match before 32 bits have come
        // in.
        m_window = (m_window << 1) | (tdi ? 1u : 0u);
        m_synced = m_window == bitstream_word::SYNC;
        return;
    }
    // The first bit ends up most significant. The cast pushes out the previous byte, so m_byte
    // needs no clearing; fewer than 8 trailing bits never reach m_bytes.
    m_byte = static_cast<std::uint8_t>((m_byte << 1) | (tdi ? 1 : 0));
    if (++m_byteBits == 8) {
        m_bytes.push_back(m_byte);
        m_byteBits = 0;
    }
}

void BitstreamRegister::update()
{
    if (m_onUpdate)
        m_onUpdate();
}

ConfigurationPart::ConfigurationPart(FpgaDevice &fpga)
    : FpgaPart(fpga)
    , m_register([this]() { streamLoaded(); })
{
}

DataRegister *ConfigurationPart::registerFor(std::uint8_t instruction)
{
    return instruction == fpga_op::FAST_PROGRAM ? &m_register : nullptr;
}

// Works on byte offsets: with the IDCODE prefix at 16, the value is at 20 and the payload begins
// at 24. An end word at 1000 puts the USERCODE prefix at 968, so the payload is [24, 968). The two
// offsets are written only for an accepted stream.
ConfigurationResult ConfigurationPart::decode(const std::vector<std::uint8_t> &bytes,
    std::uint32_t deviceIdcode, std::size_t *payloadBegin, std::size_t *payloadEnd)
{
    using namespace bitstream_word;
    ConfigurationResult r;
    const auto idPrefix
        = std::search(bytes.begin(), bytes.end(), std::begin(IDCODE_PREFIX), std::end(IDCODE_PREFIX));
    if (idPrefix == bytes.end() || bytes.end() - idPrefix < 8) {
        r.reason = "no IDCODE word in the bitstream";
        return r;
    }
    const std::size_t idAt = static_cast<std::size_t>(idPrefix - bytes.begin()) + 4;
    r.idcode = bigEndian32(bytes.data() + idAt);
    if (r.idcode != deviceIdcode) {
        r.reason = "bitstream for IDCODE " + hex8(r.idcode) + " refused by a device of IDCODE "
            + hex8(deviceIdcode);
        return r;
    }
    // The last match counts, so the same bytes inside the configuration data do not cut the stream
    // short.
    const auto endAt = std::find_end(
        bytes.begin() + static_cast<std::ptrdiff_t>(idAt + 4), bytes.end(), std::begin(END), std::end(END));
    // The USERCODE prefix and value take 8 bytes and the three fillers 8 each, so the prefix lies
    // 32 bytes before the end word.
    const std::ptrdiff_t userLine = 8 + 8 * TRAILER_FILLERS;
    if (endAt == bytes.end() || endAt - (bytes.begin() + static_cast<std::ptrdiff_t>(idAt + 4)) < userLine) {
        r.reason = "bitstream without its end word";
        return r;
    }
    const auto userAt = endAt - userLine;
    if (!std::equal(std::begin(USERCODE_PREFIX), std::end(USERCODE_PREFIX), userAt)) {
        r.reason = "bitstream without a USERCODE word before its end";
        return r;
    }
    r.usercode = bigEndian32(&*(userAt + 4));
    r.accepted = true;
    if (payloadBegin)
        *payloadBegin = idAt + 4;
    if (payloadEnd)
        *payloadEnd = static_cast<std::size_t>(userAt - bytes.begin());
    return r;
}

void ConfigurationPart::streamLoaded()
{
    // Leaves m_result and m_pending as they were, so an earlier accepted stream still counts.
    if (!m_fpga.iscEnabled()) {
        m_fpga.note("FAST_PROGRAM stream refused outside ISC mode");
        return;
    }
    if (!m_register.synced()) {
        m_result = ConfigurationResult {};
        m_result.reason = "no sync word in the bitstream";
        m_pending = Pending::Refused;
        m_fpga.note(m_result.reason);
        return;
    }
    std::size_t from = 0;
    std::size_t to = 0;
    const std::vector<std::uint8_t> &bytes = m_register.bytes();
    m_result = decode(bytes, m_fpga.config().idcode, &from, &to);
    if (!m_result.accepted) {
        m_pending = Pending::Refused;
        m_fpga.note(m_result.reason);
        return;
    }
    fillSram(bytes, from, to);
    m_pending = Pending::Stream;
}

void ConfigurationPart::fillSram(const std::vector<std::uint8_t> &bytes, std::size_t from, std::size_t to)
{
    SramPart &sram = m_fpga.sram();
    const std::size_t rowBits = static_cast<std::size_t>(sram.rowLength());
    std::vector<std::uint8_t> row;
    row.reserve(rowBits);
    int index = 0;
    for (std::size_t i = from; i < to && index < sram.totalRows(); ++i) {
        // Rows ignore byte boundaries: with rows of 12 bits, three bytes fill two rows.
        for (int b = 7; b >= 0; --b) {
            row.push_back(static_cast<std::uint8_t>((bytes[i] >> b) & 1u));
            if (row.size() == rowBits) {
                sram.setRow(index++, row);
                row.clear();
                // Leaves only the bit loop; the outer condition then ends the fill and the surplus
                // data is ignored.
                if (index == sram.totalRows())
                    break;
            }
        }
    }
    if (!row.empty() && index < sram.totalRows())
        sram.setRow(index, row);
}

ConfigurationResult ConfigurationPart::bootFrom(const std::vector<std::uint8_t> &image)
{
    std::uint8_t sync[4];
    for (int k = 0; k < 4; ++k)
        sync[k] = static_cast<std::uint8_t>(bitstream_word::SYNC >> (24 - 8 * k));
    const auto at = std::search(image.begin(), image.end(), std::begin(sync), std::end(sync));
    ConfigurationResult r;
    if (at == image.end()) {
        r.reason = "no sync word in the image";
        return r;
    }
    const std::vector<std::uint8_t> stream(at + 4, image.end());
    std::size_t from = 0;
    std::size_t to = 0;
    // The verdict comes before any change to the device, so a refused image alters nothing. It is
    // returned only, and m_result keeps the last scan's verdict.
    r = decode(stream, m_fpga.config().idcode, &from, &to);
    if (!r.accepted)
        return r;
    fillSram(stream, from, to);
    m_fpga.setUsercode(r.usercode);
    m_fpga.setDone(true);
    // Without this, a later ISC_DISABLE would act on an outcome left over from before the boot.
    m_pending = Pending::None;
    ++m_configurations;
    return r;
}

void ConfigurationPart::instructionLoaded(std::uint8_t instruction)
{
    switch (instruction) {
    case fpga_op::ISC_ERASE:
        if (m_fpga.iscEnabled()) {
            m_pending = Pending::None;
            m_fpga.setUsercode(m_fpga.config().usercode);
        }
        break;
    case fpga_op::ISC_PROGRAM_DONE:
        if (!m_fpga.iscEnabled())
            break;
        // A full set of written rows takes precedence over a loaded stream, and the USERCODE then
        // stays as it is. With too few rows, an accepted stream still stands.
        if (m_fpga.sram().address() >= m_fpga.config().rowCount && m_fpga.config().rowCount > 0) {
            m_pending = Pending::Rows;
        } else if (m_pending != Pending::Stream) {
            m_pending = Pending::Refused;
            m_fpga.note("ISC_PROGRAM_DONE after " + std::to_string(m_fpga.sram().address()) + " of "
                + std::to_string(m_fpga.config().rowCount) + " configuration rows");
        }
        break;
    case fpga_op::ISC_DISABLE:
        // The IscPart has already left ISC mode; the design wakes up now.
        if (m_pending == Pending::Stream) {
            m_fpga.setUsercode(m_result.usercode);
            m_fpga.setDone(true);
            ++m_configurations;
        } else if (m_pending == Pending::Rows) {
            m_fpga.setDone(true);
            ++m_configurations;
        } else if (m_pending == Pending::Refused) {
            m_fpga.setDone(false);
        }
        // Each outcome is used once; a repeated ISC_DISABLE leaves DONE and the count alone.
        m_pending = Pending::None;
        break;
    default:
        break;
    }
}

} // namespace emu
