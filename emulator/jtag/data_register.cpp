/*
 * Implements two registers for the path between TDI and TDO: a ring of cells with a moving head,
 * and a pass-through that remembers only the last bit. Both expect capture, then shifts, then
 * update, and pass the capture and update edges to optional callbacks. In the ring, cell numbers
 * count from the head, so code that indexes the storage directly must allow for m_head.
 */
#include "emulator/jtag/data_register.h"

#include "base/errors.h"

#include <utility>

namespace emu {

ShiftRegister::ShiftRegister(int length, CaptureFn onCapture, UpdateFn onUpdate)
    : m_onCapture(std::move(onCapture))
    , m_onUpdate(std::move(onUpdate))
{
    // At least one cell must exist, since the head is dereferenced and the size is used as a
    // divisor.
    if (length < 1)
        throw vx::ValueError("register length must be at least 1, got " + std::to_string(length));
    m_bits.assign(static_cast<std::size_t>(length), 0);
}

bool ShiftRegister::bit(int index) const
{
    // With 4 cells and the head at 3, index 2 is slot (3 + 2) % 4 = 1.
    return m_bits[(m_head + static_cast<std::size_t>(index)) % m_bits.size()] != 0;
}

void ShiftRegister::setBit(int index, bool value)
{
    m_bits[(m_head + static_cast<std::size_t>(index)) % m_bits.size()] = value ? 1 : 0;
}

void ShiftRegister::loadValue(std::uint64_t value)
{
    // Rewinding the head makes slot i cell i, so the loop can write slots directly.
    m_head = 0;
    // The test for 64 comes first because shifting a 64-bit value by 64 or more is undefined.
    for (std::size_t i = 0; i < m_bits.size(); ++i)
        m_bits[i] = (i < 64 && ((value >> i) & 1u)) ? 1 : 0;
}

void ShiftRegister::load(const std::vector<std::uint8_t> &bits)
{
    m_head = 0;
    // Elements beyond the register's length are ignored.
    const std::size_t n = std::min(bits.size(), m_bits.size());
    for (std::size_t i = 0; i < n; ++i)
        m_bits[i] = bits[i] ? 1 : 0;
    for (std::size_t i = n; i < m_bits.size(); ++i)
        m_bits[i] = 0;
}

std::uint64_t ShiftRegister::value() const
{
    std::uint64_t v = 0;
    // Cells past the first 64 are left out; bits() returns them all.
    const int n = std::min(length(), 64);
    for (int i = 0; i < n; ++i)
        if (bit(i))
            v |= std::uint64_t { 1 } << i;
    return v;
}

std::vector<std::uint8_t> ShiftRegister::bits() const
{
    std::vector<std::uint8_t> out(m_bits.size());
    for (std::size_t i = 0; i < m_bits.size(); ++i)
        out[i] = m_bits[(m_head + i) % m_bits.size()];
    return out;
}

void ShiftRegister::capture()
{
    if (m_onCapture)
        m_onCapture(*this);
}

// The caller must read tdo() first, as the outgoing bit is overwritten here. Cells 1,0,1 with tdi
// 0 become 0,1,0.
void ShiftRegister::shift(bool tdi)
{
    // Cell 0 leaves; the freed slot becomes the TDI end once the head moves past it.
    m_bits[m_head] = tdi ? 1 : 0;
    if (++m_head == m_bits.size())
        m_head = 0;
}

void ShiftRegister::update()
{
    if (m_onUpdate)
        m_onUpdate(*this);
}

StreamRegister::StreamRegister(BitFn onBit, EdgeFn onCapture, EdgeFn onUpdate)
    : m_onBit(std::move(onBit))
    , m_onCapture(std::move(onCapture))
    , m_onUpdate(std::move(onUpdate))
{
}

void StreamRegister::capture()
{
    // The first bit a scan shows on TDO is therefore 0, whatever the previous scan left.
    m_last = false;
    if (m_onCapture)
        m_onCapture();
}

void StreamRegister::shift(bool tdi)
{
    // Stored before the consumer runs, so tdo() already gives the new bit inside the callback.
    m_last = tdi;
    if (m_onBit)
        m_onBit(tdi);
}

void StreamRegister::update()
{
    if (m_onUpdate)
        m_onUpdate();
}

} // namespace emu
