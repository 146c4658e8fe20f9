#pragma once

#include "emulator/jtag/embflash_config.h"
#include "emulator/jtag/jtag_device.h"
#include "emulator/jtag/spi_bus.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vx {
struct Device;
}

namespace emu {

/// Instruction codes of the FPGA's 8-bit instruction register.
namespace fpga_op {
constexpr std::uint8_t BYPASS = 0x00;
constexpr std::uint8_t INTEST = 0x01;
constexpr std::uint8_t ISC_NOOP = 0x02;
constexpr std::uint8_t ISC_READ = 0x03;
constexpr std::uint8_t EXTEST = 0x04;
constexpr std::uint8_t ISC_ERASE = 0x05;
constexpr std::uint8_t ISC_PROGRAM_DONE = 0x08;
constexpr std::uint8_t ERASE_DONE = 0x09;
constexpr std::uint8_t READ_ID_CODE = 0x11;
constexpr std::uint8_t INIT_ADDRESS = 0x12;
constexpr std::uint8_t READ_USER_CODE = 0x13;
constexpr std::uint8_t ISC_ENABLE = 0x15;
constexpr std::uint8_t JTAG_PROGRAM_SPI_FLASH = 0x16;
constexpr std::uint8_t FAST_PROGRAM = 0x17;
constexpr std::uint8_t ISC_DISABLE = 0x3A;
constexpr std::uint8_t PROGRAM_INC_RTL = 0x3B;
constexpr std::uint8_t REPROGRAM = 0x3C;
constexpr std::uint8_t SCAN_2_SPI = 0x3D;
constexpr std::uint8_t READ_STATUS_REGISTER = 0x41;
constexpr std::uint8_t FLASH_LOADER = 0x42;
constexpr std::uint8_t JTAG_MFG_INST = 0x80;
constexpr std::uint8_t DEFAULT = 0xFF;
} // namespace fpga_op

/// Status register bits.
namespace fpga_status {
constexpr std::uint32_t VLD = 1u << 12;
constexpr std::uint32_t DONE_FINAL = 1u << 13;
constexpr std::uint32_t POR = 1u << 16;
} // namespace fpga_status

/// What makes one FPGA model differ from another. Defaults describe a VX2H-55.
struct FpgaConfig {
    std::string name = "VX2H-55";
    std::uint32_t idcode = 0x0000281B;
    std::uint32_t usercode = 0x00000000;
    /// Status register at power-up; DONE_FINAL follows the configuration from then on.
    std::uint32_t status = 0x00000000;
    int irLength = 8;
    /// Loaded into the instruction shift register at Capture-IR.
    std::uint32_t irCapture = 0x01;
    /// Bits per configuration row (address frame).
    int rowLength = 5536;
    /// Configuration rows, then block-RAM rows after them in the same address sequence.
    int rowCount = 2038;
    int ebrRowCount = 1280;
    /// Boundary-scan register length.
    int boundaryLength = 1208;
    /// The embedded flash (the VX2H parts have none).
    std::optional<EmbFlashConfig> embflash;

    static FpgaConfig vx2h55() { return FpgaConfig {}; }
    /// A VX2H-18 (also the VX2HR-18 IDCODE).
    static FpgaConfig vx2h18();
    /// The geometry and IDCODE of a catalogue record.
    /// @throws vx::ValueError when the record's IDCODE is not hexadecimal
    static FpgaConfig fromDevice(const vx::Device &device);
    /// The catalogue record of @p idcode (hex text), as fromDevice().
    /// @throws vx::ValueError when the catalogue has no device with that IDCODE
    static FpgaConfig forIdcode(const std::string &idcode);
};

class FpgaDevice;

/// One feature of the FPGA model. Parts are asked in reverse order of addition, so a
/// part added later can take over an instruction an earlier one serves.
class FpgaPart {
public:
    explicit FpgaPart(FpgaDevice &fpga)
        : m_fpga(fpga)
    {
    }
    virtual ~FpgaPart() = default;
    /// @return the data register this part serves for @p instruction, or nullptr
    virtual DataRegister *registerFor(std::uint8_t instruction) = 0;
    /// Update-IR made @p instruction current (every part hears it).
    virtual void instructionLoaded(std::uint8_t instruction) { (void)instruction; }
    /// One clock in Run-Test/Idle with @p instruction current.
    virtual void idleClock(std::uint8_t instruction) { (void)instruction; }
    /// Test-Logic-Reset.
    virtual void testLogicReset() { }

protected:
    FpgaDevice &m_fpga;
};

class SramPart;
class BoundaryScanPart;
class MfgPart;
class ConfigurationPart;
class FlashLoaderPart;
class SpiBridgePart;
class EmbFlashPart;

/// The FPGA as its JTAG port shows it: identity registers, ISC mode, configuration SRAM,
/// boundary scan, the manufacturing register, and:
/// - bitstream configuration: FAST_PROGRAM (0x17) stream, ISC_PROGRAM_DONE, DONE on ISC_DISABLE
///   only for a bitstream of this device, USERCODE from the design (configuration());
/// - the flash-loader design, served while 0x42 is current once it runs (flashLoader());
/// - the eight-cell SPI bridge under SCAN_2_SPI (0x3D) (spiBridge()), driving spiFlash().
/// Further features are parts added with addPart(), each taking its own instructions: the
/// pass-through under JTAG_PROGRAM_SPI_FLASH (0x16), embedded flash (0x70-0x79) per foundry,
/// and the fuses (0x21-0x29).
class FpgaDevice : public JtagDevice {
public:
    explicit FpgaDevice(FpgaConfig config = FpgaConfig {});
    ~FpgaDevice() override;

    const FpgaConfig &config() const { return m_config; }

    // JtagDevice
    std::string name() const override { return m_config.name; }
    int irLength() const override { return m_config.irLength; }
    std::uint32_t irCapture() const override { return m_config.irCapture; }
    void updateInstruction(std::uint32_t instruction) override;
    std::uint32_t instruction() const override { return m_instruction; }
    void testLogicReset() override;
    DataRegister &dataRegister() override { return *m_selected; }
    void idleClock() override;

    /// TCK period in ns, for parts that time work in clocks: from the source the cable
    /// binds, else that of 15 MHz.
    double tckPeriodNs() const;
    void setTckPeriodSource(std::function<double()> source) { m_tckPeriod = std::move(source); }

    // Registers and state the parts share.
    std::uint32_t idcode() const { return m_idcode; }
    void setIdcode(std::uint32_t v) { m_idcode = v; }
    std::uint32_t usercode() const { return m_usercode; }
    void setUsercode(std::uint32_t v) { m_usercode = v; }
    std::uint32_t status() const { return m_status; }
    void setStatus(std::uint32_t v) { m_status = v; }
    bool done() const { return (m_status & fpga_status::DONE_FINAL) != 0; }
    void setDone(bool on);
    bool iscEnabled() const { return m_iscEnabled; }
    void setIscEnabled(bool on) { m_iscEnabled = on; }

    /// Fault: the register of @p instruction captures @p bits (element 0 nearest TDO)
    /// instead of its real content, e.g. a wrong IDCODE.
    void overrideRegister(std::uint8_t instruction, std::vector<std::uint8_t> bits);
    /// Same, for a register of up to 64 bits given as a number.
    void overrideRegister(std::uint8_t instruction, std::uint64_t value, int length);
    void clearOverrides();

    /// Adds a feature; the device owns it.
    /// @return the part
    template <class P> P &addPart(std::unique_ptr<P> part)
    {
        P &ref = *part;
        m_parts.push_back(std::move(part));
        reselect();
        return ref;
    }

    SramPart &sram() { return *m_sram; }
    BoundaryScanPart &boundaryScan() { return *m_boundary; }
    MfgPart &mfg() { return *m_mfg; }
    ConfigurationPart &configuration() { return *m_configuration; }
    FlashLoaderPart &flashLoader() { return *m_loader; }
    SpiBridgePart &spiBridge() { return *m_bridge; }
    /// The embedded flash, or nullptr for a device without one.
    EmbFlashPart *embFlash() { return m_embflash; }

    /// The SPI flash behind the FPGA (a floating bus until one is attached). Not owned.
    SpiBus &spiFlash() { return m_spi ? *m_spi : m_floating; }
    void attachSpiFlash(SpiBus *bus) { m_spi = bus; }

    /// Things the device refused, in order (an ISC command outside ISC mode, ...).
    const std::vector<std::string> &notes() const { return m_notes; }
    void note(std::string text) { m_notes.push_back(std::move(text)); }

private:
    void reselect();

    FpgaConfig m_config;
    std::uint32_t m_idcode;
    std::uint32_t m_usercode;
    std::uint32_t m_status;
    bool m_iscEnabled = false;
    std::uint32_t m_instruction;
    std::vector<std::unique_ptr<FpgaPart>> m_parts;
    SramPart *m_sram = nullptr;
    BoundaryScanPart *m_boundary = nullptr;
    MfgPart *m_mfg = nullptr;
    ConfigurationPart *m_configuration = nullptr;
    FlashLoaderPart *m_loader = nullptr;
    SpiBridgePart *m_bridge = nullptr;
    EmbFlashPart *m_embflash = nullptr;
    std::function<double()> m_tckPeriod;
    ShiftRegister m_bypass;
    std::map<std::uint8_t, std::unique_ptr<ShiftRegister>> m_overrides;
    DataRegister *m_selected = nullptr;
    SpiBus *m_spi = nullptr;
    FloatingSpiBus m_floating;
    std::vector<std::string> m_notes;
};

} // namespace emu
