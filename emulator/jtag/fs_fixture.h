#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

/// A bitstream file for the emulated FPGA, written in the old header format: comment lines,
/// then data lines of bit text (most significant bit first) laid out as the configuration
/// logic reads them:
///
/// | line      | bytes                                               |
/// |-----------|-----------------------------------------------------|
/// | 0         | FF FF, checksum (2 bytes)                           |
/// | 1         | sync word A5 C3 5A 3C, 00 00 00 00                   |
/// | 2         | control word (8 bytes of 00)                        |
/// | 3         | FF FF E2 06, IDCODE                                 |
/// | 4 ..      | configuration data, bytesPerLine a line             |
/// | end - 5   | FF FF E2 0C, USERCODE                               |
/// | end - 4.. | three filler lines of FF, the end word FF FF FF FF 77 77 77 77 |
///
/// so a reader of this format finds the IDCODE in data line 3 and the USERCODE in the fifth
/// data line from the end, from character 32 on.
struct FsFixture {
    std::uint32_t idcode = 0x0000281B;
    std::uint32_t usercode = 0x00000000;
    std::uint16_t checksum = 0x0000;
    /// Configuration data between the IDCODE and USERCODE lines.
    std::vector<std::uint8_t> payload;
    /// Bytes per configuration-data line; a device's row length / 8 makes every data line one
    /// SRAM row for the row-by-row path.
    int bytesPerLine = 8;
    /// First comment line (without the leading "//").
    std::string title = "Emulator fixture";
};

/// The flash-loader design for the emulated VX2H-55 (USERCODE 0000ECB1).
FsFixture flashLoaderFixture();
/// A design whose loaded byte list is exactly @p pages pages of 256 bytes (at least 1),
/// its configuration data a repeatable pattern from @p seed.
FsFixture pagedFixture(std::uint32_t pages, std::uint32_t seed = 1, std::uint32_t idcode = 0x0000281B,
    std::uint32_t usercode = 0x00000000);

/// @return @p count bytes of a repeatable pseudo-random sequence from @p seed.
std::vector<std::uint8_t> fixturePattern(std::size_t count, std::uint32_t seed);
/// @return the data-line bytes in order (what the device receives after the 20 FF entries).
std::vector<std::uint8_t> fixtureStream(const FsFixture &fixture);
/// @return the whole .fs text, LF line ends.
std::string buildFixtureFs(const FsFixture &fixture);
/// Writes @p bytes to @p path, creating folders. @throws vx::Error when it cannot
void writeFixtureFile(const std::string &path, const std::string &bytes);

} // namespace emu
