#pragma once
// The Core Audio client library's transport over an engine connection in this process, as the
// kernel host's bridge serves one: methods go to externalMethod, memory is mapped from the
// shared-memory file behind the descriptor. And a host clock that follows the streams rig's
// kernel clock, sleeping while the pump runs the bus.

#include <IOKit/audio/IOAudioEngineUserClient.h>
#include <zelk_audio/EngineTransport.h>

#include <map>

namespace enginetest {

class InProcessEngineTransport final : public zelk_audio::EngineTransport {
public:
    // Takes a connection reference; closes the connection when destroyed.
    explicit InProcessEngineTransport(IOAudioEngineUserClient* client) : m_client(client) {}
    ~InProcessEngineTransport() override;
    InProcessEngineTransport(const InProcessEngineTransport&) = delete;
    InProcessEngineTransport& operator=(const InProcessEngineTransport&) = delete;

    int32_t call_method(uint32_t selector, const uint64_t* input, uint32_t input_count, const void* input_struct,
                        size_t input_struct_size, uint64_t* output, uint32_t* output_count, void* output_struct,
                        size_t* output_struct_size) override;
    int32_t map_memory(uint32_t memory_type, void** address, uint64_t* size) override;
    void unmap_memory(uint32_t memory_type, void* address) override;

private:
    struct Mapping {
        void* base;
        size_t length;
    };
    IOAudioEngineUserClient* m_client;
    std::map<void*, Mapping> m_maps;
};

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
