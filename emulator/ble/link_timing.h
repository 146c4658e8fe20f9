#pragma once

#include <QtGlobal>

#include <deque>

namespace ble::emu {

/// Length of one unit of the connection interval in the link parameters, in microseconds.
constexpr qint64 INTERVAL_UNIT_US = 1250;

/// @return @p us in whole milliseconds, rounded up: a wait or an arrival never comes early.
constexpr qint64 ceilMs(qint64 us)
{
    return (us + 999) / 1000;
}

/// How much one side of a BLE 4.x link carries: packets per connection event, and how many
/// packets its transmit buffer holds before a write without response is held back.
struct LinkFigures {
    int packetsPerEvent;
    int bufferPackets;
};

/**
 * A single-mode USB dongle of the BLED112's kind is usually quoted at about 4 packets per
 * connection event. Its buffer is the emulator's own choice (two events' worth): the dongle's
 * documentation gives no figure, only the "buffers full" answer once it runs out.
 */
constexpr LinkFigures DONGLE_LINK = { 4, 8 };

/**
 * A PC's controller under the system stack: BLE 4.0/4.1 controllers commonly manage 4 to 6
 * packets per event; this takes the upper figure. The host's buffer (the controller's data
 * buffers the stack fills before a write waits) is taken as 8, a common count.
 */
constexpr LinkFigures SYSTEM_STACK_LINK = { 6, 8 };

/**
 * Air time of one BLE 4.x connection, on whatever clock its owner keeps (microseconds).
 * Data goes over the air only in connection events, one every connection interval; each event
 * carries at most LinkFigures::packetsPerEvent packets from the host, in the order they were
 * queued. A packet queued at time t goes out no earlier than the first event after t (the
 * controller cannot add it to an event that is already under way). The host's buffer holds
 * the packets not yet sent; while it is full, nothing more can be queued. A write with
 * response is answered in the event after the one that carried it.
 */
class LinkTiming {
public:
    explicit LinkTiming(LinkFigures figures);

    LinkFigures figures() const { return m_figures; }

    /// The link comes up at @p nowUs (its first event) with an interval of @p intervalUnits.
    void start(qint64 nowUs, int intervalUnits);
    /// From the first event after @p nowUs (or after what is already queued) on, events come
    /// every @p intervalUnits.
    void changeInterval(qint64 nowUs, int intervalUnits);
    qint64 intervalUs() const { return m_intervalUs; }

    /// The first connection event strictly after @p tUs.
    qint64 eventAfter(qint64 tUs) const;

    /// Earliest time, not before @p nowUs, at which the buffer takes another packet.
    qint64 roomAt(qint64 nowUs);
    /// Queues one packet at @p nowUs, which must be no earlier than roomAt().
    /// @return the time of the event that carries it.
    qint64 send(qint64 nowUs);
    /// An acknowledged write queued at @p nowUs; @return the time its response reaches the
    /// host, one event after the one that carried it.
    qint64 sendAcknowledged(qint64 nowUs);

private:
    /// Drops the packets that have gone out by @p nowUs.
    void prune(qint64 nowUs);

    LinkFigures m_figures;
    qint64 m_anchorUs = 0; ///< a connection event; the others follow at m_intervalUs
    qint64 m_intervalUs = 10 * INTERVAL_UNIT_US;
    qint64 m_lastEventUs = -1; ///< the event that carries the packet queued last
    int m_inLastEvent = 0;
    std::deque<qint64> m_queued; ///< event times of the packets in the buffer, oldest first
};

} // namespace ble::emu
