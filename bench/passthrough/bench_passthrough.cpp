// Programs, verifies and exports an image through the FPGA's SPI pass-through on the emulated
// board (a VX2H-55 with a flash of the image's size), and prints per MiB the time each takes
// under the emulator's timing model next to a floor (bench/support/floor.h): the SPI clocks
// the flash itself needs, its typical busy times and the answers the host must wait for, with
// the pass-through's JTAG frames left out; then the program's own CPU
// time per page, measured against a cable that answers at once and costs nothing.
//
//   bench_passthrough [--kib N]   image and flash size in KiB, a multiple of 128 (default 1024)
#include "base/errors.h"
#include "bench/support/bench_cable.h"
#include "bench/support/floor.h"
#include "bitstream/byte_list.h"
#include "catalogue/cable.h"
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
    const std::optional<long> kibOption
        = benchsupport::kibArgument(argc, argv, 1024, kKibPerMbit, kMaxKib, kKibPerMbit);
    if (!kibOption)
        return usage();
    const long kib = *kibOption;

    try {
        QTemporaryDir tmp;
        if (!tmp.isValid())
            throw vx::Error("cannot make a temporary folder");
        const std::size_t bytes = static_cast<std::size_t>(kib) * 1024;
        const QString imagePath = QDir(tmp.path()).filePath("image.bin");
        const std::vector<std::uint8_t> img = benchsupport::writeImage(imagePath, bytes);
        const QString exportPath = QDir(tmp.path()).filePath("export.img");

        vx::VirtualClock clock;
        auto board = std::make_shared<emu::Board>(clock);
        board->setRecording(false);
        emu::FpgaDevice &fpga = board->addFpga();
        fpga.addPart(std::make_unique<emu::SpiPassThroughPart>(fpga));
        emu::SpiFlashConfig cfg;
        cfg.sizeBytes = static_cast<std::uint32_t>(bytes);
        emu::SpiNorFlash &flash = board->attachFlash(fpga, cfg);
        const long mbit = kib / kKibPerMbit;

        ft::bindAccess(board->access());
        SPIFlash_Program dev;
        dev.setClock(&clock);
        if (!dev.open_device({}, {}, vx::Cable(0, vx::Frequency::_15M)))
            throw vx::Error("the emulated cable did not open");
        dev.spi = flashRecord(cfg, mbit);

        const Cost program
            = measure(*board, clock, [&] { dev.spi_program(imagePath.toStdString(), kFpgaId); });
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
        dev.closeDevice();

        // The program alone: the same programming against a cable that costs nothing.
        vx::VirtualClock instantClock;
        SPIFlash_Program alone;
        benchsupport::openOnInstantCable(alone, instantClock);
        const double cpu0 = processCpuSeconds();
        alone.spi_program(imagePath.toStdString(), kFpgaId);
        const double programCpu = processCpuSeconds() - cpu0;
        alone.closeDevice();
        ft::resetAccessForTests();

        namespace fl = benchsupport::floor;
        namespace w25 = emu::w25q64fw;
        const double pages = static_cast<double>(bytes / 256);
        const double sectors = static_cast<double>(bytes / 4096);
        const double perMib = static_cast<double>(kib) / 1024.0;
        const double tpp = std::chrono::duration<double>(w25::PAGE_PROGRAM_TYP).count();
        const double tse = std::chrono::duration<double>(w25::SECTOR_ERASE_TYP).count();
        // SPI clocks the flash itself needs: per page WREN and 02 with three address bytes and
        // the data, and a status read that finds it idle; per sector WREN, 20 with its address
        // and a status read. The host must see each idle status before it goes on.
        fl::Stretch page { "pages: enable, program, status", pages, 8 + 32 + 2048 + 16, 1 };
        page.busy = tpp;
        fl::Stretch sector { "sectors: enable, erase, status", sectors, 8 + 32 + 16, 1 };
        sector.busy = tse;
        const fl::Floor programF { { page, sector } };
        // One READ for the whole image; every page's answer must reach the host to be compared
        // or saved, and nothing forces more than one answer for all of them.
        const fl::Floor readF {
            { { "one READ of the image", 1, 32 + 8.0 * static_cast<double>(bytes), 1 } }
        };

        std::printf("pass-through benchmark: %ld KiB image (%.0f pages, %.0f sectors), emulated VX2H-55 + "
                    "%ld Mbit flash, 15 MHz TCK, typical flash times; per MiB\n",
            kib, pages, sectors, mbit);
        std::printf("program (TCK clocked %.2f s per MiB):\n", program.wire / perMib);
        fl::print(programF, program.modelled, perMib, "s", 1);
        std::printf("verify (TCK clocked %.2f s per MiB):\n", verify.wire / perMib);
        fl::print(readF, verify.modelled, perMib, "s", 1);
        std::printf("export (TCK clocked %.2f s per MiB):\n", exported.wire / perMib);
        fl::print(readF, exported.modelled, perMib, "s", 1);
        std::printf(
            "per page              writes    reads   queue polls  bytes out  bytes in  latency stalls\n");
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
