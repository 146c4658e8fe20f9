/*
 * Presents the FPGA as one JTAG device that owns a list of feature parts and routes each
 * instruction to a single data register. updateInstruction() stores the code, lets the parts react
 * to its low byte, and then reselect() picks the register that DR scans reach through
 * dataRegister(). Overrides win over parts, later parts win over earlier ones, and the bypass
 * register is the fallback. m_selected is a raw pointer into objects owned here, so a change to
 * the instruction, parts or overrides must end in reselect().
 */
#include "emulator/jtag/fpga_device.h"

#include "base/errors.h"
#include "catalogue/devices.h"
#include "emulator/jtag/configuration_part.h"
#include "emulator/jtag/embflash_part.h"
#include "emulator/jtag/flash_parts.h"
#include "emulator/jtag/fpga_parts.h"

#include <algorithm>

namespace emu {

FpgaConfig FpgaConfig::vx2h18()
{
    FpgaConfig c;
    c.name = "VX2H-18";
    c.idcode = 0x0000081B;
    c.rowLength = 3376;
    c.rowCount = 1342;
    c.ebrRowCount = 768;
    c.boundaryLength = 760;
    return c;
}

FpgaConfig FpgaConfig::fromDevice(const vx::Device &device)
{
    FpgaConfig c;
    c.name = device.device_name;
    std::size_t used = 0;
    unsigned long id = 0;
    try {
        id = std::stoul(device.idcode, &used, 16);
    } catch (const std::exception &) {
        used = 0;
    }
    // stoul stops quietly at the first character that is not hexadecimal, so only a match of the
    // whole text counts: "0000281B" gives used == 8 and passes, while "281Bxyz" gives 4 against a
    // size of 7 and throws. A failed conversion also ends up here, as used == 0.
    if (used == 0 || used != device.idcode.size())
        throw vx::ValueError("device " + device.device_name + " has no hexadecimal IDCODE: " + device.idcode);
    c.idcode = static_cast<std::uint32_t>(id);
    // Rows of length 0 cannot exist on a chip; keep one cell so the registers are valid.
    c.rowLength = std::max(1, device.addr_length);
    c.rowCount = device.addr_count;
    c.ebrRowCount = device.ebr_addr_count;
    c.boundaryLength = std::max(1, device.bsdl_length);
    c.embflash = EmbFlashConfig::fromDevice(device);
    return c;
}

FpgaConfig FpgaConfig::forIdcode(const std::string &idcode)
{
    const auto rows = vx::getDevicesByIdcode(idcode);
    if (rows.empty())
        throw vx::ValueError("no catalogue device with IDCODE " + idcode);
    return fromDevice(*rows.front());
}

// The identity members read m_config, not the parameter, which has already been moved from. This
// depends on m_config being declared before them.
FpgaDevice::FpgaDevice(FpgaConfig config)
    : m_config(std::move(config))
    , m_idcode(m_config.idcode)
    , m_usercode(m_config.usercode)
    , m_status(m_config.status)
    , m_instruction(fpga_op::READ_ID_CODE)
    , m_bypass(1, [](ShiftRegister &r) { r.loadValue(0); })
{
    if (m_config.irLength < 1 || m_config.irLength > 32)
        throw vx::ValueError("instruction length must be 1 to 32");
    if (m_config.rowLength < 1)
        throw vx::ValueError("SRAM row length must be at least 1");
    m_selected = &m_bypass;
    addPart(std::make_unique<IdentityPart>(*this));
    addPart(std::make_unique<IscPart>(*this));
    m_sram = &addPart(std::make_unique<SramPart>(*this));
    m_boundary = &addPart(std::make_unique<BoundaryScanPart>(*this));
    m_mfg = &addPart(std::make_unique<MfgPart>(*this));
    // Added after SramPart, so it is asked first for an instruction that both would serve. Keep
    // this order.
    m_configuration = &addPart(std::make_unique<ConfigurationPart>(*this));
    m_loader = &addPart(std::make_unique<FlashLoaderPart>(*this));
    m_bridge = &addPart(std::make_unique<SpiBridgePart>(*this));
    if (m_config.embflash)
        m_embflash = &addPart(std::make_unique<EmbFlashPart>(*this, *m_config.embflash));
    reselect();
}

FpgaDevice::~FpgaDevice() = default;

void FpgaDevice::setDone(bool on)
{
    if (on)
        m_status |= fpga_status::DONE_FINAL;
    else
        m_status &= ~fpga_status::DONE_FINAL;
}

void FpgaDevice::updateInstruction(std::uint32_t instruction)
{
    m_instruction = instruction;
    const auto code = static_cast<std::uint8_t>(instruction & 0xFFu);
    // Parts hear the instruction before a register is chosen, so a part whose registerFor() answer
    // depends on its own state has already updated it.
    for (auto &part : m_parts)
        part->instructionLoaded(code);
    reselect();
}

void FpgaDevice::testLogicReset()
{
    // The next DR scan after a reset reads the IDCODE without an IR scan. Parts get
    // testLogicReset() here, not instructionLoaded().
    m_instruction = fpga_op::READ_ID_CODE;
    for (auto &part : m_parts)
        part->testLogicReset();
    reselect();
}

void FpgaDevice::idleClock()
{
    const auto code = static_cast<std::uint8_t>(m_instruction & 0xFFu);
    for (auto &part : m_parts)
        part->idleClock(code);
}

double FpgaDevice::tckPeriodNs() const
{
    constexpr double k15MHzNs = 1e9 / 15e6;
    if (m_tckPeriod) {
        const double ns = m_tckPeriod();
        // A source that returns zero or less is ignored, so callers can divide by the result; the
        // fallback is 1e9 / 15e6, about 66.7 ns.
        if (ns > 0)
            return ns;
    }
    return k15MHzNs;
}

void FpgaDevice::reselect()
{
    const auto code = static_cast<std::uint8_t>(m_instruction & 0xFFu);
    m_selected = &m_bypass;
    // Parts decode 8 bits only. With a longer instruction register, 0x141 selects bypass even
    // though its low byte, 0x41, is the status read.
    if (m_instruction > 0xFFu)
        return;
    auto over = m_overrides.find(code);
    if (over != m_overrides.end()) {
        m_selected = over->second.get();
        return;
    }
    for (auto it = m_parts.rbegin(); it != m_parts.rend(); ++it) {
        if (DataRegister *reg = (*it)->registerFor(code)) {
            m_selected = reg;
            return;
        }
    }
}

void FpgaDevice::overrideRegister(std::uint8_t instruction, std::vector<std::uint8_t> bits)
{
    if (bits.empty())
        throw vx::ValueError("an override register needs at least one bit");
    // Read the length before the lambda capture below moves the vector away.
    const int length = static_cast<int>(bits.size());
    // Replacing an existing override destroys the register m_selected may point at, so reselect()
    // has to follow before the next scan.
    m_overrides[instruction] = std::make_unique<ShiftRegister>(
        length, [bits = std::move(bits)](ShiftRegister &r) { r.load(bits); });
    reselect();
}

void FpgaDevice::overrideRegister(std::uint8_t instruction, std::uint64_t value, int length)
{
    if (length < 1 || length > 64)
        throw vx::ValueError("override length must be 1 to 64 bits");
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(length));
    // Bit 0 of the value lands in element 0, the one nearest TDO: value 6 with length 3 becomes
    // {0, 1, 1}.
    for (int i = 0; i < length; ++i)
        bits[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((value >> i) & 1u);
    overrideRegister(instruction, std::move(bits));
}

void FpgaDevice::clearOverrides()
{
    m_overrides.clear();
    reselect();
}

} // namespace emu
