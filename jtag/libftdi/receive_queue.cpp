/*
 * Strips the status bytes from bulk-in transfers, queues the payload and hands it out oldest
 * first. Waiting works by running the caller's pump, which is expected to feed the queue, and
 * checking the size again.
 */
#include "jtag/libftdi/receive_queue.h"

#include "base/errors.h"

#include <algorithm>
#include <string>

namespace ft {

void ReceiveQueue::addTransfer(const std::uint8_t *data, std::size_t length, std::size_t packetSize)
{
    if (packetSize <= modemStatusSize)
        throw vx::ValueError(
            "receive queue: packet size " + std::to_string(packetSize) + " holds no payload");
    // Every packet starts with its own status bytes. With 512-byte packets and 2 status bytes, a
    // 700-byte transfer adds 510 + 186 bytes.
    for (std::size_t offset = 0; offset < length; offset += packetSize) {
        const std::size_t packet = std::min(packetSize, length - offset);
        if (packet > modemStatusSize)
            m_bytes.insert(m_bytes.end(), data + offset + modemStatusSize, data + offset + packet);
    }
}

std::vector<std::uint8_t> ReceiveQueue::take(std::size_t count)
{
    const std::size_t n = std::min(count, m_bytes.size());
    const auto end = m_bytes.begin() + static_cast<std::ptrdiff_t>(n);
    std::vector<std::uint8_t> out(m_bytes.begin(), end);
    m_bytes.erase(m_bytes.begin(), end);
    return out;
}

bool waitForBytes(const ReceiveQueue &queue, std::size_t count, vx::Clock &clock, vx::Clock::Duration limit,
    vx::Clock::Duration slice, const EventPump &pump)
{
    const vx::Clock::Duration deadline = clock.now() + limit;
    while (queue.size() < count) {
        const vx::Clock::Duration left = deadline - clock.now();
        if (left <= vx::Clock::Duration::zero())
            return false;
        // Capping the slice keeps the last pump within the deadline. A pump that returns false may
        // still have delivered enough bytes.
        if (!pump(std::min(left, slice)))
            return queue.size() >= count;
    }
    return true;
}

std::vector<std::uint8_t> readArrived(ReceiveQueue &queue, std::size_t count, vx::Clock &clock,
    vx::Clock::Duration timeout, vx::Clock::Duration slice, const EventPump &pump)
{
    // Pumps once even with time-out 0, to collect transfers already completed. The wait's result
    // is ignored because a short read is allowed.
    if (pump(vx::Clock::Duration::zero()) && queue.size() < count && timeout > vx::Clock::Duration::zero())
        waitForBytes(queue, count, clock, timeout, slice, pump);
    return queue.take(count);
}

} // namespace ft
