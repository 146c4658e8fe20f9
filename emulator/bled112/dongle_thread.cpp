/*
 * Moves the context object to the thread before starting it, and deletes it only once wait() has
 * returned, when no event loop can still be using it.
 */
#include "emulator/bled112/dongle_thread.h"

namespace ble::emu::dongle {

DongleThread::DongleThread()
    : m_context(new QObject)
{
    m_context->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("bled112-emulator"));
    m_thread.start();
}

DongleThread::~DongleThread()
{
    stop();
}

void DongleThread::stop()
{
    if (!m_context)
        return;
    m_thread.quit();
    m_thread.wait();
    delete m_context;
    m_context = nullptr;
}

} // namespace ble::emu::dongle
