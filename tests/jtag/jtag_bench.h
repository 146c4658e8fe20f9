#pragma once

// A programming object wired to an emulated cable on virtual time, with its signals recorded.

#include "catalogue/clock.h"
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

namespace jtagtest {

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

class JtagBench : public ::testing::Test {
protected:
    JtagBench()
    {
        jtag.setClock(&clock);
        QObject::connect(&jtag, &Base_JTAG_Mode::msgChanged,
            [this](const vx::MsgData &m, int mask) { messages.emplace_back(m, mask); });
        QObject::connect(&jtag, &Base_JTAG_Mode::progressChanged,
            [this](const QString &t, int v) { progress.emplace_back(t.toStdString(), v); });
        vx::QuitQueue().resetForTests();
    }
    ~JtagBench() override
    {
        ft::resetAccessForTests();
        vx::QuitQueue().resetForTests();
    }

    /// Binds the board's cable as the process-wide access layer.
    void bind() { ft::bindAccess(board->access()); }

    /// Binds and opens at 15 MHz on an FTDI-kind cable; the chain must be built before.
    void open(std::vector<std::string> prefix = {}, std::vector<std::string> suffix = {},
        const std::string &freq = vx::Frequency::_15M)
    {
        bind();
        ASSERT_TRUE(jtag.open_device(prefix, suffix, vx::Cable(0, freq)));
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

    /// The calls since mark(), by kind.
    std::vector<emu::CableCall> calls() const
    {
        std::vector<emu::CableCall> out;
        for (const emu::TraceEntry &e : since())
            out.push_back(e.call);
        return out;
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
    Base_JTAG_Mode jtag;
    std::vector<std::pair<vx::MsgData, int>> messages;
    std::vector<std::pair<std::string, int>> progress;

private:
    std::size_t m_mark = 0;
};

} // namespace jtagtest
