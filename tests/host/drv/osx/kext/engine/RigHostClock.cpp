#include "RigHostClock.h"

#include <kern/Clock.h>

#include "StreamsRig.h"

namespace enginetest {

uint64_t RigHostClock::now_ns()
{
    return kern::now_ns();
}

void RigHostClock::sleep_until_ns(uint64_t deadline_ns)
{
    streamstest::StreamsRig& rig = streamstest::StreamsRig::get();
    constexpr uint64_t kCycleNs = 125000;
    if (m_driving) {
        const uint64_t now = kern::now_ns();
        if (now < deadline_ns)
            rig.run_cycles((deadline_ns - now + kCycleNs - 1) / kCycleNs);
        return;
    }
    // A batch of the pump is one millisecond of bus time.
    while (kern::now_ns() < deadline_ns)
        if (!rig.run_bus(8))
            return;
}

} // namespace enginetest
