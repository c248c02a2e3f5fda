#pragma once
// Memory a peer lends by passing a descriptor (the kernel host's shared buffers). The peer's
// word for its size is not taken: a mapping reaching past the end of the file behind the
// descriptor would end the process with SIGBUS on its first touch there. Every client maps such
// memory here, and a source scan in the tests keeps it so.

#include <cstddef>
#include <cstdint>
#include <string>

namespace ipc {

struct PeerMapping {
    void* base = nullptr; // what munmap takes back
    size_t length = 0;    // whole pages
    void* address = nullptr; // the lent range, within [base, base + length)
};

// Maps `size` bytes at `offset` of `fd` (shared, writable unless `read_only`), once fstat shows
// a memory object or regular file holding them all. Empty on success; else why not, in a
// sentence ("the memory it lent is 4096 bytes long, too short for 384000 bytes at offset 0").
std::string map_peer_memory(int fd, uint64_t offset, uint64_t size, bool read_only, PeerMapping* mapping);

// Whether map_peer_memory has refused any memory in this process: for a program whose libraries
// only see a failed call (a plug-in's start, say), to end with a failure once they are done.
bool peer_memory_refused();

} // namespace ipc
