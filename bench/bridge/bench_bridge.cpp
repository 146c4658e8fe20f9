// Programs and verifies an image through the boundary-scan SPI bridge (Bscan2spi) on the
// emulated board (a VX2H-55 with a W25Q64FW), and prints per MiB the time each takes under
// the emulator's timing model next to the bridge's own floor, counted from the bit sequences
// it prescribes (bench/support/floor.h), then the program's own CPU time, measured against a
// cable that answers at once and costs nothing.
//
// Every SPI clock is two DR scans of the eight bridge cells; every bit read is one more scan
// with read-back, one USB round trip of its own.
//
//   bench_bridge [--kib N]   image size in KiB, a multiple of 4 from 4 to 4096 (default 64)
#include "base/errors.h"
#include "bench/support/bench_cable.h"
#include "bench/support/floor.h"
#include "bitstream/byte_list.h"
#include "catalogue/cable.h"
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
#include <tuple>

namespace {

namespace fl = benchsupport::floor;

constexpr double kTckHz = fl::kTckHz;
constexpr long kMinKib = 4;

/// The bridge as prescribed: an SPI clock is a clock-low and a clock-high scan of the eight
/// cells; a bit read is a clock, then a read scan of the cells and the 20-bit read tail, whose
/// answer the host waits for; an instruction load is an IR scan of eight bits (with the
/// read-back of the captured bits that costs a round trip).
constexpr int kClockTck = 2 * fl::tck::drScan(8);
constexpr int kReadTck = kClockTck + fl::tck::drScan(8 + 20);
constexpr int kInstTck = 4 + 8 + fl::tck::kExitToIdle;
/// SPI clocks of the commands: CS is two clocks with chip select high, an op code eight.
constexpr int kCs = 2;
constexpr int kByte = 8;
/// The page frame: CS, write enable, CS; CS, page program, 3 address and 256 data bytes; CS
/// (the flash starts); write disable, CS.
constexpr int kPageFrameClocks = kCs + kByte + kCs + kCs + kByte + 8 * (3 + 256) + kCs + kByte + kCs;
/// The clocks of the frame after the chip select that starts the flash.
constexpr int kPageFrameTailClocks = kByte + kCs;
/// The busy wait that finds the flash idle at once: CS, status op, eight bit reads.
constexpr int kBusyClocks = kCs + kByte;
constexpr int kBusyReads = 8;
/// The sector erase: entry (two instructions), CS, write enable, CS; CS, sector erase, 24
/// address bits, CS; the busy wait; CS, write disable, CS.
constexpr int kEraseClocks = kCs + kByte + kCs + kCs + kByte + 24 + kCs + kBusyClocks + kCs + kByte + kCs;

/// A busy wait of @p busy behind which the clocks and the reads up to the last may run.
fl::Stretch busyStretch(const char *what, double count, double clocks, double busy, double hiddenClocks)
{
    fl::Stretch st { what, count, clocks * kClockTck + kBusyReads * kReadTck, kBusyReads };
    st.busy = busy;
    st.busyHidesTck = hiddenClocks * kClockTck + kBusyReads * kReadTck;
    st.busyHidesRoundTrips = kBusyReads - 1;
    return st;
}

fl::Floor programFloor(double pages, double sectors, double tpp, double tse)
{
    fl::Floor f;
    f.stretches.push_back({ "page frames", pages, static_cast<double>(kPageFrameClocks) * kClockTck, 0 });
    f.stretches.push_back(
        busyStretch("page busy waits", pages, kBusyClocks, tpp, kPageFrameTailClocks + kBusyClocks));
    fl::Stretch erase = busyStretch("sector erases", sectors, kEraseClocks, tse, kBusyClocks + kCs);
    erase.tck += 2 * kInstTck;
    erase.roundTrips += 2;
    f.stretches.push_back(erase);
    // Entry before the pages, the exit instructions after them.
    f.stretches.push_back({ "entry and exit instructions", 1, 5.0 * kInstTck, 5 });
    return f;
}

fl::Floor verifyFloor(double bits)
{
    fl::Floor f;
    f.stretches.push_back({ "entry, CS, read command, 24 address bits", 1,
        2.0 * kInstTck + (kCs + kByte + 24) * kClockTck, 2 });
    f.stretches.push_back({ "bit reads", bits, kReadTck, 1 });
    return f;
}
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
        vx::VirtualClock instantClock;
        Bscan2spi alone;
        benchsupport::openOnInstantCable(alone, instantClock);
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

        namespace w25 = emu::w25q64fw;
        const double pages = static_cast<double>(bytes / 256);
        const double sectors = static_cast<double>(bytes / 4096);
        const double perMib = static_cast<double>(kib) / 1024.0;
        const double tpp = std::chrono::duration<double>(w25::PAGE_PROGRAM_TYP).count();
        const double tse = std::chrono::duration<double>(w25::SECTOR_ERASE_TYP).count();
        const double bitsRead = pages * kPageBits;
        const fl::Floor programF = programFloor(pages, sectors, tpp, tse);
        const fl::Floor verifyF = verifyFloor(bitsRead);
        // The floors count the least the sequences must clock; a run that clocks less means
        // the count no longer describes the bridge.
        for (const auto &[name, cost, f] :
            { std::tuple<const char *, const benchsupport::Cost &, const fl::Floor &> {
                  "program", program, programF },
                { "verify", verify, verifyF } }) {
            if (cost.wire * kTckHz < f.tck())
                throw vx::Error(std::string(name) + " clocks " + std::to_string(cost.wire * kTckHz)
                    + " TCK, fewer than the " + std::to_string(f.tck())
                    + " its sequences prescribe: re-count the floor");
        }

        std::printf(
            "bridge benchmark: %ld KiB image (%.0f pages, %.0f sectors), emulated VX2H-55 + W25Q64FW, "
            "15 MHz TCK, typical flash times; per MiB\n",
            kib, pages, sectors);
        std::printf("program (TCK clocked %.2f s per MiB):\n", program.wire / perMib);
        fl::print(programF, program.modelled, perMib, "s", 1);
        std::printf(
            "verify (TCK clocked %.2f s per MiB; %.0f us modelled per bit read, %.2f USB writes and %.2f "
            "reads per bit):\n",
            verify.wire / perMib, verify.modelled / bitsRead * 1e6,
            static_cast<double>(verify.cable.writes) / bitsRead,
            static_cast<double>(verify.cable.reads) / bitsRead);
        fl::print(verifyF, verify.modelled, perMib, "s", 1);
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
