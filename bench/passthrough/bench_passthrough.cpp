// Programs, verifies and exports an image through the FPGA's SPI pass-through on the emulated
// board (a VX2H-55 with a flash of the image's size), and prints per MiB the time each takes
// under the emulator's timing model next to the physical minimum, then the program's own CPU
// time per page, measured against a cable that answers at once and costs nothing.
//
//   bench_passthrough [--kib N]   image and flash size in KiB, a multiple of 128 (default 1024)
#include "bench/support/bench_cable.h"
#include "bitstream/byte_list.h"
#include "catalogue/cable.h"
#include "catalogue/errors.h"
#include "emulator/jtag/emulated_cable.h"
#include "emulator/jtag/passthrough_part.h"
#include "emulator/jtag/spi_nor_flash.h"
#include "jtag/ft_binding.h"
#include "spiflash/spi_flash_program.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

namespace {

// Must equal the rate of the vx::Frequency::_15M cables opened in main: it turns TCK counts into
// seconds, and the physical minimum is computed from it too.
constexpr double kTckHz = 15e6;
constexpr long kMaxKib = 8192;
// 128 KiB are 1 Mbit. It also serves as the smallest size and as the step of --kib, so the
// division that gives the Mbit figure leaves no remainder.
constexpr long kKibPerMbit = 128;
const std::string kFpgaId = "0000281B";

using benchsupport::Cost;
using benchsupport::InstantAccess;
using benchsupport::processCpuSeconds;

// Fixes the TCK rate, so that every operation on the emulated board is converted at the same one.
Cost measure(emu::Board &board, vx::Clock &clock, const std::function<void()> &operation)
{
    return benchsupport::measure(board, clock, kTckHz, operation);
}

std::vector<std::uint8_t> readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw vx::Error("cannot read " + path.toStdString());
    const QByteArray all = f.readAll();
    return std::vector<std::uint8_t>(all.begin(), all.end());
}

// Builds by hand the flash record that main assigns to the programmer. The id is at least six
// upper-case hex digits, which with the closing NUL fit the 8-byte buffer; the size is decimal
// text in Mbit, "8" for 1024 KiB.
std::shared_ptr<vx::ExFlash> flashRecord(const emu::SpiFlashConfig &cfg, long mbit)
{
    auto r = std::make_shared<vx::ExFlash>();
    char id[8];
    std::snprintf(id, sizeof id, "%06X", static_cast<unsigned>(cfg.jedecId));
    r->idcode = id;
    r->size = std::to_string(mbit);
    return r;
}

// Returns 2 for a bad command line, which keeps it apart from the 1 that main returns when the
// benchmark fails.
int usage()
{
    std::cerr
        << "usage: bench_passthrough [--kib N]   (N a multiple of 128 from 128 to 8192, default 1024)\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // The arguments are fallback, least, most and step: 1000 is refused, for example, because it
    // leaves 104 when divided by 128.
    const std::optional<long> kibOption
        = benchsupport::kibArgument(argc, argv, 1024, kKibPerMbit, kMaxKib, kKibPerMbit);
    if (!kibOption)
        return usage();
    const long kib = *kibOption;

    try {
        // The folder and both files in it are removed when tmp goes out of scope, also when a
        // check below throws.
        QTemporaryDir tmp;
        if (!tmp.isValid())
            throw vx::Error("cannot make a temporary folder");
        const std::size_t bytes = static_cast<std::size_t>(kib) * 1024;
        const QString imagePath = QDir(tmp.path()).filePath("image.bin");
        // Holds the bytes as the programmer will read them back from the .bin file, so the flash
        // and the export can be compared with it directly.
        const std::vector<std::uint8_t> img = benchsupport::writeImage(imagePath, bytes);
        const QString exportPath = QDir(tmp.path()).filePath("export.img");

        // Board and programmer must share this one clock: measure() takes the modelled time as the
        // difference of two readings of it.
        vx::VirtualClock clock;
        auto board = std::make_shared<emu::Board>(clock);
        board->setRecording(false);
        emu::FpgaDevice &fpga = board->addFpga();
        fpga.addPart(std::make_unique<emu::SpiPassThroughPart>(fpga));
        emu::SpiFlashConfig cfg;
        // Flash and image have the same size, so the comparisons below cover the flash from end to
        // end. The largest size, 8192 KiB, is 8388608 bytes and fits 32 bits.
        cfg.sizeBytes = static_cast<std::uint32_t>(bytes);
        emu::SpiNorFlash &flash = board->attachFlash(fpga, cfg);
        const long mbit = kib / kKibPerMbit;

        // Has to come before open_device, so that the programmer opens the emulated cable.
        ft::bindAccess(board->access());
        SPIFlash_Program dev;
        dev.setClock(&clock);
        if (!dev.open_device({}, {}, vx::Cable(0, vx::Frequency::_15M)))
            throw vx::Error("the emulated cable did not open");
        dev.spi = flashRecord(cfg, mbit);

        // Only the call itself is measured; the comparisons after each operation stay outside and
        // add nothing to its cost.
        const Cost program
            = measure(*board, clock, [&] { dev.spi_program(imagePath.toStdString(), kFpgaId); });
        // A wrong result ends the run here, so no times are printed for a programming that did not
        // store the image.
        if (flash.contents() != img)
            throw vx::Error("the flash differs from the image after programming");
        bool same = false;
        const Cost verify = measure(*board, clock, [&] { same = dev.spi_verify(kFpgaId); });
        if (!same)
            throw vx::Error("the verify found a difference");
        const Cost exported
            = measure(*board, clock, [&] { dev.spi_export(kFpgaId, exportPath.toStdString()); });
        if (readFile(exportPath) != img)
            throw vx::Error("the exported image differs from the flash");
        // The emulated cable is closed before another access is bound in its place.
        dev.closeDevice();

        // The program alone: the same programming against a cable that costs nothing.
        ft::bindAccess(std::make_unique<InstantAccess>());
        // A clock of its own keeps this second run apart from the board's modelled time.
        vx::VirtualClock instantClock;
        SPIFlash_Program alone;
        alone.setClock(&instantClock);
        if (!alone.open_device({}, {}, vx::Cable(0, vx::Frequency::_15M)))
            throw vx::Error("the instant cable did not open");
        // Read after the cable is open, so the cost of opening it is not charged to the pages.
        const double cpu0 = processCpuSeconds();
        alone.spi_program(imagePath.toStdString(), kFpgaId);
        const double programCpu = processCpuSeconds() - cpu0;
        alone.closeDevice();
        ft::resetAccessForTests();

        // Both divisions are exact because the size is a multiple of 128 KiB: 1024 KiB give 4096
        // pages and 256 sectors.
        const double pages = static_cast<double>(bytes / 256);
        const double sectors = static_cast<double>(bytes / 4096);
        // Scales totals to one MiB; a 2048 KiB image gives 0.5.
        const double perMib = 1024.0 / static_cast<double>(kib);
        const double tpp = std::chrono::duration<double>(cfg.timing.pageProgram).count();
        const double tse = std::chrono::duration<double>(cfg.timing.sectorErase).count();
        // SPI clocks the flash itself needs: per page WREN and 02 with three address bytes and
        // the data, per sector WREN and 20 with its address; one READ for the whole image.
        const double programWire = (pages * (8 + 32 + 2048) + sectors * (8 + 32)) / kTckHz;
        // Clocking, page programming and sector erasing are added up as if nothing overlapped. For
        // 1024 KiB the wire part is (4096 x 2088 + 256 x 40) / 15e6, about 0.57 s.
        const double programMin = programWire + pages * tpp + sectors * tse;
        // One command byte and three address bytes make the 32 clocks, then eight per data byte:
        // about 0.56 s for 1024 KiB.
        const double readWire = (32 + 8.0 * static_cast<double>(bytes)) / kTckHz;

        std::printf("pass-through benchmark: %ld KiB image (%.0f pages, %.0f sectors), emulated VX2H-55 + "
                    "%ld Mbit flash, 15 MHz TCK, typical flash times\n",
            kib, pages, sectors, mbit);
        std::printf("per MiB                modelled   TCK time   physical minimum                         "
                    "modelled / minimum\n");
        // Times are scaled by perMib, but the last column divides two unscaled totals, since the
        // factor would cancel out.
        std::printf("  program            %9.2f s %8.2f s %9.2f s (wire %.2f s + %.0f pages x %.0f us + "
                    "%.0f sectors x %.0f ms) %8.2f\n",
            program.modelled * perMib, program.wire * perMib, programMin * perMib, programWire * perMib,
            pages * perMib, tpp * 1e6, sectors * perMib, tse * 1e3, program.modelled / programMin);
        // The %*s prints an empty string 21 wide, which brings the ratio under that of the program
        // row.
        std::printf("  verify             %9.2f s %8.2f s %9.2f s (wire only: one READ)%*s %8.2f\n",
            verify.modelled * perMib, verify.wire * perMib, readWire * perMib, 21, "",
            verify.modelled / readWire);
        std::printf("  export             %9.2f s %8.2f s %9.2f s (wire only: one READ)%*s %8.2f\n",
            exported.modelled * perMib, exported.wire * perMib, readWire * perMib, 21, "",
            exported.modelled / readWire);
        std::printf(
            "per page              writes    reads   queue polls  bytes out  bytes in  latency stalls\n");
        // The pairs hold references, so the three Cost records are not copied.
        for (const auto &[name, c] : { std::pair<const char *, const Cost &> { "program", program },
                 std::pair<const char *, const Cost &> { "verify", verify },
                 std::pair<const char *, const Cost &> { "export", exported } }) {
            std::printf("  %-16s %8.2f %8.2f %13.2f %10.1f %9.1f %15.3f\n", name,
                static_cast<double>(c.cable.writes) / pages, static_cast<double>(c.cable.reads) / pages,
                static_cast<double>(c.cable.queuePolls) / pages,
                static_cast<double>(c.cable.bytesWritten) / pages,
                static_cast<double>(c.cable.bytesRead) / pages,
                static_cast<double>(c.cable.latencyStalls) / pages);
        }
        // Both CPU and modelled time cover the whole image here, so their quotient is also the
        // share per page.
        std::printf(
            "host CPU of the program while programming: %.2f us per page (%.3f%% of the modelled page "
            "time)\n",
            programCpu / pages * 1e6, programCpu / program.modelled * 100.0);
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "bench_passthrough: " << e.what() << "\n";
        return 1;
    }
}
