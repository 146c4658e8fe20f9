#pragma once

#include "emulator/jtag/jtag_device.h"
#include "emulator/jtag/tap_state.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace emu {

/// One IR or DR scan as the chain saw it: from Capture to Update (or to reset).
struct ScanRecord {
    bool instructionScan = false;
    /// Current instruction of every device during the scan, index as in the chain.
    std::vector<std::uint32_t> instructions;
    /// Number of shift clocks (rising edges in Shift-xR).
    std::uint64_t shiftClocks = 0;
    /// TDI and TDO levels of the first shift clocks, in clock order (capped, see TapChain).
    std::vector<std::uint8_t> tdi;
    std::vector<std::uint8_t> tdo;
    /// True once the scan passed Update-xR.
    bool updated = false;
    /// A DR scan through a secret register: tdi and tdo stay empty (shiftClocks counts).
    bool secret = false;
};

/// Instruction that became current in one device at an Update-IR (or a reset).
struct InstructionRecord {
    int device = 0;
    std::uint32_t instruction = 0;
    bool fromReset = false;
};

/// A JTAG chain: devices sharing TCK and TMS, TDI of each fed by TDO of the one before.
/// Devices are listed from the TDI end to the TDO end: device 0 takes the cable's TDI,
/// the last device drives the cable's TDO.
class TapChain {
public:
    TapChain();

    /// Appends @p device at the TDO end of the chain.
    /// @return the device, still owned by the chain
    JtagDevice &addDevice(std::shared_ptr<JtagDevice> device);
    int deviceCount() const { return static_cast<int>(m_devices.size()); }
    JtagDevice &device(int index) { return *m_devices.at(static_cast<std::size_t>(index)).device; }

    /// One TCK: rising edge with @p tms / @p tdi, then the falling edge that updates TDO.
    void clock(bool tms, bool tdi);
    /// Level on the chain's TDO: the last device's output in a shift state, else
    /// high impedance, which the cable's pull-up reads as 1. An empty chain reads 1.
    bool tdo() const;
    TapState state() const { return m_state; }

    /// Every TCK the chain received.
    std::uint64_t tckCount() const { return m_tck; }
    /// Whether a DR scan through a secret register of some device is open (Capture-DR to
    /// Update-DR or reset): what TDI and TDO carry now must not be recorded.
    bool secretScan() const { return m_secretScan; }
    /// Shift clocks of such scans so far.
    std::uint64_t secretShiftClocks() const { return m_secretShifts; }
    /// Clocks that stayed in Run-Test/Idle (rising edge in Run-Test/Idle with TMS low).
    std::uint64_t idleClocks() const { return m_idleClocks; }
    /// Length of each stay in Run-Test/Idle, in such clocks; a stay of 0 clocks is not listed.
    const std::vector<std::uint64_t> &idleRuns() const { return m_idleRuns; }
    const std::vector<ScanRecord> &scans() const { return m_scans; }
    const std::vector<InstructionRecord> &instructionLog() const { return m_instructions; }
    /// Number of TDI/TDO bits kept per scan record (default 4096); counts stay exact.
    void setScanBitLimit(std::size_t bits) { m_scanBitLimit = bits; }
    /// Forgets scans, instruction log and idle runs (counters stay).
    void clearRecords();
    /// Off: no scan records, instruction log or idle runs are kept from now on (counters
    /// stay exact), so that long runs of millions of scans keep a flat memory footprint.
    void setRecording(bool on)
    {
        m_recording = on;
        if (!on)
            clearRecords();
    }
    bool recording() const { return m_recording; }

private:
    struct Slot {
        std::shared_ptr<JtagDevice> device;
        ShiftRegister ir { 1 };
        bool out = true;
    };
    ScanRecord *openScan();

    std::vector<Slot> m_devices;
    TapState m_state = TapState::TestLogicReset;
    std::uint64_t m_tck = 0;
    std::uint64_t m_idleClocks = 0;
    std::vector<std::uint64_t> m_idleRuns;
    bool m_inIdleRun = false;
    std::vector<ScanRecord> m_scans;
    bool m_scanOpen = false;
    bool m_secretScan = false;
    std::uint64_t m_secretShifts = 0;
    std::vector<InstructionRecord> m_instructions;
    std::size_t m_scanBitLimit = 4096;
    bool m_recording = true;
};

} // namespace emu
