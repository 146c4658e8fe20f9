#pragma once

#include "ble/bytes.h"

#include <mutex>
#include <optional>

namespace ble {

/**
 * A worker's `response`: absent, or the bytes of the last notification of the response
 * characteristic. The notification callback replaces it whole; the run jobs read and clear it.
 * Every access is one step under the lock, so a reader never sees a half-replaced list.
 */
class ResponseSlot {
public:
    /// Replaces the content with @p value (called from the transport's notification callback).
    void set(const Bytes &value);
    /// Sets the slot to absent.
    void clear();
    /// @return a copy of the content, or nullopt when absent.
    std::optional<Bytes> get() const;
    /// @return the content when it is a non-empty list (an answer), else nullopt.
    std::optional<Bytes> answer() const;

private:
    mutable std::mutex m_mutex;
    std::optional<Bytes> m_value;
};

} // namespace ble
