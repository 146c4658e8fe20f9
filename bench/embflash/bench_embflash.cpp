// Erases, writes and verifies the embedded flash of an emulated FPGA of each flash kind, in
// process, and prints for each step the time under the emulator's timing model next to the
// time the step's waits and wire alone need, with the program's own CPU time per row.
//
//   bench_embflash [--kib N]      flash to write in KiB (default 256: the whole array)
#include "bench/support/timed_access.h"
#include "catalogue/cable.h"
#include "catalogue/devices.h"
#include "catalogue/errors.h"
#include "catalogue/hex.h"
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
#include <vector>

namespace {

// Turns TCK counts into seconds, so it has to match the 15 MHz rate the cables are opened with.
constexpr double kTckHz = 15e6;

// Running totals at one instant. A single one says little; measure() uses the difference between
// two.
struct Snapshot {
    double cpu = 0;
    double emulatorCpu = 0;
    emu::CableStats cable;
};

// The idcode picks both the emulated part and the flash kind the program is told to use. The two
// erase figures only feed the computed minimum.
struct Kind {
    const char *name;
    std::string idcode;
    /// Host pauses the erase attempt takes (s).
    double erasePauses;
    /// Status or row reads whose answer the erase must wait for before it can go on.
    int eraseRoundTrips;
};

struct Step {
    double modelled = 0;
    double wireAndWaits = 0;
    double minimum = 0;
    double programCpu = 0;
    double emulatorCpu = 0;
    double writes = 0;
    double reads = 0;
};

// Turns the totals before and after a step into that step's cost. 15,000 TCK between the snapshots
// count as 1 ms of wire and waits; host pauses and round trips clock no TCK, so they are added on
// top to give the minimum.
Step measure(const Snapshot &a, const Snapshot &b, double pauses, int roundTrips, double roundTrip)
{
    Step s;
    s.modelled = std::chrono::duration<double>(b.cable.elapsed - a.cable.elapsed).count();
    s.wireAndWaits = static_cast<double>(b.cable.tck - a.cable.tck) / kTckHz;
    s.minimum = s.wireAndWaits + pauses + roundTrips * roundTrip;
    s.emulatorCpu = b.emulatorCpu - a.emulatorCpu;
    // The process CPU total includes the emulator, which runs in the same process, so its share is
    // taken off here.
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

// Builds one image, then for each flash kind times the row writes on a sink cable and runs erase,
// write and verify on a fresh emulated board. Four snapshots bound the three steps, and the table
// is printed once the device is closed.
int main(int argc, char **argv)
{
    long kib = 256;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kib") == 0 && i + 1 < argc) {
            char *end = nullptr;
            kib = std::strtol(argv[++i], &end, 10);
            // Text after the number, as in 12x, leaves end short of the terminator and is refused.
            // An empty value parses as 0 and fails the lower bound.
            if (!end || *end != '\0' || kib < 1 || kib > 256)
                return usage();
        } else {
            return usage();
        }
    }
    // With rows of 256 bytes, 1 KiB gives 4 rows and the default 256 KiB gives 1024.
    const int rows = static_cast<int>(kib * 1024 / EMBFlash_Program::kBytesPerRow);

    // The image, as byte texts per row, made before anything is timed.
    std::vector<std::vector<std::string>> image(static_cast<std::size_t>(rows));
    std::vector<std::string> all;
    for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < EMBFlash_Program::kBytesPerRow; ++k) {
            // Row 0 starts 3, 10, 17 and row 1 starts 134, 141, so neighbouring rows differ and a
            // misplaced row shows up in the verify. Values stop at 252, so FF never occurs. The
            // pattern repeats every 253 rows.
            const auto v = static_cast<std::uint8_t>((r * 131 + k * 7 + 3) % 253);
            image[static_cast<std::size_t>(r)].push_back(vx::hex::byteText(v));
        }
        // The verify takes the whole image as one flat list, in row order, while the writes take
        // one row at a time.
        all.insert(
            all.end(), image[static_cast<std::size_t>(r)].begin(), image[static_cast<std::size_t>(r)].end());
    }

    const Kind kinds[] = {
        { "TSMC", vx::VX1P_4B_ID, EMBFlash_Program::kReprogramPauseSeconds, 3 },
        { "SMIC", vx::VX1PS_2_ID, 0, 1 },
        { "ZOVAV", vx::VX1P_1_ID,
            EMBFlash_Program::kZovavClearPauseSeconds + EMBFlash_Program::kZovavErasePauseSeconds, 1 },
    };

    try {
        std::printf("embedded-flash benchmark: %ld KiB (%d rows of 256 bytes), 15 MHz TCK, emulated cable\n",
            kib, rows);
        for (const Kind &k : kinds) {
            // Runs before the emulated board is bound, because it binds its own access and resets
            // it on the way out.
            const double sinkCpu = programCpuOnSink(image, k.idcode);
            vx::VirtualClock clock;
            auto board = std::make_shared<emu::Board>(clock);
            board->setRecording(false);
            emu::FpgaDevice &fpga = board->addFpga(emu::FpgaConfig::forIdcode(k.idcode));
            // Running total shared with the timed access and read by snap(), so it must stay alive
            // while that access is bound.
            double emulatorCpu = 0;
            ft::bindAccess(std::make_unique<benchsupport::TimedAccess>(board->access(), emulatorCpu));

            EMBFlash_Program dev;
            dev.setClock(&clock);
            if (!dev.open_device({}, {}, vx::Cable(0, vx::Frequency::_15M)))
                throw vx::Error("the emulated cable did not open");
            dev.eflash = vx::getDeviceByIdcode(k.idcode)->embflash_type;
            const double roundTrip = std::chrono::duration<double>(board->timing().writeTurnaround).count();

            // Neighbouring steps share a snapshot: t1 ends the erase and starts the write, so no
            // time falls between them.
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
            // Falls before t2, so its cost counts towards the write step and is spread over the
            // per-row figures.
            dev.writeInst(instrctions::JTAG::ISC_DISABLE);
            const Snapshot t2 = snap();
            const bool verified = dev.jtag_ef_verify(all);
            const Snapshot t3 = snap();
            // Data that reads back correctly is not enough: a fault logged by the emulated flash
            // also ends the whole benchmark with status 1.
            if (!verified || !fpga.embFlash()->faultLog().empty())
                throw vx::Error(std::string(k.name) + ": the flash does not hold the image");
            // The device closes its port before the access behind it is reset, and the next kind
            // then binds its own.
            dev.closeDevice();
            ft::resetAccessForTests();

            const Step erase = measure(t0, t1, k.erasePauses, k.eraseRoundTrips, roundTrip);
            // The rows need no answer; the verify's answers must come back at least once.
            const Step write = measure(t1, t2, 0, 0, roundTrip);
            const Step verify = measure(t2, t3, 0, 1, roundTrip);

            std::printf("\n%s (%s)\n", k.name, vx::getDeviceByIdcode(k.idcode)->device_name.c_str());
            std::printf("  %-7s %12s %12s %12s %9s %10s %9s\n", "step", "modelled s", "waits+wire s",
                "minimum s", "mod/min", "USB writes", "USB reads");
            for (const auto &[name, s] : { std::pair<const char *, const Step &> { "erase", erase },
                     { "write", write }, { "verify", verify } }) {
                std::printf("  %-7s %12.4f %12.4f %12.4f %9.2f %10.0f %9.0f\n", name, s.modelled,
                    s.wireAndWaits, s.minimum, s.modelled / s.minimum, s.writes, s.reads);
            }
            const double rowModelled = write.modelled / rows;
            std::printf("  per row written: modelled %.1f us, %.2f USB writes, emulator CPU %.1f us\n",
                rowModelled * 1e6, write.writes / rows, write.emulatorCpu / rows * 1e6);
            // The sink figure is the least of five runs, while the second comes from the single
            // emulated run by subtraction. The percentage divides totals for the whole image, so
            // the row count cancels out.
            std::printf(
                "    program CPU %.2f us (%.3f%% of the modelled row time) on a cable that only takes the\n"
                "    bytes; %.2f us beside the emulator (its CPU taken off)\n",
                sinkCpu / rows * 1e6, sinkCpu / write.modelled * 100.0, write.programCpu / rows * 1e6);
            // Verify CPU is measured only beside the emulator, since a sink cable has no data to
            // return.
            std::printf("  per row verified: modelled %.1f us, program CPU %.2f us (%.3f%% of it)\n",
                verify.modelled / rows * 1e6, verify.programCpu / rows * 1e6,
                verify.programCpu / verify.modelled * 100.0);
        }
        std::printf(
            "\nminimum: every TCK the step clocks at 15 MHz (the waits it must clock and its scans),\n"
            "the host pauses the erase must take, and one USB write turn-around (%.0f us) for each\n"
            "answer a step must wait for before it can go on (erase: the status or row reads its\n"
            "decisions need; verify: one, as the words could all come back together; write: none).\n",
            std::chrono::duration<double, std::micro>(emu::CableTiming {}.writeTurnaround).count());
        return 0;
    } catch (const std::exception &e) {
        std::cerr << "bench_embflash: " << e.what() << "\n";
        return 1;
    }
}
