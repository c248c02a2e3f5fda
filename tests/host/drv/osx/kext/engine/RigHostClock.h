#pragma once
// The Core Audio client library's host clock for clients of the driver's engine in this process:
// it follows the streams rig's kernel clock, sleeping while the pump runs the bus. (Their
// transport is the audio tests' InProcessTransport.)

#include <zelk_audio/EngineTransport.h>

namespace enginetest {

// Kernel time of the rig. Sleeping waits (bounded, in real time) for the pump to get there, or,
// while driving, runs the bus on the calling thread up to the deadline: the bus then keeps pace
// with the client however fast the pump would run (the pump must be paused, and the work loop
// must not wait on the clock meanwhile).
class RigHostClock final : public zelk_audio::HostClock {
public:
    uint64_t now_ns() override;
    void sleep_until_ns(uint64_t deadline_ns) override;
    void set_driving(bool driving) { m_driving = driving; }

private:
    bool m_driving = false;
};

} // namespace enginetest
