#pragma once

// A programming object of type T wired to an emulated cable on virtual time, with its
// signals and the cable's calls recorded: the fixture of the JTAG, SRAM and SPI flash tests.

#include "base/clock.h"
#include "catalogue/messages.h"
#include "emulator/jtag/emulated_cable.h"
#include "emulator/jtag/fpga_device.h"
#include "jtag/base_jtag_mode.h"
#include "jtag/ft_binding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace progtest {

inline std::string hexBytes(const std::vector<std::uint8_t> &bytes)
{
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

/// Bits of a number as a bit text of @p length characters, most significant first.
inline std::string bitText(std::uint64_t value, int length)
{
    std::string s(static_cast<std::size_t>(length), '0');
    for (int i = 0; i < length; ++i)
        s[static_cast<std::size_t>(length - 1 - i)] = (value >> i) & 1 ? '1' : '0';
    return s;
}

/// "AB CD" form of a run of hex digits.
inline std::string spaced(const std::string &hex)
{
    std::string s;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (i)
            s += ' ';
        s += hex.substr(i, 2);
    }
    return s;
}

inline std::string repeat(const std::string &piece, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += (i ? " " : "") + piece;
    return s;
}

template <class T> class ProgBench : public ::testing::Test {
protected:
    ProgBench()
    {
        dev.setClock(&clock);
        QObject::connect(&dev, &Base_JTAG_Mode::msgChanged,
            [this](const vx::MsgData &m, int mask) { messages.emplace_back(m, mask); });
        QObject::connect(&dev, &Base_JTAG_Mode::progressChanged,
            [this](const QString &t, int v) { progress.emplace_back(t.toStdString(), v); });
        vx::QuitQueue().resetForTests();
    }
    ~ProgBench() override
    {
        ft::resetAccessForTests();
        vx::QuitQueue().resetForTests();
    }

    /// Binds the board's cable as the process-wide access layer.
    void bind() { ft::bindAccess(board->access()); }

    /// Binds and opens on an FTDI-kind cable (15 MHz unless given); the chain must be built before.
    void open(std::vector<std::string> prefix = {}, std::vector<std::string> suffix = {},
        const std::string &freq = vx::Frequency::_15M)
    {
        bind();
        ASSERT_TRUE(dev.open_device(prefix, suffix, vx::Cable(0, freq)));
        messages.clear();
        mark();
    }

    /// Starts a new trace window.
    void mark() { m_mark = board->trace().size(); }

    /// The trace entries since mark().
    std::vector<emu::TraceEntry> since() const
    {
        const auto &t = board->trace();
        return std::vector<emu::TraceEntry>(t.begin() + static_cast<std::ptrdiff_t>(m_mark), t.end());
    }

    /// The bytes of each write since mark(), as "4B 02 01" texts.
    std::vector<std::string> writes() const
    {
        std::vector<std::string> out;
        for (const emu::TraceEntry &e : since()) {
            if (e.call == emu::CableCall::Write)
                out.push_back(hexBytes(e.data));
        }
        return out;
    }

    /// Byte counts of the reads since mark() that returned data.
    std::vector<std::size_t> reads() const
    {
        std::vector<std::size_t> out;
        for (const emu::TraceEntry &e : since()) {
            if (e.call == emu::CableCall::Read && !e.data.empty())
                out.push_back(e.data.size());
        }
        return out;
    }

    /// The calls since mark(), by kind.
    std::vector<emu::CableCall> calls() const
    {
        std::vector<emu::CableCall> out;
        for (const emu::TraceEntry &e : since())
            out.push_back(e.call);
        return out;
    }

    /// The texts of the messages, in order.
    std::vector<std::string> messageTexts() const
    {
        std::vector<std::string> out;
        for (const auto &m : messages)
            out.push_back(m.first.msg);
        return out;
    }

    /// Whether an error message of @p text was emitted.
    bool hasError(const std::string &text) const
    {
        for (const auto &m : messages) {
            if (m.first.level == vx::LEVEL_ERROR && m.first.msg == text)
                return true;
        }
        return false;
    }

    int messageCount(const std::string &text) const
    {
        int n = 0;
        for (const auto &m : messages)
            n += m.first.msg == text ? 1 : 0;
        return n;
    }

    vx::VirtualClock clock;
    std::shared_ptr<emu::Board> board = std::make_shared<emu::Board>(clock);
    T dev;
    std::vector<std::pair<vx::MsgData, int>> messages;
    std::vector<std::pair<std::string, int>> progress;

private:
    std::size_t m_mark = 0;
};

} // namespace progtest
