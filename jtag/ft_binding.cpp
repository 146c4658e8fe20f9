/*
 * Keeps one owned access layer for the whole process behind a mutex; binding replaces it, and
 * lookups throw while none is bound.
 */
#include "jtag/ft_binding.h"

#include "base/errors.h"

#include <mutex>

namespace ft {

namespace {
std::mutex g_mutex;
std::unique_ptr<CableAccess> g_access;
} // namespace

void bindAccess(std::unique_ptr<CableAccess> access)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_access = std::move(access);
}

bool hasAccess()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<bool>(g_access);
}

CableAccess &access()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_access)
        throw vx::CableError("no cable access layer is bound");
    // The reference outlives the lock, so callers must finish with it before bindAccess() replaces
    // the layer.
    return *g_access;
}

void resetAccessForTests()
{
    bindAccess(nullptr);
}

} // namespace ft
