#include "spiflash/bscan2spi.h"

#include "base/errors.h"
#include "catalogue/base_transform.h"
#include "jtag/instrctions.h"
#include "spiflash/loader_frame.h"

namespace {

using instrctions::JTAG;

// Cell positions in a chain text (character 0 nearest TDO).
constexpr int kClockData = 1;
constexpr int kSelectData = 3;
constexpr int kDataInData = 5;
constexpr int kDataOutControl = 6;
constexpr int kDataOutData = 7;
constexpr int kChainCells = 8;

// Shifts before the cells that carry the read scan's values: the read-back tail.
constexpr int kReadTailBits = Bscan2spi::kReadScanBits - kChainCells;

bool isBit(const std::string &v)
{
    return v == "0" || v == "1";
}

// Chain text of one scan: all control cells 0 except the data-output one, which is 1 unless
// the caller drives that pin too.
std::string chainText(char clock, char cs, char di, char do_)
{
    std::string chain = "00000010";
    chain[kClockData] = clock;
    chain[kSelectData] = cs;
    chain[kDataInData] = di;
    chain[kDataOutData] = do_;
    return chain;
}

// The text write() takes for LSB-first bits given in clock order: each group of up to eight
// characters is clocked from its last character to its first.
std::string lsbText(const std::string &clockOrder)
{
    std::string text(clockOrder.size(), '0');
    for (std::size_t start = 0; start < clockOrder.size(); start += 8) {
        const std::size_t len = std::min<std::size_t>(8, clockOrder.size() - start);
        for (std::size_t i = 0; i < len; ++i)
            text[start + i] = clockOrder[start + len - 1 - i];
    }
    return text;
}

} // namespace

Bscan2spi::Bscan2spi(QObject *parent)
    : Base_JTAG_Mode(parent)
{
}

void Bscan2spi::queueScan(char clock, char cs, char di, char do_)
{
    std::string chain = chainText(clock, cs, di, do_);
    // Character 0 is clocked first, so it ends in the cell nearest TDO.
    const std::string reversed(chain.rbegin(), chain.rend());
    moveTAPState(TAP::IDLE, TAP::DRSHIFT, false);
    write_with_chain(reversed, false, false);
    moveTAPState(TAP::DREXIT1, TAP::IDLE, false);
}

void Bscan2spi::queueClock(bool cs, bool di, bool do_)
{
    if (m_clockPrefix != bypass_prefix_insts.size()) {
        for (std::string &t : m_clockText)
            t.clear();
        m_readScanText.clear();
        m_clockPrefix = bypass_prefix_insts.size();
    }
    std::string &text = m_clockText[(cs ? 4u : 0u) | (di ? 2u : 0u) | (do_ ? 1u : 0u)];
    if (text.empty()) {
        // The two scans as the shift engine queues them, joined once: a clock is then one
        // piece, the same bytes on the wire.
        std::vector<std::string> queued;
        queued.swap(sendDataByteBuffer);
        const char c = cs ? '1' : '0';
        const char i = di ? '1' : '0';
        const char o = do_ ? '1' : '0';
        queueScan('0', c, i, o);
        queueScan('1', c, i, o);
        for (const std::string &piece : sendDataByteBuffer) {
            for (char ch : piece) {
                if (ch != ' ')
                    text.push_back(ch);
            }
        }
        sendDataByteBuffer.swap(queued);
    }
    sendDataByteBuffer.push_back(text);
}

void Bscan2spi::queueByte(std::uint8_t value)
{
    for (int bit = 7; bit >= 0; --bit)
        queueClock(false, ((value >> bit) & 1u) != 0, true);
}

void Bscan2spi::queueChipSelectHigh()
{
    queueClock(true, false, true);
    queueClock(true, false, true);
}

void Bscan2spi::pjtag_bscan_to_spi_one_bit(
    const std::string &do_, const std::string &di, const std::string &cs)
{
    if (!isBit(do_) || !isBit(di) || !isBit(cs))
        throw vx::ValueError(
            "bridge clock levels must be \"0\" or \"1\", not '" + do_ + "', '" + di + "', '" + cs + "'");
    queueClock(cs == "1", di == "1", do_ == "1");
}

void Bscan2spi::pjtag_bscan_to_spi_set_CS_hight()
{
    queueChipSelectHigh();
}

void Bscan2spi::pjtag_bscan_to_spi_one_byte(const std::string &one_byte)
{
    if (!spiflash::frame::isHex(one_byte))
        throw vx::ValueError("bridge byte '" + one_byte + "' is not hexadecimal");
    for (char b : base_transform::hex2bin(one_byte))
        queueClock(false, b == '1', true);
}

void Bscan2spi::pjtag_bscan_to_spi_inst(const std::string &inst)
{
    pjtag_bscan_to_spi_one_byte(inst);
}

void Bscan2spi::bridgeEntry()
{
    jtag_reset();
    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::SCAN_2_SPI);
}

bool Bscan2spi::bridgeReadBit()
{
    const std::size_t prefix = bypass_prefix_insts.size();
    const std::size_t suffix = bypass_suffix_insts.size();
    if (prefix > static_cast<std::size_t>(kReadTailBits))
        throw vx::ValueError("a bridge read passes at most " + std::to_string(kReadTailBits)
            + " devices between TDI and the FPGA");
    if (suffix > static_cast<std::size_t>(kMaxSuffixDevicesOnRead))
        throw vx::ValueError("a bridge read passes at most " + std::to_string(kMaxSuffixDevicesOnRead)
            + " devices between the FPGA and TDO");

    queueClock(false, false, false);

    if (m_readScanText.empty()) {
        // The read scan latches the clock-low levels again, but with the data-output cell
        // left undriven: the flash drives that pin, and a zero there would make both sides
        // drive it. The cell values are clocked last so that they, not the tail, end in the
        // chain (the prefix devices' bypass cells take the final bits).
        std::string clocks(static_cast<std::size_t>(kReadScanBits), '0');
        const std::string chain = chainText('0', '0', '0', '0');
        const std::size_t first = static_cast<std::size_t>(kReadTailBits) - prefix;
        for (std::size_t j = 0; j < chain.size(); ++j)
            clocks[first + j] = chain[j];
        m_readScanText = lsbText(clocks);
    }

    moveTAPState(TAP::IDLE, TAP::DRSHIFT);
    const std::optional<std::string> answer = write(m_readScanText, false, true, std::string(), true, true);
    moveTAPState(TAP::DREXIT1, TAP::IDLE);
    const std::string &r = *answer;
    // Rightmost is the first bit out of TDO; cell 7 leaves after the suffix bits and cells 0-6.
    return r[r.size() - suffix - kChainCells] == '1';
}

std::pair<std::string, std::string> Bscan2spi::pjtag_bscan_read_spi_id()
{
    bridgeEntry();
    pjtag_bscan_to_spi_set_CS_hight();
    if (!spi)
        throw vx::ValueError("no SPI flash is selected: the read-ID op code is unknown");
    pjtag_bscan_to_spi_inst(spi->cmd_read_id);
    std::string bits;
    bits.reserve(24);
    for (int i = 0; i < 24; ++i)
        bits.push_back(bridgeReadBit() ? '1' : '0');
    const std::string hex = base_transform::bin2hex(bits);
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
    return { hex, bits };
}
