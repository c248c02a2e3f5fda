// krel::sorn::bus_impl: reading the bus state into the current cache, and turning the
// differences from the last reported cache into notifications.

#include "krel_sorn_log.h"
#include "krel_sorn_pal_bus_osx.h"

#include <algorithm>
#include <cstring>

namespace krel::sorn {

void bus_impl::fetch()
{
    base_guard hold(this);
    KREL_SORN_TRACE(log::kFileBusFetch, this, 0, 0, 0);
    ioctl(ioctl::kIoctlGetConfigInfo, nullptr, 0, &m_cache[0].m_config, sizeof(m_cache[0].m_config));
    ioctl(ioctl::kIoctlGetOpMode, nullptr, 0, &m_cache[0].m_op_mode, sizeof(m_cache[0].m_op_mode));
}

bool bus_impl::update()
{
    base_guard hold(this);
    KREL_SORN_TRACE(log::kFileBusFetch, this, 0, 0, 0);
    const cache& now = m_cache[0];
    const cache& before = m_cache[1];
    const ioctl::BUS_CONFIG& a = now.m_config;
    const ioctl::BUS_CONFIG& b = before.m_config;
    bool changed = false;
    auto notify = [&changed](bool differs, auto&& call) {
        if (differs) {
            call();
            changed = true;
        }
    };

    notify(a.sync != b.sync, [this] { update_sync(); });
    bool names_differ = false;
    for (uint32 i = 0; i < ioctl::kClockSourceNameCount && !names_differ; ++i)
        names_differ = strncmp(a.sync_names[i], b.sync_names[i], ioctl::kClockSourceNameBytes) != 0;
    notify(names_differ, [this] { update_sync_names(); });
    notify(a.sync_caps != b.sync_caps, [this] { update_sync_caps(); });
    notify(a.clock != b.clock, [this] { update_clock(); });
    notify(a.clock_caps != b.clock_caps, [this] { update_clock_caps(); });
    notify(a.master != b.master, [this] { update_master(); });
    notify(now.m_op_mode != before.m_op_mode, [this] { update_op_mode(); });
    notify(now.m_clients != before.m_clients, [this] { update_clients(); });
    notify(now.m_readonly[0] != before.m_readonly[0], [this] { update_rate_readonly(); });
    notify(now.m_readonly[1] != before.m_readonly[1], [this] { update_sync_readonly(); });
    notify(now.m_readonly[2] != before.m_readonly[2], [this] { update_master_readonly(); });
    notify(now.m_readonly[3] != before.m_readonly[3], [this] { update_op_mode_readonly(); });
    notify(now.m_readonly[4] != before.m_readonly[4], [this] { update_io_size_readonly(); });
    notify(now.m_readonly[5] != before.m_readonly[5], [this] { update_nickname_readonly(); });

    m_cache[1] = m_cache[0];
    return changed;
}

bool bus_impl::fetch_devicelist()
{
    base_guard hold(this);
    // A copy: `add` opens devices and may run for a while; the entries must not change under it.
    const ioctl::BUS_CONFIG config = m_cache[0].m_config;
    const uint32 count = std::min(config.device_count, kKREL_SORN_DEVICES);
    bool added = false;
    for (uint32 i = 0; i < count; ++i) {
        DEVICE_INFO info = config.devices[i];
        // An empty entry (all-ones GUID) names no device; a cache never filled holds only those.
        if (info.guid64 == ~uint64(0))
            continue;
        if (add(info))
            added = true;
    }
    return added;
}

} // namespace krel::sorn
