// Programs an image through the whole flash-loader run on the emulated board, in process,
// and prints per-page costs: host CPU time (the emulator's own apart), USB traffic, and the
// run's time under the emulator's timing model next to two limits: the flash's own (its page
// programs and chip erase) and the floor of the loader-frame protocol (the least wire time and
// USB writes a page needs, plus the flash time they cannot hide).
//
//   bench_fpgaprog [--kib N]      image size in KiB (default 8192: the whole 8 MiB flash)
#include "bench/support/timed_access.h"
#include "catalogue/errors.h"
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

/// The least traffic of one page in the loader-frame protocol: a write-enable frame, the page
/// frame, one status poll that finds the flash idle, and the read-back frame. Every frame is
/// an entry move (4B 02 01) in one write and header, body, exit clock and return move in a
/// second; the poll and the read-back each add a send-immediate write, their round trips.
namespace least {
constexpr int kEntryTck = 3; // 4B 02 01
constexpr int kHeaderTck = 24; // 09 BB op
constexpr int kExitTck = 1; // 4B 00 01
constexpr int kReturnTck = 8; // 4B 01 01 4B 05 00
constexpr int frameTck(int bodyBytes)
{
    return kEntryTck + kHeaderTck + 8 * bodyBytes + kExitTck + kReturnTck;
}
constexpr int kWriteEnableTck = frameTck(1);
constexpr int kPageProgramTck = frameTck(4 + 256);
constexpr int kStatusPollTck = frameTck(2 + 1); // command, status, late byte
constexpr int kReadBackTck = frameTck(4 + 256 + 1);
constexpr int kPageTck = kWriteEnableTck + kPageProgramTck + kStatusPollTck + kReadBackTck;
constexpr int kWritesPerFrame = 2;
constexpr int kStatusPollWrites = kWritesPerFrame + 1;
constexpr int kPageWrites = 3 * kWritesPerFrame + kStatusPollWrites + 1;
/// The page program starts when chip select rises after the page data. Until the poll's status
/// byte the flash works behind the rest of the page frame, its write, the poll's entry write
/// and the poll's header and command byte (the drain between them is a host-side query).
constexpr int kHiddenTck = kExitTck + kReturnTck + kEntryTck + kHeaderTck + 8;
constexpr int kHiddenWrites = 2;
} // namespace least

struct Snapshot {
    double cpu = 0;
    double emulatorCpu = 0;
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
        double emulatorCpu = 0;
        ft::bindAccess(std::make_unique<benchsupport::TimedAccess>(board.access(), emulatorCpu));
        vx::setDefaultClock(&board.clock());
        vx::initialise();

        auto snap = [&] {
            Snapshot s;
            s.cpu = benchsupport::processCpuSeconds();
            s.emulatorCpu = emulatorCpu;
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
        const double loopCpu = loopEnd.cpu - loopStart.cpu;
        const double loopEmu = loopEnd.emulatorCpu - loopStart.emulatorCpu;
        const double programCpu = loopCpu - loopEmu;
        const auto d = [&](std::uint64_t emu::CableStats::*field) {
            return static_cast<double>(loopEnd.cable.*field - loopStart.cable.*field) / pages;
        };
        const double modelled = seconds(loopEnd.virtualTime - loopStart.virtualTime);
        const double modelledPage = modelled / pages;
        const double modelledRun = seconds(end.virtualTime - begin.virtualTime);

        // The floor's traffic is the protocol's: the run must show it, plus three writes and
        // one status frame for every poll that found the flash busy.
        const double extraPolls
            = static_cast<double>(loopEnd.statusPolls - loopStart.statusPolls) / pages - 1.0;
        const double expectTck = least::kPageTck + extraPolls * least::kStatusPollTck;
        const double expectWrites = least::kPageWrites + extraPolls * least::kStatusPollWrites;
        if (std::abs(d(&emu::CableStats::tck) - expectTck) > 0.01
            || std::abs(d(&emu::CableStats::writes) - expectWrites) > 0.01) {
            std::fprintf(stderr,
                "bench_fpgaprog: %.2f TCK and %.2f writes per page where the frame protocol gives %.2f and "
                "%.2f: the floor below no longer describes the run\n",
                d(&emu::CableStats::tck), d(&emu::CableStats::writes), expectTck, expectWrites);
            return 1;
        }

        // The flash's own limit: its page programs, and for the whole run its chip erase too.
        namespace w25 = emu::w25q64fw;
        const double tppTyp = seconds(w25::PAGE_PROGRAM_TYP);
        const double tppMax = seconds(w25::PAGE_PROGRAM_MAX);
        const double tceTyp = seconds(w25::CHIP_ERASE_TYP);
        const double tceMax = seconds(w25::CHIP_ERASE_MAX);
        // The protocol's floor, with the flash times the emulated flash runs at.
        const double tpp = seconds(board.flash()->config().timing.pageProgram);
        const double tce = seconds(board.flash()->config().timing.chipErase);
        const double turnaround = seconds(board.board().timing().writeTurnaround);
        const double floorWire = least::kPageTck / tckHz;
        const double floorUsb = least::kPageWrites * turnaround;
        const double hidden = std::min(tpp, least::kHiddenTck / tckHz + least::kHiddenWrites * turnaround);
        const double floorPage = floorWire + floorUsb + tpp - hidden;
        const double floorRun = pages * floorPage + tce;

        std::printf(
            "fpgaprog benchmark: %ld KiB image, %.0f pages of 256 bytes, emulated VX2H-55 + W25Q64FW\n", kib,
            pages);
        std::printf("per page (page loop: program with status poll, read back, compare):\n");
        std::printf("  host CPU in the program     %9.2f us  (%.3f%% of the modelled page time)\n",
            programCpu / pages * 1e6, programCpu / pages / modelledPage * 100.0);
        std::printf("  host CPU in the emulator    %9.2f us\n", loopEmu / pages * 1e6);
        std::printf("  USB writes                  %9.2f  (the protocol's least: %d)\n",
            d(&emu::CableStats::writes), least::kPageWrites);
        std::printf("  USB reads                   %9.2f\n", d(&emu::CableStats::reads));
        std::printf("  receive-queue polls         %9.2f\n", d(&emu::CableStats::queuePolls));
        std::printf("  status polls                %9.2f\n", extraPolls + 1.0);
        std::printf("  bytes sent                  %9.1f\n", d(&emu::CableStats::bytesWritten));
        std::printf("  bytes received              %9.1f\n", d(&emu::CableStats::bytesRead));
        std::printf("  latency-timer stalls        %9.3f\n", d(&emu::CableStats::latencyStalls));
        std::printf("  TCK cycles                  %9.1f\n", d(&emu::CableStats::tck));
        std::printf(
            "  modelled time               %9.1f us  (%.0f MHz TCK, %.0f us per USB write, typical flash)\n",
            modelledPage * 1e6, tckHz / 1e6, turnaround * 1e6);
        std::printf("  flash limit                 %9.1f us  typical, %.1f us worst case (page program)\n",
            tppTyp * 1e6, tppMax * 1e6);
        std::printf(
            "  protocol floor              %9.1f us  (wire %.1f us + %d USB writes %.1f us + page program "
            "%.1f us, %.1f us of it behind the writes)\n",
            floorPage * 1e6, floorWire * 1e6, least::kPageWrites, floorUsb * 1e6, tpp * 1e6, hidden * 1e6);
        std::printf("  modelled / flash limit      %9.2f  (typical)\n", modelledPage / tppTyp);
        std::printf("  modelled / protocol floor   %9.2f\n", modelledPage / floorPage);
        std::printf("whole run:\n");
        std::printf("  modelled time               %9.2f s  (erase included)\n", modelledRun);
        std::printf("  page loop modelled          %9.2f s\n", modelled);
        std::printf(
            "  flash limit                 %9.2f s  typical, %.2f s worst case (%.0f page programs + chip "
            "erase)\n",
            pages * tppTyp + tceTyp, pages * tppMax + tceMax, pages);
        std::printf("  protocol floor              %9.2f s  (%.0f page floors + chip erase %.2f s; start-up "
                    "not counted)\n",
            floorRun, pages, tce);
        std::printf(
            "  modelled / flash limit      %9.2f  (typical)\n", modelledRun / (pages * tppTyp + tceTyp));
        std::printf("  modelled / protocol floor   %9.2f\n", modelledRun / floorRun);
        std::printf("  host CPU                    %9.3f s (emulator %.3f s)\n", end.cpu - begin.cpu,
            end.emulatorCpu - begin.emulatorCpu);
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
