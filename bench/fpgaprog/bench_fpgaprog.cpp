// Programs an image through the whole flash-loader run on the emulated board, in process,
// and prints per page and for the run the time under the emulator's timing model next to
// floors counted from the bytes the loader frames prescribe (bench/support/floor.h), USB
// traffic, and the program's own CPU time, measured against a cable that costs nothing.
//
//   bench_fpgaprog [--kib N]      image size in KiB (default 8192: the whole 8 MiB flash)
#include "base/errors.h"
#include "bench/support/bench_cable.h"
#include "bench/support/floor.h"
#include "bitstream/fs_file.h"
#include "catalogue/startup.h"
#include "emulator/jtag/emulated_cable.h"
#include "emulator/jtag/spi_nor_flash.h"
#include "fpgaprog/emulated_board.h"
#include "fpgaprog/flash_run.h"
#include "jtag/ft_binding.h"
#include "onchip/sram_program.h"
#include "spiflash/spi_programming_base_kmo.h"
#include "tests/support/bitstream_writer.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fl = benchsupport::floor;

/// The loader frames as prescribed: entry move, three header bytes, the body, the exit clock
/// that shifts the last (0) bit, and the return to Run-Test/Idle.
constexpr int frameTck(int bodyBytes)
{
    return fl::tck::drScan(24 + 8 * bodyBytes + 1);
}
constexpr int kWriteEnableTck = frameTck(1); // 06
constexpr int kPageProgramTck = frameTck(4 + 256); // 02, address, data
constexpr int kStatusPollTck = frameTck(2 + 1); // 05, status, late byte
constexpr int kReadBackTck = frameTck(4 + 256 + 1); // 03, address, data, late byte
constexpr int kJedecIdTck = frameTck(4 + 1); // 9F, three ID bytes, late byte
/// A page: write enable, page frame, one poll that finds the flash idle, the read-back.
constexpr int kPageTck = kWriteEnableTck + kPageProgramTck + kStatusPollTck + kReadBackTck;
/// The page program starts when chip select rises after the page data; until the poll's
/// status byte is clocked only the page frame's return, the poll's entry, header, command and
/// status byte can run behind it.
constexpr int kPageHiddenTck = fl::tck::kExitToIdle + fl::tck::kIdleToShiftDr + 24 + 8 + 8;
/// A page needs two answers before it can go on: the poll's (idle, before the read-back may
/// start) and the read-back's (equal, before the next page may be written).
constexpr int kPageRoundTrips = 2;

/// The boundary-scan bridge's ID read in the start-up: one SPI clock is two scans of the eight
/// bridge cells, one bit read a clock and a read scan of 8 + 20 bits with its round trip.
constexpr int kBridgeClockTck = 2 * fl::tck::drScan(8);
constexpr int kBridgeReadTck = kBridgeClockTck + fl::tck::drScan(8 + 20);

/// Host pauses the run prescribes: the parser sync after each of the two cable set-ups, and
/// the settling after the flash loader is loaded.
constexpr double kCableSyncPause = 0.5;
constexpr double kLoaderSettlePause = 1.0;

fl::Floor pageLoopFloor(double pages, double tpp)
{
    fl::Stretch page { "page (enable, frame, one poll, read-back)", pages, kPageTck, kPageRoundTrips };
    page.busy = tpp;
    page.busyHidesTck = kPageHiddenTck;
    return fl::Floor { { page } };
}

/// The whole run: the page loop and what comes before it. Register reads and instruction
/// loads of the start-up are left out (they only lower the floor).
fl::Floor runFloor(double pages, double tpp, double tce, double loaderBytes)
{
    fl::Floor f = pageLoopFloor(pages, tpp);
    f.stretches.push_back({ "cable set-up (two connections)", 2, 0, 0, kCableSyncPause });
    f.stretches.push_back({ "flash-loader SRAM load", 1, 8 * loaderBytes, 0, kLoaderSettlePause });
    f.stretches.push_back(
        { "bridge flash ID read (24 bits)", 1, 10 * kBridgeClockTck + 24 * kBridgeReadTck, 24 });
    fl::Stretch erase { "chip erase (enable, erase, poll, disable)", 1,
        3.0 * kWriteEnableTck + kStatusPollTck, 1 };
    erase.busy = tce;
    erase.busyHidesTck = kStatusPollTck;
    f.stretches.push_back(erase);
    f.stretches.push_back({ "JEDEC ID reads", 2, kJedecIdTck, 1 });
    return f;
}

/// CPU seconds of the page loop's work (page text, page program, read-back, compare) for
/// @p pages pages on a cable that costs nothing: the least of three runs, as other load on
/// the machine only ever adds. Its status polls read idle and its pages read zeros, so the
/// image is zeros and every compare runs to the end.
double pageLoopCpu(long long pages)
{
    const bitstream::ByteList zeros(std::vector<std::uint8_t>(static_cast<std::size_t>(pages) * 256, 0));
    vx::VirtualClock clock;
    SpiProgrammingBaseKMO g;
    benchsupport::openOnInstantCable(g, clock);
    double best = 0;
    for (int run = 0; run < 3; ++run) {
        const double t0 = benchsupport::processCpuSeconds();
        for (long long addr = 0; addr < pages; ++addr) {
            const std::string value = zeros.hexText(static_cast<int>(addr * 256), 256);
            g.programOnePage260(addr, value);
            if (g.readOnePage260(addr) != value)
                throw vx::Error("the instant cable read back something else than zeros");
        }
        const double t = benchsupport::processCpuSeconds() - t0;
        best = run == 0 ? t : std::min(best, t);
    }
    g.closeDevice();
    ft::resetAccessForTests();
    return best;
}

struct Snapshot {
    double cpu = 0;
    emu::CableStats cable;
    std::uint64_t statusPolls = 0;
    vx::Clock::Duration virtualTime { 0 };
};

double seconds(vx::Clock::Duration d)
{
    return std::chrono::duration<double>(d).count();
}

int usage()
{
    std::cerr << "usage: bench_fpgaprog [--kib N]   (N from 1 to 8192, default 8192)\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    long kib = 8192;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kib") == 0 && i + 1 < argc) {
            char *end = nullptr;
            kib = std::strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || kib < 1 || kib > 8192)
                return usage();
        } else {
            return usage();
        }
    }

    try {
        QTemporaryDir tmp;
        if (!tmp.isValid())
            throw vx::Error("cannot make a temporary folder");
        const QString dir = tmp.path();
        QDir().mkpath(dir + "/data/spi");
        if (!QFile::copy(QStringLiteral(FPGAPROG_BIN_DIR) + "/data/spi/spi.ini", dir + "/data/spi/spi.ini"))
            throw vx::Error("cannot copy data/spi/spi.ini from " FPGAPROG_BIN_DIR);
        const QString loader = QStringLiteral(FPGAPROG_BIN_DIR) + "/flashloader2h55.fs";
        if (!QFile::exists(loader) || !QFile::copy(loader, dir + "/flashloader2h55.fs")) {
            testsupport::BitstreamRecipe recipe;
            recipe.usercode = "0000ECB1";
            recipe.payload = testsupport::patternBytes(4096, 3);
            testsupport::writeFs(dir, "flashloader2h55.fs", recipe);
        }
        std::vector<std::uint8_t> img = testsupport::patternBytes(static_cast<std::size_t>(kib) * 1024, 5);
        img[20] = 0xFF;
        img[21] = 0xFF;
        testsupport::writeFile(dir + "/image.bin",
            QByteArray(reinterpret_cast<const char *>(img.data()), static_cast<int>(img.size())));
        if (!QDir::setCurrent(dir))
            throw vx::Error("cannot enter " + dir.toStdString());

        fpgaprog::EmulatedBoard board { fpgaprog::BoardSetup {} };
        ft::bindAccess(board.access());
        vx::setDefaultClock(&board.clock());
        vx::initialise();

        auto snap = [&] {
            Snapshot s;
            s.cpu = benchsupport::processCpuSeconds();
            s.cable = board.board().stats();
            s.statusPolls = board.flash()->stats().statusReads;
            s.virtualTime = board.clock().now();
            return s;
        };
        const Snapshot begin = snap();
        Snapshot loopStart;
        Snapshot loopEnd;
        fpgaprog::RunHooks hooks;
        hooks.pageLoopStarted = [&] { loopStart = snap(); };
        double tckHz = 0;
        hooks.pageLoopFinished = [&] {
            loopEnd = snap();
            tckHz = board.board().mpsse().tckHz();
        };

        std::ostringstream console;
        fpgaprog::RunState state;
        const int status
            = fpgaprog::runFlashLoaderProgramming({ "image.bin" }, console, state, board.clock(), hooks);
        const Snapshot end = snap();
        if (status != fpgaprog::kDone) {
            std::cerr << console.str() << "run ended with status " << status << "\n";
            return 1;
        }
        if (board.flash()->contents().size() < img.size()
            || !std::equal(img.begin(), img.end(), board.flash()->contents().begin())) {
            std::cerr << "flash contents differ from the image\n";
            return 1;
        }

        const double pages = static_cast<double>(img.size() / 256);
        const auto d = [&](std::uint64_t emu::CableStats::*field) {
            return static_cast<double>(loopEnd.cable.*field - loopStart.cable.*field) / pages;
        };
        const double modelled = seconds(loopEnd.virtualTime - loopStart.virtualTime);
        const double modelledRun = seconds(end.virtualTime - begin.virtualTime);
        const double polls = static_cast<double>(loopEnd.statusPolls - loopStart.statusPolls) / pages;

        namespace w25 = emu::w25q64fw;
        const double tpp = seconds(w25::PAGE_PROGRAM_TYP);
        const double tce = seconds(w25::CHIP_ERASE_TYP);
        const double loaderBytes = bitstream::FsFile::contents(fpgaprog::kLoaderFile).size();
        const fl::Floor loopFloor = pageLoopFloor(pages, tpp);
        const fl::Floor wholeFloor = runFloor(pages, tpp, tce, loaderBytes);
        // The floor counts the least the frames must clock; a run that clocks less means the
        // count no longer describes the protocol.
        if (d(&emu::CableStats::tck) < kPageTck) {
            std::fprintf(stderr,
                "bench_fpgaprog: the run clocks %.1f TCK per page, fewer than the %d its frames prescribe: "
                "re-count the floor\n",
                d(&emu::CableStats::tck), kPageTck);
            return 1;
        }
        const double programCpu = pageLoopCpu(static_cast<long long>(pages));

        std::printf(
            "fpgaprog benchmark: %ld KiB image, %.0f pages of 256 bytes, emulated VX2H-55 + W25Q64FW, "
            "%.0f MHz TCK\n",
            kib, pages, tckHz / 1e6);
        std::printf("per page (program with status poll, read back, compare):\n");
        std::printf("  host CPU of the program     %9.2f us  on a cable that costs nothing (%.3f%% of the "
                    "modelled page)\n",
            programCpu / pages * 1e6, programCpu / modelled * 100.0);
        std::printf("  host CPU with the emulator  %9.2f us\n", (loopEnd.cpu - loopStart.cpu) / pages * 1e6);
        std::printf("  USB writes / reads          %9.2f / %.2f\n", d(&emu::CableStats::writes),
            d(&emu::CableStats::reads));
        std::printf("  receive-queue polls         %9.2f\n", d(&emu::CableStats::queuePolls));
        std::printf("  status polls                %9.2f  (the floor: 1)\n", polls);
        std::printf("  bytes sent / received       %9.1f / %.1f\n", d(&emu::CableStats::bytesWritten),
            d(&emu::CableStats::bytesRead));
        std::printf("  latency-timer stalls        %9.3f\n", d(&emu::CableStats::latencyStalls));
        std::printf(
            "  TCK cycles                  %9.1f  (prescribed: %d)\n", d(&emu::CableStats::tck), kPageTck);
        fl::print(loopFloor, modelled, pages, "us", 1e6);
        std::printf("  flash page program alone    %9.1f us typical, %.1f us worst case\n", tpp * 1e6,
            seconds(w25::PAGE_PROGRAM_MAX) * 1e6);
        std::printf("whole run (erase and start-up included):\n");
        fl::print(wholeFloor, modelledRun, 1, "s", 1);
        std::printf("  page loop modelled          %9.2f s\n", modelled);
        std::printf("  host CPU with the emulator  %9.3f s\n", end.cpu - begin.cpu);
        std::printf(
            "floor: the TCK of the prescribed frames at %.0f MHz, the flash's typical busy times less the\n"
            "clocks that may run behind them, the prescribed pauses; round trips are the answers the\n"
            "host must see before it may go on, each assumed to cost at least one %.0f us microframe.\n",
            fl::kTckHz / 1e6, fl::kRoundTripSeconds * 1e6);
        std::printf("  console                     %s\n",
            console.str().substr(console.str().rfind("Time cost")).c_str());
        QDir::setCurrent(QDir::tempPath());
        state.sram.reset();
        state.loader.reset();
        ft::resetAccessForTests();
        vx::setDefaultClock(nullptr);
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "bench_fpgaprog: " << e.what() << "\n";
        return 1;
    }
}
