#pragma once
// The Core Audio client library's transport over an engine connection in this process, as the
// kernel host's bridge serves one: methods go to externalMethod, memory is mapped from the
// shared-memory file behind the descriptor (only IOMallocPageable memory can be lent).

#include <IOKit/audio/IOAudioEngineUserClient.h>
#include <zelk_audio/EngineTransport.h>

#include <cstddef>
#include <cstdint>
#include <map>

class InProcessTransport final : public zelk_audio::EngineTransport {
public:
    // Whether the client gets the connection's I/O queue, or is refused it as by an engine that
    // serves too many queues already (its I/O then goes through the method, on its own thread).
    enum class IoQueue { Offered, Refused };

    // With `owns_connection`, the transport holds the caller's reference to `client` and closes
    // the connection when destroyed; otherwise the caller keeps both.
    explicit InProcessTransport(IOAudioEngineUserClient* client, bool owns_connection = false,
                                IoQueue io_queue = IoQueue::Offered)
        : m_client(client)
        , m_owns_connection(owns_connection)
        , m_io_queue(io_queue)
    {
    }
    ~InProcessTransport() override;
    InProcessTransport(const InProcessTransport&) = delete;
    InProcessTransport& operator=(const InProcessTransport&) = delete;

    int32_t call_method(uint32_t selector, const uint64_t* input, uint32_t input_count, const void* input_struct,
                        size_t input_struct_size, uint64_t* output, uint32_t* output_count, void* output_struct,
                        size_t* output_struct_size) override;
    int32_t map_memory(uint32_t memory_type, void** address, uint64_t* size) override;
    void unmap_memory(uint32_t memory_type, void* address) override;

    // Whether the last mapping of `memory_type` was read-only.
    bool read_only(uint32_t memory_type) const;
    size_t mapping_count() const { return m_maps.size(); }
    IOAudioEngineUserClient* connection() const { return m_client; }

private:
    struct Mapping {
        void* base;
        size_t length;
    };
    IOAudioEngineUserClient* m_client;
    const bool m_owns_connection;
    const IoQueue m_io_queue;
    std::map<void*, Mapping> m_maps; // by the address handed out
    std::map<uint32_t, bool> m_readOnly;
};
