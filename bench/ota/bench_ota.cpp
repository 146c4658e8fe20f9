// Programs a bitstream over both emulated transports on virtual time, SRAM Program and
// embFlash Erase,Program each, and prints the modelled time of every run next to the BLE 4.x
// limit for the same packets. The limit is counted from the packets the device received, with
// the link's packets per event and connection interval, not taken from the emulators' timing.
//
//   bench_ota [--kib N]      bitstream size in KiB (default 1024)
#include "ble/bled112/transport_bled112.h"
#include "ble/ota_protocol.h"
#include "ble/pacer.h"
#include "ble/response_slot.h"
#include "ble/run_jobs.h"
#include "ble/shared_state.h"
#include "ble/support/fs_writer.h"
#include "emulator/ble/fake_transport.h"
#include "emulator/ble/link_timing.h"
#include "emulator/ble/sim_device.h"
#include "emulator/bled112/emulated_bled112.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace ble;

/// Time the simulated device takes to erase its flash; a busy time of the modelled hardware.
constexpr int kEraseMs = 1200;

struct Run {
    const char *transport;
    const char *operation;
    double modelledS = 0;
    double limitS = 0;
    double wallS = 0;
    std::size_t packets = 0;
};

/**
 * The least time the BLE 4.x link needs for @p writes, in the order the device received them:
 * - packets go only in connection events, one every @p intervalMs, at most @p perEvent each;
 * - a write the host waits on (an acknowledged write, or a flash page write whose answer the
 *   next page waits for) is answered in an event after its own, and the host's next packet goes
 *   no earlier than that answer's event (as if the host turned round within the event);
 * - the flash erase is answered once the device's erase time has passed;
 * - the sequence's prescribed pauses, taken to overlap nothing but the packets they follow.
 */
double airLimitS(
    const std::vector<emu::SimDevice::Write> &writes, int perEvent, double intervalMs, double pausesMs)
{
    long events = 0;
    int used = 0;
    double waitsMs = 0;
    for (const emu::SimDevice::Write &w : writes) {
        if (used == perEvent) {
            ++events;
            used = 0;
        }
        ++used;
        const std::uint8_t cmd = w.data.empty() ? 0 : w.data[0];
        if (cmd == ota::CMD_FLASH_ERASE) {
            waitsMs += kEraseMs;
            continue;
        }
        if (w.withResponse || cmd == ota::CMD_FLASH_PAGE_WRITE) {
            ++events;
            used = 0;
        }
    }
    return (double(events) * intervalMs + waitsMs + pausesMs) / 1000.0;
}

/// The pauses the OTA sequence prescribes for @p operation on @p variant.
double prescribedPausesMs(const QString &operation, TransportVariant variant)
{
    const RunTimings t;
    if (operation == QLatin1String(vx::SRAM_PROGRAM))
        return t.setupPauseMs + t.sramBeginPauseMs
            + (variant == TransportVariant::Dongle ? t.statusPauseMs : 0);
    return t.setupPauseMs + t.reprogramPauseMs;
}

double intervalMsOf(const ConnectionParams &params)
{
    return double(params.intervalMax * emu::INTERVAL_UNIT_US) / 1000.0;
}

RunJobOutput quietOutput(bool *failed)
{
    RunJobOutput out;
    out.message = [failed](const QString &text) {
        if (text.contains(QLatin1String("Failed")))
            *failed = true;
    };
    out.console = [failed](const QString &line) {
        if (line.startsWith(QLatin1String("Warning")))
            *failed = true;
    };
    return out;
}

/// One run over the emulated dongle, on its pseudo-terminal, with the project's dongle transport.
Run overDongle(const QString &operation, const QString &path)
{
    emu::EmulatedBled112 dongle;
    dongle.device()->setEraseTimeMs(kEraseMs);
    std::unique_ptr<bled112::Bled112Transport> transport;
    emu::LinkedPacer pacer(
        dongle, [&transport]() -> std::uint64_t { return transport ? transport->bytesReceived() : 0; });
    transport = std::make_unique<bled112::Bled112Transport>(dongle.portPath(), bled112::Timeouts {}, &pacer);
    transport->start();
    const ConnectionParams params;
    transport->connect(dongle.device()->address(), params);
    ResponseSlot response;
    bool failed = false;
    const std::size_t before = dongle.device()->writes().size();
    const qint64 start = pacer.nowMs();
    QElapsedTimer wall;
    wall.start();
    RunJobs(*transport, response, TransportVariant::Dongle, pacer, quietOutput(&failed)).run(operation, path);
    Run r { "dongle", nullptr };
    r.wallS = double(wall.elapsed()) / 1000.0;
    r.modelledS = double(pacer.nowMs() - start) / 1000.0;
    auto writes = dongle.device()->writes();
    writes.erase(writes.begin(), writes.begin() + std::ptrdiff_t(before));
    r.packets = writes.size();
    r.limitS = airLimitS(writes, emu::DONGLE_LINK.packetsPerEvent, intervalMsOf(params),
        prescribedPausesMs(operation, TransportVariant::Dongle));
    transport->disconnect();
    transport->stop();
    if (failed)
        std::fprintf(
            stderr, "bench_ota: %s over the dongle did not go through cleanly\n", qPrintable(operation));
    return r;
}

/// One run over the simulated system stack on virtual time.
Run overSystemStack(const QString &operation, const QString &path)
{
    VirtualPacer pacer;
    emu::SimDevice device;
    device.setEraseTimeMs(kEraseMs);
    emu::FakeTransport transport(device, &pacer);
    const ConnectionParams params;
    transport.connect(device.address(), params);
    ResponseSlot response;
    bool failed = false;
    QElapsedTimer wall;
    wall.start();
    RunJobs(transport, response, TransportVariant::SystemStack, pacer, quietOutput(&failed))
        .run(operation, path);
    Run r { "system stack", nullptr };
    r.wallS = double(wall.elapsed()) / 1000.0;
    r.modelledS = double(pacer.nowMs()) / 1000.0;
    const auto writes = device.writes();
    r.packets = writes.size();
    r.limitS = airLimitS(writes, emu::SYSTEM_STACK_LINK.packetsPerEvent, intervalMsOf(params),
        prescribedPausesMs(operation, TransportVariant::SystemStack));
    if (failed)
        std::fprintf(stderr, "bench_ota: %s over the system stack did not go through cleanly\n",
            qPrintable(operation));
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    int kib = 1024;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--kib") == 0 && i + 1 < argc) {
            kib = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_ota [--kib N]\n");
            return 2;
        }
    }
    if (kib <= 0) {
        std::fprintf(stderr, "bench_ota: --kib needs a positive size\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    createSharedState();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.fs"));
    if (!dir.isValid() || !fixtures::writeFsFile(path, fixtures::patternBytes(std::size_t(kib) * 1024, 7))) {
        std::fprintf(stderr, "bench_ota: cannot write the bitstream file\n");
        return 1;
    }
    const ConnectionParams params;
    std::printf("OTA programming of a %d KiB bitstream, on virtual time; connection interval %.1f ms\n", kib,
        intervalMsOf(params));
    std::printf("packets per connection event: dongle %d (buffer %d), system stack %d (buffer %d)\n",
        emu::DONGLE_LINK.packetsPerEvent, emu::DONGLE_LINK.bufferPackets,
        emu::SYSTEM_STACK_LINK.packetsPerEvent, emu::SYSTEM_STACK_LINK.bufferPackets);
    std::printf("limit: those packets in those events, each wait for an answer one event, the erase time\n"
                "(%d ms) and the sequence's pauses\n\n",
        kEraseMs);
    std::printf("%-13s %-23s %8s %11s %10s %7s %9s\n", "transport", "operation", "packets", "modelled s",
        "limit s", "ratio", "wall s");
    const QString operations[]
        = { QLatin1String(vx::SRAM_PROGRAM), QLatin1String(vx::EMBEDED_FLASH_ERASE_PROGRAM) };
    const std::function<Run(const QString &, const QString &)> transports[] = { overDongle, overSystemStack };
    for (const auto &over : transports) {
        for (const QString &operation : operations) {
            Run r = over(operation, path);
            std::printf("%-13s %-23s %8zu %11.2f %10.2f %7.2f %9.2f\n", r.transport, qPrintable(operation),
                r.packets, r.modelledS, r.limitS, r.modelledS / r.limitS, r.wallS);
            std::fflush(stdout);
        }
    }
    return 0;
}
