/*
 * Steps a chain of devices that share one TAP state, one TCK per clock() call. The call first acts
 * in the state held before the edge (count, capture or shift), then derives the next state from
 * TMS and applies what entering it causes (update or reset), and last refreshes the TDO level of
 * each device. Because those levels change only at the end, a bit crosses at most one device
 * boundary per clock. Scan records, instruction log and idle runs are filled along the way while
 * recording is on.
 */
#include "emulator/jtag/tap_chain.h"

#include "base/errors.h"

namespace emu {

namespace {
bool onDataPath(TapState s)
{
    // Relies on the numbering of TapState: CaptureDr (3) to UpdateDr (8) are consecutive, and
    // SelectDrScan (2) stays outside.
    return s >= TapState::CaptureDr && s <= TapState::UpdateDr;
}
} // namespace

TapChain::TapChain() = default;

JtagDevice &TapChain::addDevice(std::shared_ptr<JtagDevice> device)
{
    if (!device)
        throw vx::ValueError("no device to add to the chain");
    Slot slot;
    slot.device = std::move(device);
    slot.ir = ShiftRegister(slot.device->irLength());
    m_devices.push_back(std::move(slot));
    // The reference survives later growth of m_devices, since the vector moves only the slots and
    // not the devices they point to.
    return *m_devices.back().device;
}

bool TapChain::tdo() const
{
    return m_devices.empty() ? true : m_devices.back().out;
}

ScanRecord *TapChain::openScan()
{
    return m_scanOpen && m_recording ? &m_scans.back() : nullptr;
}

void TapChain::clock(bool tms, bool tdi)
{
    ++m_tck;
    const TapState s = m_state;

    // Rising edge: the TAP acts in the state it is in.
    switch (s) {
    case TapState::RunTestIdle:
        if (!tms) {
            ++m_idleClocks;
            if (m_recording) {
                if (!m_inIdleRun) {
                    m_idleRuns.push_back(0);
                    m_inIdleRun = true;
                }
                ++m_idleRuns.back();
            }
        }
        // Also runs on the edge that leaves the state: three edges with TMS low and one with TMS
        // high give four calls, but an idle run of 3.
        for (Slot &d : m_devices)
            d.device->idleClock();
        break;
    case TapState::CaptureIr:
    case TapState::CaptureDr: {
        ScanRecord rec;
        rec.instructionScan = (s == TapState::CaptureIr);
        for (Slot &d : m_devices) {
            rec.instructions.push_back(d.device->instruction());
            if (rec.instructionScan) {
                d.ir.loadValue(d.device->irCapture());
            } else {
                d.device->dataRegister().capture();
                rec.secret = rec.secret || d.device->dataRegister().secret();
            }
        }
        m_secretScan = rec.secret;
        if (m_recording)
            m_scans.push_back(std::move(rec));
        m_scanOpen = true;
        break;
    }
    case TapState::ShiftIr:
    case TapState::ShiftDr: {
        const bool ir = (s == TapState::ShiftIr);
        if (m_secretScan)
            ++m_secretShifts;
        if (ScanRecord *rec = openScan()) {
            if (!rec->secret && rec->tdi.size() < m_scanBitLimit) {
                rec->tdi.push_back(tdi ? 1 : 0);
                rec->tdo.push_back(tdo() ? 1 : 0);
            }
            ++rec->shiftClocks;
        }
        // Each device takes what the one before it showed since the last falling edge.
        bool in = tdi;
        for (Slot &d : m_devices) {
            const bool out = d.out;
            if (ir)
                d.ir.shift(in);
            else
                d.device->dataRegister().shift(in);
            in = out;
        }
        break;
    }
    default:
        break;
    }

    const TapState next = nextTapState(s, tms);
    if (next != TapState::RunTestIdle)
        m_inIdleRun = false;

    // Staying in Shift-DR makes no call. On the edge that leaves it, the register has already
    // taken its last bit in the switch above.
    if (next != s && (onDataPath(s) || onDataPath(next))) {
        // Each device's TDI is what the one before it showed since the last falling edge.
        bool in = tdi;
        for (Slot &d : m_devices) {
            const bool out = d.out;
            d.device->dataRegister().tapStep(s, next, in);
            in = out;
        }
    }

    if (next == TapState::UpdateIr) {
        for (std::size_t i = 0; i < m_devices.size(); ++i) {
            Slot &d = m_devices[i];
            const std::uint32_t inst = static_cast<std::uint32_t>(d.ir.value());
            d.device->updateInstruction(inst);
            if (m_recording)
                m_instructions.push_back({ static_cast<int>(i), inst, false });
        }
        if (ScanRecord *rec = openScan())
            rec->updated = true;
        m_scanOpen = false;
    } else if (next == TapState::UpdateDr) {
        for (Slot &d : m_devices)
            d.device->dataRegister().update();
        if (ScanRecord *rec = openScan())
            rec->updated = true;
        m_scanOpen = false;
        m_secretScan = false;
    } else if (next == TapState::TestLogicReset && s != TapState::TestLogicReset) {
        // Reached once per entry, so holding TMS high in reset logs nothing more. From Shift-DR it
        // takes five edges with TMS high, and they pass through Update-DR.
        for (std::size_t i = 0; i < m_devices.size(); ++i) {
            m_devices[i].device->testLogicReset();
            if (m_recording)
                m_instructions.push_back({ static_cast<int>(i), m_devices[i].device->instruction(), true });
        }
        m_scanOpen = false;
        m_secretScan = false;
    }
    m_state = next;

    // Falling edge: TDO changes; outside the shift states the output is high impedance.
    for (Slot &d : m_devices) {
        if (next == TapState::ShiftDr)
            d.out = d.device->dataRegister().tdo();
        else if (next == TapState::ShiftIr)
            d.out = d.ir.tdo();
        else
            d.out = true;
    }
}

void TapChain::clearRecords()
{
    m_scans.clear();
    // The rest of a scan in progress goes unrecorded, while m_secretScan is kept so that
    // secretScan() still answers for it.
    m_scanOpen = false;
    m_instructions.clear();
    m_idleRuns.clear();
    // m_idleRuns is empty now, so the next idle clock must add an entry before it can count in it.
    m_inIdleRun = false;
}

} // namespace emu
