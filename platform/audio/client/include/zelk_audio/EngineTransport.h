#pragma once
// What the Core Audio client library needs of a connection to an audio engine: external methods
// and memory mapping, as the user-side IOKit library offers them for an io_connect_t
// (IOKitEngineTransport) or a test offers them in-process.

#include <cstddef>
#include <cstdint>

namespace zelk_audio {

class EngineTransport {
public:
    virtual ~EngineTransport() = default;

    // IOConnectCallMethod: results are the platform's IOReturn numbers. Outputs are filled only
    // on success; *output_count / *output_struct_size then say how much came back.
    virtual int32_t call_method(uint32_t selector, const uint64_t* input, uint32_t input_count,
                                const void* input_struct, size_t input_struct_size, uint64_t* output,
                                uint32_t* output_count, void* output_struct, size_t* output_struct_size) = 0;
    // IOConnectMapMemory64 of `memory_type` into this process.
    virtual int32_t map_memory(uint32_t memory_type, void** address, uint64_t* size) = 0;
    virtual void unmap_memory(uint32_t memory_type, void* address) = 0;
};

// The client's time: the engine's time stamps are kernel uptime, related to this clock by the
// offset the client measures (EngineInfo.uptimeNs).
class HostClock {
public:
    virtual ~HostClock() = default;
    virtual uint64_t now_ns() = 0;
    // Returns once now_ns() >= deadline_ns.
    virtual void sleep_until_ns(uint64_t deadline_ns) = 0;
};

// CLOCK_MONOTONIC.
class SteadyHostClock final : public HostClock {
public:
    uint64_t now_ns() override;
    void sleep_until_ns(uint64_t deadline_ns) override;
};

} // namespace zelk_audio
