#pragma once

#include "base/clock.h"
#include "emulator/jtag/emulated_cable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace emu_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

/// JTAG pin set-up at 15 MHz: TCK, TDI, TMS outputs, TMS high.
inline Bytes setupBytes()
{
    return { 0x8A, 0x97, 0x8D, 0x80, 0x08, 0x0B, 0x86, 0x01, 0x00, 0x85 };
}
/// Any state to Test-Logic-Reset, then Run-Test/Idle.
inline Bytes resetBytes()
{
    return { 0x4B, 0x06, 0xFF, 0x4B, 0x00, 0x00 };
}
inline Bytes idleToShiftIr()
{
    return { 0x4B, 0x03, 0x03 };
}
inline Bytes idleToShiftDr()
{
    return { 0x4B, 0x02, 0x01 };
}
/// Exit1-xR through Update-xR to Run-Test/Idle, then six clocks there.
inline Bytes exitToIdle()
{
    return { 0x4B, 0x01, 0x01, 0x4B, 0x05, 0x00 };
}

/// Shifts @p bits (element 0 first on TDI) LSB first through the current shift state,
/// with TMS high on the last bit when @p exit; reads every bit back when @p read.
/// Reads: the whole bytes, then one byte per remaining bit (bit commands of length 1),
/// so each sample sits in bit 7 of its byte.
inline Bytes shiftBits(const std::vector<std::uint8_t> &bits, bool exit, bool read)
{
    Bytes out;
    std::size_t n = bits.size();
    std::size_t bytes = (exit ? n - 1 : n) / 8;
    if (bytes > 0) {
        out.push_back(read ? 0x39 : 0x19);
        out.push_back(static_cast<std::uint8_t>((bytes - 1) & 0xFF));
        out.push_back(static_cast<std::uint8_t>((bytes - 1) >> 8));
        for (std::size_t k = 0; k < bytes; ++k) {
            std::uint8_t b = 0;
            for (int i = 0; i < 8; ++i)
                if (bits[k * 8 + static_cast<std::size_t>(i)])
                    b |= static_cast<std::uint8_t>(1u << i);
            out.push_back(b);
        }
    }
    for (std::size_t i = bytes * 8; i < n; ++i) {
        const bool last = exit && i + 1 == n;
        if (last)
            out.insert(out.end(),
                { static_cast<std::uint8_t>(read ? 0x6B : 0x4B), 0x00,
                    static_cast<std::uint8_t>(bits[i] ? 0x81 : 0x01) });
        else
            out.insert(out.end(),
                { static_cast<std::uint8_t>(read ? 0x3B : 0x1B), 0x00,
                    static_cast<std::uint8_t>(bits[i] ? 1 : 0) });
    }
    return out;
}

/// Bits of @p value, bit 0 first, @p count of them.
inline std::vector<std::uint8_t> valueBits(std::uint64_t value, int count)
{
    std::vector<std::uint8_t> bits;
    for (int i = 0; i < count; ++i)
        bits.push_back(static_cast<std::uint8_t>((value >> i) & 1u));
    return bits;
}

/// Decodes the reply of shiftBits(n bits, exit, read = true) into n bits, first TDO bit first.
inline std::vector<std::uint8_t> decodeBits(const Bytes &reply, std::size_t n, bool exit)
{
    std::vector<std::uint8_t> bits;
    std::size_t bytes = (exit ? n - 1 : n) / 8;
    for (std::size_t k = 0; k < bytes; ++k)
        for (int i = 0; i < 8; ++i)
            bits.push_back((reply.at(k) >> i) & 1u);
    for (std::size_t i = bytes * 8, r = bytes; i < n; ++i, ++r)
        bits.push_back((reply.at(r) >> 7) & 1u);
    return bits;
}

inline std::uint64_t bitsValue(const std::vector<std::uint8_t> &bits, std::size_t from, int count)
{
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i)
        if (bits.at(from + static_cast<std::size_t>(i)))
            v |= std::uint64_t { 1 } << i;
    return v;
}

/// A board with an open, MPSSE-enabled port on a virtual clock.
struct Bench {
    vx::VirtualClock clock;
    std::shared_ptr<emu::Board> board = std::make_shared<emu::Board>(clock);
    std::unique_ptr<ft::CableAccess> access;
    std::unique_ptr<ft::CablePort> port;

    void open()
    {
        access = board->access();
        port = access->open(0);
        port->setBitMode(0, 0);
        port->setBitMode(0, 2);
        send(setupBytes());
        send(resetBytes());
    }
    void send(const Bytes &b) { ASSERT_EQ(port->write(b.data(), b.size()), b.size()); }
    /// Sends @p b plus send-immediate and reads @p n reply bytes.
    Bytes exchange(const Bytes &b, std::size_t n)
    {
        Bytes all = b;
        all.push_back(0x87);
        send(all);
        return port->read(n);
    }
    /// IR scan of one instruction per device, TDI end first in @p irs, ending in Run-Test/Idle.
    void loadInstructions(const std::vector<std::pair<std::uint32_t, int>> &irs)
    {
        // The device nearest TDO takes the first bits shifted.
        std::vector<std::uint8_t> bits;
        for (auto it = irs.rbegin(); it != irs.rend(); ++it) {
            auto v = valueBits(it->first, it->second);
            bits.insert(bits.end(), v.begin(), v.end());
        }
        send(cat({ idleToShiftIr(), shiftBits(bits, true, false), exitToIdle() }));
    }
    /// DR scan of @p n zero bits from Run-Test/Idle; returns the TDO bits, first out first.
    std::vector<std::uint8_t> readDr(std::size_t n)
    {
        std::vector<std::uint8_t> zeros(n, 0);
        return scanDr(zeros);
    }
    std::vector<std::uint8_t> scanDr(const std::vector<std::uint8_t> &in)
    {
        Bytes cmd = shiftBits(in, true, true);
        std::size_t replies = (in.size() - 1) / 8 + (in.size() - (in.size() - 1) / 8 * 8);
        Bytes reply = exchange(cat({ idleToShiftDr(), cmd, exitToIdle() }), replies);
        return decodeBits(reply, in.size(), true);
    }
};

} // namespace emu_test
