#pragma once
// Memory shared with client processes. IOMallocPageable (IOKit/IOLib.h) backs every allocation
// with its own anonymous shared-memory file, so the bridge can pass the file to a client that
// maps memory a user client lends it (clientMemoryForType), and both sides see the same pages.

#include <cstdint>
#include <string>

class IOMemoryDescriptor;

namespace kern {

// True when the whole range of `descriptor` lies inside one IOMallocPageable allocation: `fd`
// is that allocation's file (owned by the kernel: duplicate it to keep it, never close it),
// `offset` the range's byte offset in the file and `length` its length. A client maps from the
// page holding `offset`. Any thread.
bool shared_memory_of(const IOMemoryDescriptor* descriptor, int& fd, uint64_t& offset, uint64_t& length);

// Why shared memory of `size` bytes cannot be made (as "File too large" under a file-size limit
// below it: each allocation is a file), or empty when it can. Any thread.
std::string shared_memory_refusal(uint64_t size);

// How a client process gets an allocation file.
enum class Lending {
    ReadWrite,          // a descriptor for reading and writing
    ReadOnlyDescriptor, // a descriptor for reading only (the client asked); others may still write
    ReadOnlyFile,       // memory only the kernel writes: the file refuses every later writable
                        // mapping and write, even through a descriptor opened again by path
};

// A new descriptor of the allocation file `fd` (from shared_memory_of) for a client process, or -1
// (errno set). The file's size cannot change (sealed when it was made) and, from the first lending
// on, no client can add seals to it. The kernel's own mapping stays writable. The caller owns the
// descriptor. Any thread.
int lend_shared_memory(int fd, Lending lending);

} // namespace kern
