#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ft {

/// One open FTDI connection in the D2XX sense: the calls the JTAG layer makes on it.
/// Every call that fails throws vx::CableError naming the call.
class CablePort {
public:
    virtual ~CablePort() = default;

    virtual void resetDevice() = 0;
    virtual void setUSBParameters(std::uint32_t inTransferSize, std::uint32_t outTransferSize) = 0;
    virtual void setChars(
        std::uint8_t eventChar, bool eventEnabled, std::uint8_t errorChar, bool errorEnabled)
        = 0;
    virtual void setTimeouts(std::uint32_t readTimeoutMs, std::uint32_t writeTimeoutMs) = 0;
    virtual void setLatencyTimer(std::uint8_t ms) = 0;
    virtual void setBitMode(std::uint8_t pinMask, std::uint8_t mode) = 0;
    /// @return the number of bytes the device took (a short count is not an exception).
    virtual std::size_t write(const std::uint8_t *data, std::size_t size) = 0;
    /// @return the number of received bytes waiting to be read; never blocks for the latency timer.
    virtual std::size_t getQueueStatus() = 0;
    /// Takes received bytes from the front of the receive queue, oldest first.
    ///
    /// The read contract, kept by every backend:
    /// - With the read time-out 0 (setTimeouts(0, ...), also the state of a freshly opened
    ///   port) it returns at once: min(@p count, getQueueStatus()) bytes. When fewer than
    ///   @p count have arrived it returns those, possibly none, and does not fail: a cable
    ///   cannot tell whether the rest is still on its way or will never come.
    /// - With a read time-out T above 0 it first waits, at most T, for @p count bytes to
    ///   arrive, then returns as above.
    /// - read(0) returns nothing at once.
    /// Callers that need n bytes therefore poll getQueueStatus() until it reports n, under a
    /// deadline of their own, and then read n (jtag::CableConnection::readExactly does so).
    /// @throws vx::CableError when the cable is closed or lost, bytes waiting or not
    virtual std::vector<std::uint8_t> read(std::size_t count) = 0;
    virtual void close() = 0;
};

/// The access layer bound once at start-up: opens a device by its D2XX index
/// (each channel of a multi-channel chip counts as one device).
class CableAccess {
public:
    virtual ~CableAccess() = default;
    /// @throws vx::CableError when no such device can be opened.
    virtual std::unique_ptr<CablePort> open(int index) = 0;
};

} // namespace ft
