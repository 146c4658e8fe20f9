#include "catalogue/startup.h"

#include "base/errors.h"
#include "catalogue/cable.h"
#include "catalogue/devices.h"
#include "catalogue/exflash.h"
#include "catalogue/frontend.h"
#include "catalogue/messages.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace vx {

namespace {
std::mutex g_startMutex;
bool g_initialised = false;
std::string g_abspath;

std::string executablePath()
{
    // The kernel's link names the program that runs, whatever the caller put in argv[0].
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            throw Error(std::string("cannot read the executable's path from /proc/self/exe: ")
                + std::strerror(errno));
        if (static_cast<std::size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<std::size_t>(n));
        if (buf.size() >= (1u << 20))
            throw Error("cannot read the executable's path from /proc/self/exe: path too long");
        buf.resize(buf.size() * 2);
    }
}
} // namespace

std::string useExecutableFolderAsWorkingFolder()
{
    const std::string exe = executablePath();
    const std::size_t slash = exe.rfind('/');
    if (exe.empty() || exe[0] != '/' || slash == std::string::npos)
        throw Error("the executable's path is not absolute: " + exe);
    const std::string folder = slash == 0 ? std::string("/") : exe.substr(0, slash);
    if (::chdir(folder.c_str()) != 0)
        throw Error("cannot enter the executable's folder " + folder + ": " + std::strerror(errno));
    std::lock_guard<std::mutex> lock(g_startMutex);
    g_abspath = exe;
    return folder;
}

std::string ABSPATH()
{
    std::lock_guard<std::mutex> lock(g_startMutex);
    return g_abspath;
}

void initialise()
{
    std::lock_guard<std::mutex> lock(g_startMutex);
    if (g_initialised)
        return;

    // Front-end vocabulary first: the settings store.
    settings();
    // Message list and queues, before the device tables.
    msgList();
    QuitQueue();
    MsgQueue();
    registerMetaTypes();
    // The device constants are fixed data; the SPI flash catalogue loads between EFlash and
    // the device tables.
    ExFlashes::load(ExFlashes::spi_db);
    known_device_ids();
    devices();
    familiesDict();
    packages();
    // Then the saved cable.
    try {
        loadSavedCable();
    } catch (...) {
        ExFlashes::resetForTests();
        throw;
    }
    g_initialised = true;
}

bool isInitialised()
{
    std::lock_guard<std::mutex> lock(g_startMutex);
    return g_initialised;
}

void resetForTests()
{
    ExFlashes::resetForTests();
    resetCablesForTests();
    QuitQueue().resetForTests();
    MsgQueue().resetForTests();
    msgList().clear();
    std::lock_guard<std::mutex> lock(g_startMutex);
    g_initialised = false;
}

} // namespace vx
