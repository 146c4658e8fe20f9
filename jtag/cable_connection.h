#pragma once

#include "base/clock.h"
#include "jtag/cable_port.h"
#include "jtag/mpsse.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace jtag {

/// One open cable as a programming object holds it: the port of the access layer, plus a count
/// of the answer bytes the cable still owes for the commands written so far. Every call goes
/// to the port unchanged; the count lets a read-back skip exactly the answers of earlier
/// commands, however late they arrive.
class CableConnection : public ft::CablePort {
public:
    explicit CableConnection(std::unique_ptr<ft::CablePort> port);
    ~CableConnection() override;

    void resetDevice() override;
    void setUSBParameters(std::uint32_t inTransferSize, std::uint32_t outTransferSize) override;
    void setChars(
        std::uint8_t eventChar, bool eventEnabled, std::uint8_t errorChar, bool errorEnabled) override;
    void setTimeouts(std::uint32_t readTimeoutMs, std::uint32_t writeTimeoutMs) override;
    void setLatencyTimer(std::uint8_t ms) override;
    void setBitMode(std::uint8_t pinMask, std::uint8_t mode) override;
    /// Writes and, when every byte went out, counts the answers those commands will produce.
    std::size_t write(const std::uint8_t *data, std::size_t size) override;
    std::size_t getQueueStatus() override;
    std::vector<std::uint8_t> read(std::size_t count) override;
    void close() override;

    /// @return answer bytes written for but not read yet.
    std::size_t owedBytes() const { return m_owed; }

    /// Reads and drops what has arrived now (one queue-status query, one read; no waiting).
    /// @throws vx::CableError from the port
    void dropArrived();

    /// Waits until @p count bytes have arrived and reads exactly them.
    /// @param clock time source of the deadline and of the pause between empty polls
    /// @param timeout the deadline, counted from the call
    /// @param pollInterval pause between queue-status queries that found too few bytes
    /// @throws vx::CableError when the deadline passes first, or from the port
    std::vector<std::uint8_t> readExactly(
        std::size_t count, vx::Clock &clock, vx::Clock::Duration timeout, vx::Clock::Duration pollInterval);

    /// Waits for every owed answer byte, drops the older ones and returns the last @p count:
    /// the answer of the commands just sent (already counted as owed), never shifted by the
    /// answers of earlier commands.
    /// @throws vx::CableError as readExactly()
    std::vector<std::uint8_t> readAnswer(
        std::size_t count, vx::Clock &clock, vx::Clock::Duration timeout, vx::Clock::Duration pollInterval);

    /// Forgets the owed count, after a drain that took answers nobody counts on (the
    /// synchronising echo may or may not come).
    void forgetOwed();

    /// The port itself (tests).
    ft::CablePort &port() { return *m_port; }

private:
    void noteRead(std::size_t n);

    std::unique_ptr<ft::CablePort> m_port;
    mpsse::AnswerCounter m_counter;
    std::size_t m_owed = 0;
};

} // namespace jtag
