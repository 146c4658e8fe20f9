// Erases, writes and verifies the embedded flash of an emulated FPGA of each flash kind, in
// process, and prints for each step the time under the emulator's timing model next to a
// floor counted from the erase sequence and the row and word layouts as prescribed
// (bench/support/floor.h), with the program's own CPU time per row.
//
//   bench_embflash [--kib N]      flash to write in KiB (default 256: the whole array)
#include "base/errors.h"
#include "base/hex.h"
#include "bench/support/floor.h"
#include "bench/support/timed_access.h"
#include "catalogue/cable.h"
#include "catalogue/devices.h"
#include "emulator/jtag/embflash_part.h"
#include "emulator/jtag/emulated_cable.h"
#include "jtag/ft_binding.h"
#include "onchip/embflash_program.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fl = benchsupport::floor;

// Running totals at one instant. A single one says little; measure() uses the difference between
// two.
struct Snapshot {
    double cpu = 0;
    double emulatorCpu = 0;
    emu::CableStats cable;
};

constexpr double kTckHz = fl::kTckHz;

/// Scans as prescribed, in TCK: an instruction load is an IR scan of eight bits; the row
/// address and each word a 32-bit DR scan (the word's return takes two more idle clocks); a
/// word read a DR scan of 32 bits and the 20-bit read tail.
constexpr int kInstTck = 4 + 8 + fl::tck::kExitToIdle;
constexpr int kAddressTck = fl::tck::kIdleToShiftDr + 32 + 2;
constexpr int kWordTck = fl::tck::kIdleToShiftDr + 32 + 4;
constexpr int kWordReadTck = fl::tck::drScan(32 + 20);
constexpr int kWordsPerRow = 64;
/// Waits in seconds of Run-Test/Idle clocks: a run_test of n ns lasts at least n ns, a
/// loop_in_RTI eight times as long.
constexpr double runTest(double ns)
{
    return ns * 1e-9;
}
constexpr double loopInRti(double ns)
{
    return 8 * ns * 1e-9;
}

struct Step {
    double modelled = 0;
    double programCpu = 0;
    double emulatorCpu = 0;
    double writes = 0;
    double reads = 0;
};

struct Kind {
    const char *name;
    std::string idcode;
    /// Waits after each word and after the last word of a row (seconds).
    double wordWait;
    double rowWait;
    /// One erase attempt that succeeds at once, without configuration clears.
    fl::Floor erase;
};

/// Rows written from row 0: two instruction loads, the address waits (row 0 has none before
/// its address), the address scan, the words with their waits and the row wait; no answers.
fl::Floor writeFloor(const Kind &k, double rows)
{
    fl::Stretch row { "rows", rows, 2.0 * kInstTck + kAddressTck + kWordsPerRow * kWordTck, 0 };
    row.pauses = 2 * loopInRti(15400) + kWordsPerRow * k.wordWait + k.rowWait;
    fl::Stretch first { "no wait before row 0's address", 1, 0, 0, -loopInRti(15400) };
    return fl::Floor { { row, first } };
}

/// Read mode, then every word read with its own scan and answer.
fl::Floor verifyFloor(double rows)
{
    fl::Stretch entry { "read mode in and out", 1, 4.0 * kInstTck + kAddressTck, 4, loopInRti(560) };
    fl::Stretch words { "word reads", rows * kWordsPerRow, kWordReadTck, 1 };
    return fl::Floor { { entry, words } };
}

/// A register read: its instruction load and the 32-bit read, each with its answer.
fl::Stretch registerReads(double count)
{
    return { "register reads", count, kInstTck + kWordReadTck, 2 };
}

fl::Floor tsmcErase()
{
    fl::Stretch pulse { "erase pulse (4 instructions)", 1, 4.0 * kInstTck + 9, 4 };
    pulse.pauses = 2 * loopInRti(2500) + runTest(150000000);
    fl::Stretch reload { "REPROGRAM (3 instructions) and its pause", 1, 3.0 * kInstTck, 3, 0.5 };
    // Two status reads before the pulse, one IDCODE read, two of each after it, a last status.
    return fl::Floor { { registerReads(8), pulse, reload } };
}

fl::Floor smicErase()
{
    fl::Stretch pulse { "erase pulse (4 instructions)", 1, 4.0 * kInstTck + fl::tck::kIdleToShiftDr + 1, 4 };
    pulse.pauses = runTest(110300000);
    return fl::Floor { { pulse, registerReads(1) } };
}

fl::Floor zovavErase()
{
    fl::Stretch clear { "configuration clear (6 instructions)", 1, 6.0 * kInstTck, 6 };
    clear.pauses = loopInRti(10000000) + 0.1;
    fl::Stretch scans { "erase scans", 65, fl::tck::drScan(32), 0 };
    fl::Stretch pulse { "erase pulse (4 instructions) and its pause", 1, 4.0 * kInstTck, 4 };
    pulse.pauses = runTest(9500000) + 1.0;
    return fl::Floor { { clear, scans, pulse, registerReads(1) } };
}

Step measure(const Snapshot &a, const Snapshot &b)
{
    Step s;
    s.modelled = std::chrono::duration<double>(b.cable.elapsed - a.cable.elapsed).count();
    s.emulatorCpu = b.emulatorCpu - a.emulatorCpu;
    s.programCpu = (b.cpu - a.cpu) - s.emulatorCpu;
    s.writes = static_cast<double>(b.cable.writes - a.cable.writes);
    s.reads = static_cast<double>(b.cable.reads - a.cable.reads);
    return s;
}

/// A cable that takes every byte and answers nothing: the row writes on it cost only the
/// program's own CPU.
class SinkPort : public ft::CablePort {
public:
    void resetDevice() override { }
    void setUSBParameters(std::uint32_t, std::uint32_t) override { }
    void setChars(std::uint8_t, bool, std::uint8_t, bool) override { }
    void setTimeouts(std::uint32_t, std::uint32_t) override { }
    void setLatencyTimer(std::uint8_t) override { }
    void setBitMode(std::uint8_t, std::uint8_t) override { }
    // Reporting the full size tells the caller that the whole write was accepted.
    std::size_t write(const std::uint8_t *, std::size_t size) override { return size; }
    // The queue stays empty and read() returns nothing, so this port suits only work that needs no
    // answer, such as the row writes.
    std::size_t getQueueStatus() override { return 0; }
    std::vector<std::uint8_t> read(std::size_t) override { return {}; }
    void close() override { }
};

class SinkAccess : public ft::CableAccess {
public:
    std::unique_ptr<ft::CablePort> open(int) override { return std::make_unique<SinkPort>(); }
};

/// CPU seconds of the program for writing @p image on a sink cable, the least of five runs
/// (other load on the machine only ever adds).
double programCpuOnSink(const std::vector<std::vector<std::string>> &image, const std::string &idcode)
{
    // Has to be bound before open_device, which gets its port through the bound access.
    ft::bindAccess(std::make_unique<SinkAccess>());
    vx::VirtualClock clock;
    EMBFlash_Program dev;
    dev.setClock(&clock);
    if (!dev.open_device({}, {}, vx::Cable(0, vx::Frequency::_15M)))
        throw vx::Error("the sink cable did not open");
    // The sink cannot answer an idcode read, so the flash kind comes from the device table.
    dev.eflash = vx::getDeviceByIdcode(idcode)->embflash_type;
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const double t0 = benchsupport::processCpuSeconds();
        for (std::size_t r = 0; r < image.size(); ++r)
            dev.jtag_ef_prog_one_X(image[r], static_cast<long long>(r));
        const double t = benchsupport::processCpuSeconds() - t0;
        // The first run sets the value; taking the minimum against the initial 0 would leave it at
        // 0.
        best = run == 0 ? t : std::min(best, t);
    }
    dev.closeDevice();
    ft::resetAccessForTests();
    return best;
}

// Returns 2 so that main can pass it straight on; a failed run gives 1 instead.
int usage()
{
    std::cerr << "usage: bench_embflash [--kib N]   (N from 1 to 256, default 256)\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    long kib = 256;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kib") == 0 && i + 1 < argc) {
            char *end = nullptr;
            kib = std::strtol(argv[++i], &end, 10);
            if (!end || *end != '\0' || kib < 1 || kib > 256)
                return usage();
        } else {
            return usage();
        }
    }
    const int rows = static_cast<int>(kib * 1024 / EMBFlash_Program::kBytesPerRow);

    // The image, as byte texts per row, made before anything is timed.
    std::vector<std::vector<std::string>> image(static_cast<std::size_t>(rows));
    std::vector<std::string> all;
    for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < EMBFlash_Program::kBytesPerRow; ++k) {
            const auto v = static_cast<std::uint8_t>((r * 131 + k * 7 + 3) % 253);
            image[static_cast<std::size_t>(r)].push_back(vx::hex::byteText(v));
        }
        all.insert(
            all.end(), image[static_cast<std::size_t>(r)].begin(), image[static_cast<std::size_t>(r)].end());
    }

    // Word and row waits of each kind, then its erase sequence.
    const Kind kinds[] = {
        { "TSMC", vx::VX1P_4B_ID, runTest(13000), runTest(6000), tsmcErase() },
        { "SMIC", vx::VX1PS_2_ID, runTest(30000), 0, smicErase() },
        { "ZOVAV", vx::VX1P_1_ID, 0, runTest(2400000), zovavErase() },
    };

    try {
        std::printf("embedded-flash benchmark: %ld KiB (%d rows of 256 bytes), 15 MHz TCK, emulated cable\n",
            kib, rows);
        for (const Kind &k : kinds) {
            const double sinkCpu = programCpuOnSink(image, k.idcode);
            vx::VirtualClock clock;
            auto board = std::make_shared<emu::Board>(clock);
            board->setRecording(false);
            emu::FpgaDevice &fpga = board->addFpga(emu::FpgaConfig::forIdcode(k.idcode));
            double emulatorCpu = 0;
            ft::bindAccess(std::make_unique<benchsupport::TimedAccess>(board->access(), emulatorCpu));

            EMBFlash_Program dev;
            dev.setClock(&clock);
            if (!dev.open_device({}, {}, vx::Cable(0, vx::Frequency::_15M)))
                throw vx::Error("the emulated cable did not open");
            dev.eflash = vx::getDeviceByIdcode(k.idcode)->embflash_type;

            auto snap = [&] {
                Snapshot s;
                s.cpu = benchsupport::processCpuSeconds();
                s.emulatorCpu = emulatorCpu;
                s.cable = board->stats();
                return s;
            };

            const Snapshot t0 = snap();
            if (!dev.ef_erase(k.idcode))
                throw vx::Error(std::string(k.name) + ": the erase failed");
            const Snapshot t1 = snap();
            for (int r = 0; r < rows; ++r)
                dev.jtag_ef_prog_one_X(image[static_cast<std::size_t>(r)], r);
            dev.writeInst(instrctions::JTAG::ISC_DISABLE);
            const Snapshot t2 = snap();
            const bool verified = dev.jtag_ef_verify(all);
            const Snapshot t3 = snap();
            if (!verified || !fpga.embFlash()->faultLog().empty())
                throw vx::Error(std::string(k.name) + ": the flash does not hold the image");
            dev.closeDevice();
            ft::resetAccessForTests();

            const Step erase = measure(t0, t1);
            const Step write = measure(t1, t2);
            const Step verify = measure(t2, t3);
            const fl::Floor writeF = writeFloor(k, rows);
            const fl::Floor verifyF = verifyFloor(rows);

            std::printf("\n%s (%s)\n", k.name, vx::getDeviceByIdcode(k.idcode)->device_name.c_str());
            std::printf("  %-7s %11s %9s %9s %12s %9s %10s %9s\n", "step", "modelled s", "floor s",
                "mod/floor", "+r.trips s", "mod/floor", "USB writes", "USB reads");
            for (const auto &[name, s, f] :
                { std::tuple<const char *, const Step &, const fl::Floor &> { "erase", erase, k.erase },
                    { "write", write, writeF }, { "verify", verify, verifyF } }) {
                std::printf("  %-7s %11.4f %9.4f %9.2f %12.4f %9.2f %10.0f %9.0f\n", name, s.modelled,
                    f.hardware(), s.modelled / f.hardware(), f.withRoundTrips(),
                    s.modelled / f.withRoundTrips(), s.writes, s.reads);
            }
            const double rowModelled = write.modelled / rows;
            std::printf("  per row written: modelled %.1f us, floor %.1f us, %.2f USB writes\n",
                rowModelled * 1e6, writeF.hardware() / rows * 1e6, write.writes / rows);
            std::printf(
                "    program CPU %.2f us (%.3f%% of the modelled row time) on a cable that only takes the "
                "bytes;\n    with the emulator %.1f us\n",
                sinkCpu / rows * 1e6, sinkCpu / write.modelled * 100.0,
                (write.programCpu + write.emulatorCpu) / rows * 1e6);
            std::printf("  per row verified: modelled %.1f us, host CPU with the emulator %.1f us\n",
                verify.modelled / rows * 1e6, (verify.programCpu + verify.emulatorCpu) / rows * 1e6);
        }
        std::printf(
            "\nfloor: the TCK of the prescribed scans at %.0f MHz, the prescribed waits (a run_test of n ns\n"
            "at least n ns, a loop_in_RTI eight times that) and host pauses, for an erase that succeeds\n"
            "at its first attempt without configuration clears; round trips: one per instruction load\n"
            "and register or word read, each assumed to cost at least one %.0f us microframe.\n",
            fl::kTckHz / 1e6, fl::kRoundTripSeconds * 1e6);
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "bench_embflash: " << e.what() << "\n";
        return 1;
    }
}
