/*
 * Builds message records of the three levels and hands out the process-wide queues and list, each
 * a function-local static that is created on first use and then shared by all callers.
 */
#include "catalogue/messages.h"

#include <QMetaType>

namespace vx {

// flag is a public member that callers may shorten, so its size is checked as well as the level.
std::string MsgData::label() const
{
    if (level >= 0 && level < 3 && static_cast<std::size_t>(level) < flag.size())
        return flag[static_cast<std::size_t>(level)];
    return std::string();
}

MsgData msg(const std::string &text)
{
    return MsgData(text, LEVEL_INFO, false);
}

MsgData msg_info(const std::string &text)
{
    return MsgData(text, LEVEL_INFO, false);
}

MsgData msg_warn(const std::string &text)
{
    return MsgData(text, LEVEL_WARN, false);
}

MsgData msg_error(const std::string &text)
{
    return MsgData(text, LEVEL_ERROR, false);
}

BoundedQueue<std::string> &QuitQueue()
{
    static BoundedQueue<std::string> queue(1);
    return queue;
}

BoundedQueue<MsgData> &MsgQueue()
{
    static BoundedQueue<MsgData> queue(1000);
    return queue;
}

std::vector<MsgData> &msgList()
{
    static std::vector<MsgData> list;
    return list;
}

void registerMetaTypes()
{
    qRegisterMetaType<vx::MsgData>("vx::MsgData");
}

} // namespace vx
