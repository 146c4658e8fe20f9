#include "fpgaprog/emulated_board.h"

#include "base/errors.h"
#include "catalogue/devices.h"
#include "emulator/jtag/emulated_cable.h"
#include "emulator/jtag/flash_parts.h"
#include "emulator/jtag/fpga_device.h"
#include "emulator/jtag/spi_flash_models.h"
#include "emulator/jtag/spi_nor_flash.h"

namespace fpgaprog {

/// Sits between the FPGA's SPI pins and the flash and counts JEDEC ID reads, so the flash
/// can start answering a wrong ID from a chosen read on. Sees both the pin-level bridge and
/// the byte-wise flash loader.
class CountingSpiBus : public emu::SpiBus {
public:
    CountingSpiBus(emu::SpiNorFlash &flash, std::optional<int> wrongFrom, std::uint32_t wrongId)
        : m_flash(flash)
        , m_wrongFrom(wrongFrom)
        , m_wrongId(wrongId)
    {
    }

    void drive(bool chipSelect, bool clock, bool mosi) override
    {
        if (chipSelect) {
            m_bits = 0;
            m_command = 0;
        } else if (clock && !m_clock && m_bits < 8) {
            m_command = static_cast<std::uint8_t>(m_command << 1 | (mosi ? 1 : 0));
            if (++m_bits == 8)
                commandSeen(m_command);
        }
        m_clock = clock;
        m_flash.drive(chipSelect, clock, mosi);
    }
    bool miso() const override { return m_flash.miso(); }
    std::uint8_t transferByte(std::uint8_t mosi) override
    {
        if (m_flash.selected() && m_bits == 0) {
            m_bits = 8;
            commandSeen(mosi);
        } else if (m_bits < 8) {
            m_bits = 8; // a byte past a partial one: not a command start
        }
        return m_flash.transferByte(mosi);
    }
    std::optional<std::uint8_t> pendingOutByte() const override { return m_flash.pendingOutByte(); }

    int jedecReads() const { return m_reads; }

private:
    void commandSeen(std::uint8_t command)
    {
        if (command != emu::spi_cmd::JEDEC_ID)
            return;
        ++m_reads;
        // Before the flash sees the command, so its answer already carries the new ID.
        if (m_wrongFrom && m_reads >= *m_wrongFrom)
            m_flash.setJedecId(m_wrongId);
    }

    emu::SpiNorFlash &m_flash;
    std::optional<int> m_wrongFrom;
    std::uint32_t m_wrongId;
    bool m_clock = false;
    int m_bits = 0;
    std::uint8_t m_command = 0;
    int m_reads = 0;
};

EmulatedBoard::EmulatedBoard(const BoardSetup &setup)
    : m_setup(setup)
{
    m_board = std::make_shared<emu::Board>(m_clock);
    m_board->setCableIndex(setup.cableIndex);
    // Without a trace file nothing is kept per call, so long runs stay small.
    m_board->setRecording(!setup.trace.empty());
    if (setup.failOpen)
        m_board->failCall(emu::CableCall::Open, *setup.failOpen - 1);

    for (int ir : setup.before)
        m_board->addBypass(ir);

    const vx::DevicePtr device = vx::getDeviceByName(setup.device);
    if (!device)
        throw vx::ValueError("the catalogue has no device '" + setup.device + "'");
    m_fpga = &m_board->addFpga(emu::FpgaConfig::fromDevice(*device));
    if (setup.idcode)
        m_fpga->overrideRegister(emu::fpga_op::READ_ID_CODE, *setup.idcode, 32);
    if (setup.usercode)
        m_fpga->overrideRegister(emu::fpga_op::READ_USER_CODE, *setup.usercode, 32);

    for (int ir : setup.after)
        m_board->addBypass(ir);

    if (setup.flash != FlashModel::None) {
        const emu::SpiFlashModel *model = emu::findSpiFlashModel(setup.flash.name);
        if (!model)
            throw vx::ValueError("the emulator has no flash model '" + std::string(setup.flash.name) + "'");
        emu::SpiFlashConfig config = emu::SpiFlashConfig::of(*model);
        if (setup.flashId)
            config.jedecId = *setup.flashId;
        if (setup.flashSizeMbit)
            config.sizeBytes = static_cast<std::uint32_t>(*setup.flashSizeMbit) * 1024u * 1024u / 8u;
        config.status1 = setup.protectStatus1;
        config.status2 = setup.protectStatus2;
        m_flash = std::make_unique<emu::SpiNorFlash>(m_board->deviceClock(), config);
        if (!setup.flashLoad.empty())
            m_flash->loadFile(setup.flashLoad);
        m_flash->setStuckBusy(setup.flashStaysBusy);
        for (long long page : setup.flipPages) {
            if (page < 0 || page * 256 >= config.sizeBytes)
                throw vx::ValueError("fault.flip: page " + std::to_string(page) + " is beyond the flash");
            // The last byte of the page comes back with its lowest bit inverted.
            m_flash->flipOnRead(static_cast<std::uint32_t>(page * 256 + 255), 0x01);
        }
        m_bus = std::make_unique<CountingSpiBus>(*m_flash, setup.wrongIdFrom, setup.wrongId);
        m_fpga->attachSpiFlash(m_bus.get());
    }
}

EmulatedBoard::~EmulatedBoard() = default;

std::unique_ptr<ft::CableAccess> EmulatedBoard::access()
{
    return m_board->access();
}

void EmulatedBoard::finish()
{
    if (!m_setup.trace.empty())
        m_board->writeTrace(m_setup.trace);
    if (!m_setup.dump.empty() && m_flash)
        m_flash->dumpFile(m_setup.dump);
}

} // namespace fpgaprog
