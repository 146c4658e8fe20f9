#pragma once

#include <QMetaType>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace vx {

/// One message for observers: level 0 info, 1 warning, 2 error.
class MsgData {
public:
    /// @param msg the text, stored unchanged
    /// @param level severity, stored unchanged (no range check)
    /// @param detail stored unchanged
    MsgData(std::string msg = std::string(), int level = 0, bool detail = false)
        : level(level)
        , flag { "Info", "Warn", "Error", "" }
        , msg(std::move(msg))
        , detail(detail)
    {
    }
    MsgData(const char *msg, int level = 0, bool detail = false)
        : MsgData(std::string(msg ? msg : ""), level, detail)
    {
    }
    /// A whole number is stored as its decimal text.
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    explicit MsgData(T number, int level = 0, bool detail = false)
        : MsgData(std::to_string(number), level, detail)
    {
    }

    /// The label of this record's level ("Info", "Warn", "Error"), or "" outside 0..2.
    std::string label() const;

    bool operator==(const MsgData &o) const
    {
        return level == o.level && flag == o.flag && msg == o.msg && detail == o.detail;
    }
    bool operator!=(const MsgData &o) const { return !(*this == o); }

    int level = 0;
    std::vector<std::string> flag; ///< "Info", "Warn", "Error", "" (each record has its own copy)
    std::string msg;
    bool detail = false;
};

inline constexpr int LEVEL_INFO = 0;
inline constexpr int LEVEL_WARN = 1;
inline constexpr int LEVEL_ERROR = 2;

/// Level 0 record.
MsgData msg(const std::string &text);
/// Level 0 record (same fields as msg()).
MsgData msg_info(const std::string &text);
/// Level 1 record.
MsgData msg_warn(const std::string &text);
/// Level 2 record.
MsgData msg_error(const std::string &text);

/// Fixed message texts. Never instantiated.
struct Messages {
    Messages() = delete;
    static inline const std::string no_cable_connection = "No Download Cable Connection";
    static inline const std::string no_devices_found = "No devices found!";
    static inline const std::string device_open_failed = "Device open failed!";
};

/// A first-in first-out queue with a fixed capacity, safe for several threads at once.
/// A put into a full queue fails (returns false) rather than waiting.
template <typename T> class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity)
        : m_capacity(capacity)
    {
    }
    BoundedQueue(const BoundedQueue &) = delete;
    BoundedQueue &operator=(const BoundedQueue &) = delete;

    std::size_t capacity() const { return m_capacity; }
    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }
    bool empty() const { return size() == 0; }
    bool full() const { return size() >= m_capacity; }

    /// @return false (and nothing queued) when the queue is full.
    bool put(T item)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_items.size() >= m_capacity)
                return false;
            m_items.push_back(std::move(item));
        }
        return true;
    }

    /// Takes the oldest item without waiting; none when empty.
    std::optional<T> get()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.empty())
            return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.clear();
    }
    void resetForTests() { clear(); }

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<T> m_items;
};

/// The stop request text a controlling thread puts into QuitQueue().
inline const std::string STOP_REQUEST = "to_quit";

/// Process-wide stop queue, capacity 1.
BoundedQueue<std::string> &QuitQueue();
/// Process-wide message queue, capacity 1000 (nothing in the system uses it).
BoundedQueue<MsgData> &MsgQueue();
/// Process-wide message list (nothing in the system uses it); guard it yourself.
std::vector<MsgData> &msgList();

/// Registers vx::MsgData with Qt's meta-type system for queued signal connections.
void registerMetaTypes();

} // namespace vx

Q_DECLARE_METATYPE(vx::MsgData)
