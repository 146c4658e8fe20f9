#pragma once

#include "emulator/jtag/fpga_device.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

/// Words of a configuration bitstream as the FPGA's configuration logic reads them.
namespace bitstream_word {
/// Bit pattern the logic hunts for; the bytes after it are byte-aligned.
constexpr std::uint32_t SYNC = 0xA5C35A3C;
constexpr std::uint8_t IDCODE_PREFIX[4] = { 0xFF, 0xFF, 0xE2, 0x06 };
constexpr std::uint8_t USERCODE_PREFIX[4] = { 0xFF, 0xFF, 0xE2, 0x0C };
constexpr std::uint8_t END[8] = { 0xFF, 0xFF, 0xFF, 0xFF, 0x77, 0x77, 0x77, 0x77 };
/// Filler words between the USERCODE word and the end word.
constexpr int TRAILER_FILLERS = 3;
} // namespace bitstream_word

/// What the configuration logic made of one bitstream.
struct ConfigurationResult {
    bool accepted = false;
    std::uint32_t idcode = 0;
    std::uint32_t usercode = 0;
    /// Why a stream was refused (empty when accepted).
    std::string reason;
};

/// The FAST_PROGRAM (0x17) data register: hunts for the sync word in the bit stream, then
/// keeps the bytes after it.
class BitstreamRegister : public DataRegister {
public:
    explicit BitstreamRegister(std::function<void()> onUpdate)
        : m_onUpdate(std::move(onUpdate))
    {
    }
    void capture() override;
    bool tdo() const override { return m_last; }
    void shift(bool tdi) override;
    void update() override;

    bool synced() const { return m_synced; }
    /// Stream bytes after the sync word.
    const std::vector<std::uint8_t> &bytes() const { return m_bytes; }
    /// Bits shifted in the current (or last) scan.
    std::uint64_t bits() const { return m_bits; }

private:
    std::function<void()> m_onUpdate;
    std::uint32_t m_window = 0;
    bool m_synced = false;
    std::uint8_t m_byte = 0;
    int m_byteBits = 0;
    std::vector<std::uint8_t> m_bytes;
    std::uint64_t m_bits = 0;
    bool m_last = false;
};

/// Configuration of the SRAM from a bitstream. Under FAST_PROGRAM (in ISC mode) the stream's
/// IDCODE word must name this device and its trailer must be whole; then the configuration
/// data between the IDCODE and USERCODE words fills the SRAM rows, and at ISC_DISABLE the
/// design starts: DONE set, USERCODE taken from the stream. A refused stream leaves DONE clear.
/// Row by row (PROGRAM_INC_RTL), DONE follows ISC_PROGRAM_DONE once every configuration row
/// has been written since INIT_ADDRESS.
class ConfigurationPart : public FpgaPart {
public:
    explicit ConfigurationPart(FpgaDevice &fpga);
    DataRegister *registerFor(std::uint8_t instruction) override;
    void instructionLoaded(std::uint8_t instruction) override;

    /// Bits of the last FAST_PROGRAM scan.
    std::uint64_t streamBits() const { return m_register.bits(); }
    /// The last stream's verdict, valid once a FAST_PROGRAM scan has reached Update-DR.
    const ConfigurationResult &lastResult() const { return m_result; }
    /// Designs started (DONE set by this part).
    int configurations() const { return m_configurations; }

    /// Starts the design held in @p image, as a boot from a configuration flash does: the
    /// stream after the first byte-aligned sync word must be one this device accepts under
    /// FAST_PROGRAM; then its data fills the SRAM, USERCODE comes from it and DONE is set at
    /// once. Anything else leaves SRAM, USERCODE and DONE as they are.
    /// @return the verdict (reason says why nothing started)
    ConfigurationResult bootFrom(const std::vector<std::uint8_t> &image);

    /// Decodes stream bytes that follow the sync word (exposed for tests and tools).
    static ConfigurationResult decode(const std::vector<std::uint8_t> &bytes, std::uint32_t deviceIdcode,
        std::size_t *payloadBegin = nullptr, std::size_t *payloadEnd = nullptr);

private:
    void streamLoaded();
    /// Fills the SRAM rows in address order from bytes[from, to), most significant bit first.
    void fillSram(const std::vector<std::uint8_t> &bytes, std::size_t from, std::size_t to);

    BitstreamRegister m_register;
    ConfigurationResult m_result;
    enum class Pending { None, Stream, Rows, Refused } m_pending = Pending::None;
    int m_configurations = 0;
};

} // namespace emu
