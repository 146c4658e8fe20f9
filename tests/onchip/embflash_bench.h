#pragma once

// EMBFlash_Program against an emulated VX1P-family FPGA with its embedded flash.

#include "../support/prog_bench.h"

#include "catalogue/devices.h"
#include "emulator/jtag/embflash_part.h"
#include "onchip/embflash_program.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace progtest {

/// One flash kind and a catalogue part that has it.
struct FlashKindCase {
    const char *name;
    std::string kind;
    std::string idcode;
};

inline void PrintTo(const FlashKindCase &c, std::ostream *os)
{
    *os << c.name;
}

inline std::vector<FlashKindCase> flashKinds()
{
    return {
        { "TSMC", vx::EFlash::TSMC, vx::VX1P_4B_ID },
        { "SMIC", vx::EFlash::SMIC, vx::VX1PS_2_ID },
        { "ZOVAV", vx::EFlash::ZOVAV, vx::VX1P_1_ID },
    };
}

/// Byte texts of @p bytes.
inline std::vector<std::string> byteTexts(const std::vector<std::uint8_t> &bytes)
{
    std::vector<std::string> out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes)
        out.push_back(hexBytes({ b }));
    return out;
}

/// A row of 256 bytes that differ from row to row and from erased cells.
inline std::vector<std::uint8_t> rowPattern(int seed)
{
    std::vector<std::uint8_t> row(256);
    for (std::size_t i = 0; i < row.size(); ++i)
        row[i] = static_cast<std::uint8_t>((i * 7 + static_cast<std::size_t>(seed) * 31 + 1) % 251);
    return row;
}

class EmbFlashBench : public ProgBench<EMBFlash_Program> {
protected:
    /// An FPGA of @p idcode behind @p prefix bypass devices (IR lengths); the flash kind of
    /// the part goes into eflash.
    void build(const std::string &idcode, const std::vector<int> &prefix = {})
    {
        build(emu::FpgaConfig::forIdcode(idcode), prefix);
        dev.eflash = vx::getDeviceByIdcode(idcode)->embflash_type;
    }
    void build(emu::FpgaConfig config, const std::vector<int> &prefix = {})
    {
        for (int ir : prefix)
            board->addBypass(ir);
        fpga = &board->addFpga(std::move(config));
        flash = fpga->embFlash();
    }

    /// Instructions loaded into the FPGA since the last clearRecords().
    std::vector<std::uint32_t> instructions() const
    {
        std::vector<std::uint32_t> out;
        int target = board->chain().deviceCount() - 1;
        for (int d = 0; d < board->chain().deviceCount(); ++d)
            if (&board->chain().device(d) == fpga)
                target = d;
        for (const emu::InstructionRecord &r : board->chain().instructionLog())
            if (r.device == target && !r.fromReset)
                out.push_back(r.instruction);
        return out;
    }
    int loads(std::uint32_t instruction) const
    {
        const std::vector<std::uint32_t> all = instructions();
        return static_cast<int>(std::count(all.begin(), all.end(), instruction));
    }
    /// DR scans of the FPGA since the last clearRecords().
    std::vector<emu::ScanRecord> drScans() const
    {
        std::vector<emu::ScanRecord> out;
        for (const emu::ScanRecord &s : board->chain().scans())
            if (!s.instructionScan)
                out.push_back(s);
        return out;
    }
    /// Value of the first 32 TDI bits a scan shifted into the FPGA after @p skip bits.
    static std::uint32_t tdiValue(const emu::ScanRecord &s, std::size_t skip = 0)
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 32; ++i)
            if (s.tdi.at(skip + static_cast<std::size_t>(i)))
                v |= 1u << i;
        return v;
    }
    std::vector<std::pair<std::string, int>> progressOf(const std::string &text) const
    {
        std::vector<std::pair<std::string, int>> out;
        for (const auto &p : progress)
            if (p.first == text)
                out.push_back(p);
        return out;
    }
    std::vector<std::string> errors() const
    {
        std::vector<std::string> out;
        for (const auto &m : messages)
            if (m.first.level == vx::LEVEL_ERROR)
                out.push_back(m.first.msg);
        return out;
    }

    /// Every cell of every area, for "nothing changed" checks.
    std::vector<std::vector<std::uint8_t>> cells() const
    {
        std::vector<std::vector<std::uint8_t>> out;
        for (emu::EmbFlashPart::Area a :
            { emu::EmbFlashPart::Area::Main, emu::EmbFlashPart::Area::Info, emu::EmbFlashPart::Area::Second })
            for (int r = 0; r < flash->rows(a); ++r)
                out.push_back(flash->rowBytes(a, r));
        return out;
    }

    emu::FpgaDevice *fpga = nullptr;
    emu::EmbFlashPart *flash = nullptr;
};

} // namespace progtest
