#pragma once
// The engine connection of a client process: an IOKit connection (IOServiceOpen, type 0) to an
// audio engine in the kernel host, reached through the user-side IOKit library.

#include <zelk_audio/EngineTransport.h>

#include <memory>

namespace zelk_audio {

class IOKitEngineTransport final : public EngineTransport {
public:
    // Opens the first registered engine whose class is, or derives from, `class_name`
    // ("IOAudioEngine" finds any engine). kIOReturnNotFound (0xE00002F0) when there is none;
    // the IOKit library's result when the open fails.
    static int32_t open(const char* class_name, std::unique_ptr<IOKitEngineTransport>* transport);

    // Takes over `connection` (an io_connect_t); closes it when destroyed.
    explicit IOKitEngineTransport(uint32_t connection);
    ~IOKitEngineTransport() override;
    IOKitEngineTransport(const IOKitEngineTransport&) = delete;
    IOKitEngineTransport& operator=(const IOKitEngineTransport&) = delete;

    int32_t call_method(uint32_t selector, const uint64_t* input, uint32_t input_count, const void* input_struct,
                        size_t input_struct_size, uint64_t* output, uint32_t* output_count, void* output_struct,
                        size_t* output_struct_size) override;
    int32_t map_memory(uint32_t memory_type, void** address, uint64_t* size) override;
    void unmap_memory(uint32_t memory_type, void* address) override;

private:
    uint32_t m_connection;
};

} // namespace zelk_audio
