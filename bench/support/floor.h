#pragma once

// Floors the benchmarks print next to the modelled times: counted from the bytes the
// protocols prescribe, never from the emulator's timing model or the run being judged.
//
// A floor is a sum of stretches. Each stretch is a piece of work that repeats: the TCK it
// must clock, the flash busy time it must wait out and how much of its own clocking and round
// trips may run during that busy time, the host pauses it prescribes, and the USB round trips
// whose answer the host must see before it can go on. Re-counting after a protocol change
// means editing the stretch tables in the benchmark, nothing else.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace benchsupport::floor {

/// The TCK rate the programs set (15 MHz).
constexpr double kTckHz = 15e6;

/// The least a USB round trip can cost: one 125 us high-speed microframe between the write
/// that asks and the answer the host reads. An assumption, not a measurement: a send-immediate
/// round trip typically takes 2-4 microframes and host software on top.
constexpr double kRoundTripSeconds = 125e-6;

/// TAP moves and scans in TCK, as the JTAG engine clocks them.
namespace tck {
/// Run-Test/Idle to Shift-DR: TMS 1 0 0.
constexpr int kIdleToShiftDr = 3;
/// Exit1-DR to Run-Test/Idle, then the six Run-Test/Idle clocks every return adds.
constexpr int kExitToIdle = 2 + 6;
/// A DR scan of @p bits from Run-Test/Idle back to it (the last bit shifts on the exit clock).
constexpr int drScan(int bits)
{
    return kIdleToShiftDr + bits + kExitToIdle;
}
} // namespace tck

struct Stretch {
    std::string what;
    double count = 0; ///< how often it happens
    double tck = 0; ///< TCK per time
    double roundTrips = 0; ///< round trips per time
    double pauses = 0; ///< prescribed host pauses per time, seconds
    double busy = 0; ///< flash busy time per time, seconds
    /// Of its TCK and round trips, those that may run while the flash is busy.
    double busyHidesTck = 0;
    double busyHidesRoundTrips = 0;

    /// Seconds per time without round trips: wire, pauses and the busy time wire cannot hide.
    double hardware() const { return tck / kTckHz + pauses + std::max(0.0, busy - busyHidesTck / kTckHz); }
    /// Seconds per time with round trips at kRoundTripSeconds, some of them behind the busy time.
    double withRoundTrips() const
    {
        const double hidden = busyHidesTck / kTckHz + busyHidesRoundTrips * kRoundTripSeconds;
        return tck / kTckHz + pauses + roundTrips * kRoundTripSeconds + std::max(0.0, busy - hidden);
    }
};

/// The floor of a whole operation.
struct Floor {
    std::vector<Stretch> stretches;

    double sum(double (Stretch::*part)() const) const
    {
        double s = 0;
        for (const Stretch &st : stretches)
            s += st.count * (st.*part)();
        return s;
    }
    double hardware() const { return sum(&Stretch::hardware); }
    double withRoundTrips() const { return sum(&Stretch::withRoundTrips); }
    double tck() const
    {
        double t = 0;
        for (const Stretch &st : stretches)
            t += st.count * st.tck;
        return t;
    }
    double roundTrips() const
    {
        double r = 0;
        for (const Stretch &st : stretches)
            r += st.count * st.roundTrips;
        return r;
    }
};

/// Prints the floor's stretches (counts divided by @p per), then the modelled time next to
/// both floors with their ratios, each per @p per and shown in @p unit times @p scale.
inline void print(const Floor &f, double modelled, double per, const char *unit, double scale)
{
    std::printf("  %-44s %9s %9s %7s %10s %8s\n", "floor counted from", "times", "TCK each", "r.trips",
        "flash busy", "pauses");
    for (const Stretch &st : f.stretches) {
        const double times = st.count / per;
        std::printf(times == static_cast<double>(static_cast<long long>(times)) ? "    %-42s %9.0f"
                                                                                : "    %-42s %9.3f",
            st.what.c_str(), times);
        std::printf(" %9.0f %7.0f", st.tck, st.roundTrips);
        if (st.busy >= 1)
            std::printf(" %8.2f s ", st.busy);
        else if (st.busy > 0)
            std::printf(" %8.1f ms", st.busy * 1e3);
        else
            std::printf(" %11s", "");
        if (st.pauses > 0)
            std::printf(" %6.2f s", st.pauses);
        std::printf("\n");
    }
    const double hw = f.hardware() / per;
    const double rt = f.withRoundTrips() / per;
    std::printf("  %-44s %12.1f %s\n", "modelled", modelled / per * scale, unit);
    std::printf("  %-44s %12.1f %s   modelled / floor %6.2f\n", "floor: wire, flash busy, pauses", hw * scale,
        unit, modelled / per / hw);
    char label[96];
    std::snprintf(label, sizeof label, "  with %.0f round trips of %.0f us (assumed)", f.roundTrips() / per,
        kRoundTripSeconds * 1e6);
    std::printf("  %-44s %12.1f %s   modelled / floor %6.2f\n", label, rt * scale, unit, modelled / per / rt);
}

} // namespace benchsupport::floor
