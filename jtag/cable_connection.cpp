#include "jtag/cable_connection.h"

#include "base/errors.h"

#include <algorithm>
#include <string>

namespace jtag {

CableConnection::CableConnection(std::unique_ptr<ft::CablePort> port)
    : m_port(std::move(port))
{
    if (!m_port)
        throw vx::CableError("the access layer returned no cable");
}

CableConnection::~CableConnection() = default;

void CableConnection::forgetOwed()
{
    m_owed = 0;
    m_counter.reset();
}

void CableConnection::noteRead(std::size_t n)
{
    // Clamped because the count is unsigned and uncounted bytes can arrive: owing 2 and reading 5
    // leaves 0 instead of wrapping round.
    m_owed -= std::min(m_owed, n);
}

// Reset, USB-parameter and bit-mode changes empty the receive queue and restart the parser.
void CableConnection::resetDevice()
{
    m_port->resetDevice();
    // Runs only after the port call succeeded; if that throws, the count stays as it was.
    forgetOwed();
}

void CableConnection::setUSBParameters(std::uint32_t inTransferSize, std::uint32_t outTransferSize)
{
    m_port->setUSBParameters(inTransferSize, outTransferSize);
    forgetOwed();
}

void CableConnection::setChars(
    std::uint8_t eventChar, bool eventEnabled, std::uint8_t errorChar, bool errorEnabled)
{
    m_port->setChars(eventChar, eventEnabled, errorChar, errorEnabled);
}

void CableConnection::setTimeouts(std::uint32_t readTimeoutMs, std::uint32_t writeTimeoutMs)
{
    m_port->setTimeouts(readTimeoutMs, writeTimeoutMs);
}

void CableConnection::setLatencyTimer(std::uint8_t ms)
{
    m_port->setLatencyTimer(ms);
}

void CableConnection::setBitMode(std::uint8_t pinMask, std::uint8_t mode)
{
    m_port->setBitMode(pinMask, mode);
    forgetOwed();
}

std::size_t CableConnection::write(const std::uint8_t *data, std::size_t size)
{
    std::size_t written = 0;
    try {
        written = m_port->write(data, size);
    } catch (...) {
        // What went out is unknown: the parser cannot follow the stream any more.
        m_counter.reset();
        throw;
    }
    // A short write may end inside a command, so only the parser restarts; answers owed for
    // earlier writes stay counted.
    if (written == size)
        m_owed += m_counter.feed(data, size);
    else
        m_counter.reset();
    return written;
}

std::size_t CableConnection::getQueueStatus()
{
    return m_port->getQueueStatus();
}

std::vector<std::uint8_t> CableConnection::read(std::size_t count)
{
    std::vector<std::uint8_t> bytes = m_port->read(count);
    noteRead(bytes.size());
    return bytes;
}

void CableConnection::close()
{
    m_port->close();
    forgetOwed();
}

void CableConnection::dropArrived()
{
    if (getQueueStatus() > 0) {
        const std::size_t n = getQueueStatus();
        if (n > 0)
            read(n);
    }
}

std::vector<std::uint8_t> CableConnection::readExactly(
    std::size_t count, vx::Clock &clock, vx::Clock::Duration timeout, vx::Clock::Duration pollInterval)
{
    std::vector<std::uint8_t> out;
    out.reserve(count);
    const vx::Clock::Duration deadline = clock.now() + timeout;
    while (out.size() < count) {
        const std::size_t want = count - out.size();
        const std::size_t waiting = getQueueStatus();
        // Bytes are taken only once the whole remainder is waiting, so until then they stay in the
        // port's queue and stay owed.
        if (waiting >= want) {
            std::vector<std::uint8_t> got = read(want);
            out.insert(out.end(), got.begin(), got.end());
            // A port that reports bytes but hands out none must not spin past the deadline.
            if (!got.empty())
                continue;
        }
        // Tested after the poll, so even a zero timeout gets one look at the queue.
        if (clock.now() >= deadline) {
            throw vx::CableError("cable answer timed out: " + std::to_string(out.size() + waiting) + " of "
                + std::to_string(count) + " bytes arrived");
        }
        clock.sleep(pollInterval);
    }
    return out;
}

std::vector<std::uint8_t> CableConnection::readAnswer(
    std::size_t count, vx::Clock &clock, vx::Clock::Duration timeout, vx::Clock::Duration pollInterval)
{
    // With 5 bytes owed and count 2, all 5 are read and the last 2 returned; the first 3 answer
    // older commands. If fewer than count are owed, it still waits for count.
    const std::size_t total = std::max(m_owed, count);
    std::vector<std::uint8_t> all = readExactly(total, clock, timeout, pollInterval);
    return std::vector<std::uint8_t>(all.end() - static_cast<std::ptrdiff_t>(count), all.end());
}

} // namespace jtag
