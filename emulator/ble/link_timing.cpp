#include "emulator/ble/link_timing.h"

#include <algorithm>

namespace ble::emu {

LinkTiming::LinkTiming(LinkFigures figures)
    : m_figures { std::max(1, figures.packetsPerEvent), std::max(1, figures.bufferPackets) }
{
}

void LinkTiming::start(qint64 nowUs, int intervalUnits)
{
    m_anchorUs = nowUs;
    m_intervalUs = std::max(1, intervalUnits) * INTERVAL_UNIT_US;
    m_lastEventUs = -1;
    m_inLastEvent = 0;
    m_queued.clear();
}

void LinkTiming::changeInterval(qint64 nowUs, int intervalUnits)
{
    // The new spacing starts at an event of the old one, so no queued packet moves.
    m_anchorUs = std::max(eventAfter(nowUs), m_lastEventUs);
    m_intervalUs = std::max(1, intervalUnits) * INTERVAL_UNIT_US;
}

qint64 LinkTiming::eventAfter(qint64 tUs) const
{
    if (tUs < m_anchorUs)
        return m_anchorUs;
    return m_anchorUs + ((tUs - m_anchorUs) / m_intervalUs + 1) * m_intervalUs;
}

void LinkTiming::prune(qint64 nowUs)
{
    while (!m_queued.empty() && m_queued.front() <= nowUs)
        m_queued.pop_front();
}

qint64 LinkTiming::roomAt(qint64 nowUs)
{
    prune(nowUs);
    const std::size_t held = m_queued.size();
    const auto capacity = std::size_t(m_figures.bufferPackets);
    if (held < capacity)
        return nowUs;
    // Room once enough of the oldest have gone out for one more to fit.
    return m_queued[held - capacity];
}

qint64 LinkTiming::send(qint64 nowUs)
{
    prune(nowUs);
    qint64 event = eventAfter(nowUs);
    // Behind what is queued already: the same event while it has room, else the next one.
    if (event <= m_lastEventUs) {
        event = m_lastEventUs;
        if (m_inLastEvent >= m_figures.packetsPerEvent)
            event += m_intervalUs;
    }
    if (event != m_lastEventUs) {
        m_lastEventUs = event;
        m_inLastEvent = 0;
    }
    ++m_inLastEvent;
    m_queued.push_back(event);
    return event;
}

qint64 LinkTiming::sendAcknowledged(qint64 nowUs)
{
    return send(nowUs) + m_intervalUs;
}

} // namespace ble::emu
