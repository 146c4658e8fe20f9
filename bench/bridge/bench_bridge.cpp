// Programs and verifies an image through the boundary-scan SPI bridge (Bscan2spi) on the
// emulated board (a VX2H-55 with a W25Q64FW), and prints per MiB the time each takes under
// the emulator's timing model next to the physical minimum, then the program's own CPU time,
// measured against a cable that answers at once and costs nothing.
//
// Every SPI clock is two DR scans of the eight bridge cells; every bit read is one more scan
// with read-back, one USB round trip of its own.
//
//   bench_bridge [--kib N]   image size in KiB, a multiple of 4 from 4 to 4096 (default 64)
#include "bench/support/bench_cable.h"
#include "bitstream/byte_list.h"
#include "catalogue/cable.h"
#include "catalogue/errors.h"
#include "emulator/jtag/emulated_cable.h"
#include "emulator/jtag/spi_nor_flash.h"
#include "jtag/ft_binding.h"
#include "spiflash/bscan2spi.h"

#include <QDir>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

namespace {

constexpr double kTckHz = 15e6;
constexpr long kMinKib = 4;
constexpr long kMaxKib = 4096;
constexpr double kPageBits = 8.0 * 256;

std::shared_ptr<vx::ExFlash> flashRecord()
{
    auto r = std::make_shared<vx::ExFlash>();
    r->vendor = "Winbond";
    r->device = "W25Q64FW";
    r->idcode = "EF6017";
    r->size = "64";
    return r;
}

int usage()
{
    std::cerr << "usage: bench_bridge [--kib N]   (N a multiple of 4 from 4 to 4096, default 64)\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const std::optional<long> kibOption
        = benchsupport::kibArgument(argc, argv, 64, kMinKib, kMaxKib, kMinKib);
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

        vx::VirtualClock clock;
        auto board = std::make_shared<emu::Board>(clock);
        board->setRecording(false);
        emu::FpgaDevice &fpga = board->addFpga();
        emu::SpiNorFlash &flash = board->attachFlash(fpga);

        ft::bindAccess(board->access());
        Bscan2spi dev;
        dev.setClock(&clock);
        if (!dev.open_device({}, {}, vx::Cable(0, vx::Frequency::_15M)))
            throw vx::Error("the emulated cable did not open");
        dev.spi = flashRecord();

        const benchsupport::Cost program = benchsupport::measure(
            *board, clock, kTckHz, [&] { dev.pjtag_bscan_prog_spi(imagePath.toStdString()); });
        if (!std::equal(img.begin(), img.end(), flash.contents().begin()))
            throw vx::Error("the flash differs from the image after programming");
        bool same = false;
        const benchsupport::Cost verify
            = benchsupport::measure(*board, clock, kTckHz, [&] { same = dev.pjtag_bscan_verify(); });
        if (!same)
            throw vx::Error("the verify found a difference");
        dev.closeDevice();

        // The program alone, against a cable that costs nothing: every bit reads 0, so the
        // status reads idle and a byte list of zeros verifies.
        ft::bindAccess(std::make_unique<benchsupport::InstantAccess>());
        vx::VirtualClock instantClock;
        Bscan2spi alone;
        alone.setClock(&instantClock);
        if (!alone.open_device({}, {}, vx::Cable(0, vx::Frequency::_15M)))
            throw vx::Error("the instant cable did not open");
        alone.spi = flashRecord();
        double cpu0 = benchsupport::processCpuSeconds();
        alone.pjtag_bscan_prog_spi(imagePath.toStdString());
        const double programCpu = benchsupport::processCpuSeconds() - cpu0;
        alone.writeDataBuffer = bitstream::ByteList(std::vector<std::uint8_t>(bytes, 0));
        cpu0 = benchsupport::processCpuSeconds();
        if (!alone.pjtag_bscan_verify())
            throw vx::Error("the verify against the instant cable found a difference");
        const double verifyCpu = benchsupport::processCpuSeconds() - cpu0;
        alone.closeDevice();
        ft::resetAccessForTests();

        const emu::SpiFlashConfig cfg;
        const double pages = static_cast<double>(bytes / 256);
        const double sectors = static_cast<double>(bytes / 4096);
        const double perMib = 1024.0 / static_cast<double>(kib);
        const double tpp = std::chrono::duration<double>(cfg.timing.pageProgram).count();
        const double tse = std::chrono::duration<double>(cfg.timing.sectorErase).count();
        // SPI clocks the flash itself needs at the TCK rate: per page WREN and 02 with three
        // address bytes and the data, per sector WREN and 20 with its address; one READ for
        // the whole image.
        const double programWire = (pages * (8 + 32 + 2048) + sectors * (8 + 32)) / kTckHz;
        const double programMin = programWire + pages * tpp + sectors * tse;
        const double readWire = (32 + 8.0 * static_cast<double>(bytes)) / kTckHz;
        const double bitsRead = pages * kPageBits;

        std::printf(
            "bridge benchmark: %ld KiB image (%.0f pages, %.0f sectors), emulated VX2H-55 + W25Q64FW, "
            "15 MHz TCK, typical flash times\n",
            kib, pages, sectors);
        std::printf("per MiB                modelled   TCK time   physical minimum                         "
                    "modelled / minimum\n");
        std::printf("  program          %11.1f s %8.2f s %9.2f s (wire %.2f s + %.0f pages x %.0f us + "
                    "%.0f sectors x %.0f ms) %8.1f\n",
            program.modelled * perMib, program.wire * perMib, programMin * perMib, programWire * perMib,
            pages * perMib, tpp * 1e6, sectors * perMib, tse * 1e3, program.modelled / programMin);
        std::printf("  verify           %11.1f s %8.2f s %9.2f s (wire only: one READ)%*s %8.0f\n",
            verify.modelled * perMib, verify.wire * perMib, readWire * perMib, 21, "",
            verify.modelled / readWire);
        std::printf("verify: %.0f us modelled per bit read (one USB round trip each), %.2f USB writes and "
                    "%.2f reads per bit\n",
            verify.modelled / bitsRead * 1e6, static_cast<double>(verify.cable.writes) / bitsRead,
            static_cast<double>(verify.cable.reads) / bitsRead);
        std::printf(
            "per page              writes    reads   queue polls  bytes out  bytes in  latency stalls\n");
        for (const auto &[name, c] :
            { std::pair<const char *, const benchsupport::Cost &> { "program", program },
                std::pair<const char *, const benchsupport::Cost &> { "verify", verify } }) {
            std::printf("  %-16s %8.1f %8.1f %13.1f %10.0f %9.1f %15.3f\n", name,
                static_cast<double>(c.cable.writes) / pages, static_cast<double>(c.cable.reads) / pages,
                static_cast<double>(c.cable.queuePolls) / pages,
                static_cast<double>(c.cable.bytesWritten) / pages,
                static_cast<double>(c.cable.bytesRead) / pages,
                static_cast<double>(c.cable.latencyStalls) / pages);
        }
        std::printf(
            "host CPU of the program: programming %.0f us per page (%.2f%% of the modelled page time), "
            "verify %.2f us per bit read (%.2f%% of its modelled time)\n",
            programCpu / pages * 1e6, programCpu / program.modelled * 100.0, verifyCpu / bitsRead * 1e6,
            verifyCpu / verify.modelled * 100.0);
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "bench_bridge: " << e.what() << "\n";
        return 1;
    }
}
