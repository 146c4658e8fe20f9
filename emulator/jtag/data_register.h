#pragma once

#include "emulator/jtag/tap_state.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace emu {

/// A register between TDI and TDO of one device, as the TAP drives it.
/// Bit 0 is the bit nearest TDO: it is what TDO shows while shifting.
class DataRegister {
public:
    virtual ~DataRegister() = default;
    /// Rising edge in Capture-xR: load the parallel input.
    virtual void capture() = 0;
    /// The bit presented on TDO (bit 0).
    virtual bool tdo() const = 0;
    /// Rising edge in Shift-xR: bit 0 leaves, @p tdi enters at the TDI end.
    virtual void shift(bool tdi) = 0;
    /// Update-xR: the parallel output takes the shifted content.
    virtual void update() { }

    /// A secret register (key fuses): the data of its scans stays out of every record.
    bool secret() const { return m_secret; }
    void setSecret(bool on) { m_secret = on; }

    /// Rising TCK edge that moves the TAP from @p from to @p to, where either lies on the
    /// data-register path (Capture-DR to Update-DR), after any shift of that edge; @p tdi is
    /// the level on this device's TDI then. For registers that act on the path the TAP takes,
    /// not only on its shift clocks.
    virtual void tapStep(TapState from, TapState to, bool tdi)
    {
        (void)from;
        (void)to;
        (void)tdi;
    }

private:
    bool m_secret = false;
};

/// Fixed-length shift register; a ring buffer so that shifting a long row costs O(1) per clock.
class ShiftRegister : public DataRegister {
public:
    using CaptureFn = std::function<void(ShiftRegister &)>;
    using UpdateFn = std::function<void(const ShiftRegister &)>;

    /// @param length number of cells, at least 1
    /// @param onCapture fills the register at Capture (may be empty: keeps the content)
    /// @param onUpdate reads the register at Update (may be empty)
    explicit ShiftRegister(int length, CaptureFn onCapture = {}, UpdateFn onUpdate = {});

    int length() const { return static_cast<int>(m_bits.size()); }
    /// Cell @p index, 0 being nearest TDO.
    bool bit(int index) const;
    void setBit(int index, bool value);
    /// Loads the low length() bits of @p value (bit 0 nearest TDO); higher cells get 0.
    void loadValue(std::uint64_t value);
    /// Loads @p bits, element 0 nearest TDO; missing cells get 0.
    void load(const std::vector<std::uint8_t> &bits);
    /// Low 64 cells as a number, cell 0 as bit 0.
    std::uint64_t value() const;
    /// All cells, element 0 nearest TDO.
    std::vector<std::uint8_t> bits() const;

    void capture() override;
    bool tdo() const override { return m_bits[m_head] != 0; }
    void shift(bool tdi) override;
    void update() override;

private:
    std::vector<std::uint8_t> m_bits;
    std::size_t m_head = 0;
    CaptureFn m_onCapture;
    UpdateFn m_onUpdate;
};

/// A register of no fixed length that hands every shifted bit to a consumer
/// (configuration streams, SPI bridges). TDO shows the bit shifted one clock before,
/// as a one-cell register would.
class StreamRegister : public DataRegister {
public:
    using BitFn = std::function<void(bool tdi)>;
    using EdgeFn = std::function<void()>;
    explicit StreamRegister(BitFn onBit, EdgeFn onCapture = {}, EdgeFn onUpdate = {});

    void capture() override;
    bool tdo() const override { return m_last; }
    void shift(bool tdi) override;
    void update() override;

private:
    BitFn m_onBit;
    EdgeFn m_onCapture;
    EdgeFn m_onUpdate;
    bool m_last = false;
};

} // namespace emu
