/*
 * Keeps the latest notification bytes behind a mutex and hands out copies, so a result stays valid
 * after the next set() or clear().
 */
#include "ble/response_slot.h"

namespace ble {

void ResponseSlot::set(const Bytes &value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_value = value;
}

void ResponseSlot::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_value.reset();
}

std::optional<Bytes> ResponseSlot::get() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_value;
}

std::optional<Bytes> ResponseSlot::answer() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty notification counts as no answer.
    if (m_value && !m_value->empty())
        return m_value;
    return std::nullopt;
}

} // namespace ble
