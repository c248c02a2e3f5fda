/*
 * Passes the kit's log calls straight to the PWB log API and counts the connections held:
 * successful opens minus closes.
 */
#include "krel_sorn_log.h"

#include <PWB_LogAPI.h>

#include <atomic>

namespace krel::sorn::log {

// Categories reach PWB_StdEnabled and PWB_StdMsg unconverted, so the kit's bits must equal the
// API's.
static_assert(kCatError == kPWBCatError && kCatTrace == kPWBCatTrace && kCatDetail == kPWBCatDetail
                  && kCatDeviceAccess == kPWBCatDeviceAccess,
              "the kit's categories are the log API's");

namespace {

std::atomic<int> g_connections { 0 };

} // namespace

bool open_connection()
{
    if (PWB_OpenConnection() != kIOReturnSuccess)
        return false;
    // Counted only on success; a failed open leaves the count unchanged.
    g_connections.fetch_add(1);
    return true;
}

void close_connection()
{
    g_connections.fetch_sub(1);
    PWB_CloseConnection();
}

int connection_count() { return g_connections.load(); }

bool enabled(uint32 category) { return PWB_StdEnabled(category); }

void post(uint32 category, uint32 id, int64 a0, int64 a1, int64 a2, int64 a3)
{
    PWB_StdMsg(category, id, a0, a1, a2, a3);
}

} // namespace krel::sorn::log
