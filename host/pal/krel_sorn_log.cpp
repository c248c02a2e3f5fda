#include "krel_sorn_log.h"

#include <atomic>

namespace krel::sorn::log {

namespace {

std::atomic<sink> g_sink { nullptr };
std::atomic<uint32> g_enable_flags { 0 };
std::atomic<int> g_connections { 0 };

} // namespace

void set_sink(sink to, uint32 enable_flags)
{
    g_sink.store(to);
    g_enable_flags.store(to ? enable_flags : 0);
}

void open_connection() { g_connections.fetch_add(1); }

void close_connection() { g_connections.fetch_sub(1); }

int connection_count() { return g_connections.load(); }

bool enabled(uint32 category) { return (g_enable_flags.load() & category) == category; }

void post(uint32 category, uint32 id, int64 a0, int64 a1, int64 a2, int64 a3)
{
    if (sink to = g_sink.load())
        to(category, id, a0, a1, a2, a3);
}

} // namespace krel::sorn::log
