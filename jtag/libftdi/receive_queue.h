#pragma once

#include "base/clock.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace ft {

/// Every bulk-in packet of an FTDI chip starts with these two modem-status bytes.
constexpr std::size_t modemStatusSize = 2;

/// The host-side receive queue of one cable channel: payload bytes of completed bulk-in
/// transfers, modem-status bytes removed, in arrival order. Knows nothing of libusb.
class ReceiveQueue {
public:
    /// Appends the payload of one completed transfer. The transfer is cut into packets of
    /// @p packetSize bytes (the last one may be shorter), and the first two bytes of every
    /// packet are dropped; a packet of two bytes or fewer adds nothing.
    /// @param data the bytes the transfer received
    /// @param length how many bytes it received
    /// @param packetSize the endpoint's maximum packet size (512 high speed, 64 full speed)
    /// @throws vx::ValueError when @p packetSize leaves no room for payload
    void addTransfer(const std::uint8_t *data, std::size_t length, std::size_t packetSize);

    /// @return the number of payload bytes waiting
    std::size_t size() const { return m_bytes.size(); }

    /// Removes and returns up to @p count bytes from the front.
    /// @param count the most bytes wanted
    /// @return min(count, size()) bytes, oldest first
    std::vector<std::uint8_t> take(std::size_t count);

    /// Drops everything waiting.
    void clear() { m_bytes.clear(); }

private:
    std::deque<std::uint8_t> m_bytes;
};

/// Handles the events of a transfer source for at most the given time.
/// @return false once the source can deliver nothing more (device gone)
using EventPump = std::function<bool(vx::Clock::Duration)>;

/// Runs @p pump in slices of at most @p slice until @p queue holds @p count bytes, the source
/// is gone, or @p limit has passed on @p clock. The pump is given the remaining time, capped at
/// @p slice, so it never overshoots the limit by more than its own granularity.
/// @param queue the queue the pump fills
/// @param count bytes wanted
/// @param clock time source of the limit
/// @param limit how long to wait, from the call
/// @param slice the longest single pump call
/// @param pump the event handler of the transfer source
/// @return true when @p count bytes are queued
bool waitForBytes(const ReceiveQueue &queue, std::size_t count, vx::Clock &clock, vx::Clock::Duration limit,
    vx::Clock::Duration slice, const EventPump &pump);

/// The read of the cable port (ft::CablePort::read and its contract) over @p queue: handles
/// the transfers that have completed, and, when fewer than @p count bytes wait and
/// @p timeout is above 0, waits for them as waitForBytes() does; then takes what waits, at
/// most @p count bytes. Whether the source is gone is the caller's to report.
/// @param timeout the port's read time-out; 0 returns at once
/// @return min(count, bytes waiting) bytes, oldest first
std::vector<std::uint8_t> readArrived(ReceiveQueue &queue, std::size_t count, vx::Clock &clock,
    vx::Clock::Duration timeout, vx::Clock::Duration slice, const EventPump &pump);

} // namespace ft
