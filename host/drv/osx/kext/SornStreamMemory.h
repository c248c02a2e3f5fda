#pragma once

// The stream code's large buffers (the engine's sample rings, the per-slot packet tables): whole
// pages taken from the system for each buffer and given back when it is freed. Buffers of this
// size come and go with every plug, unplug and rate change; from the general heap they would
// stay with the process (in the heap of whichever thread freed them last) after the streams are
// gone.
//
// Context: the work loop, where streams are built and torn down. Any thread may call both; no
// lock is held and nothing is logged.

#include <cstddef>
#include <cstdint>

namespace krel::sorn {

// `bytes` of zero-filled memory starting on a page boundary, or null when the system has none (or
// bytes is 0). Free it with StreamMemoryFree and the same size.
void* StreamMemoryAllocate(size_t bytes);

// Gives back memory from StreamMemoryAllocate; null does nothing.
void StreamMemoryFree(void* address, size_t bytes);

// Before streams are built: from now on every block of 128 KiB or more that anyone takes from the
// general heap (the isochronous program buffers among them) gets pages of its own, given back
// when it is freed. The heap would otherwise raise that line to the size of each such block freed
// and serve the next streams' buffers from its own pages, which it keeps. Once per process; later
// calls do nothing.
void StreamMemoryPrepare();

// Gives the whole free pages of the general heap back to the system: what the stream objects the
// driver does not allocate itself (isochronous program buffers, DCL commands) left behind when
// they were released. Walks the whole heap: for the work loop after streams are torn down, never
// for the isochronous or I/O threads.
void StreamMemoryGiveBackFreed();

// What StreamMemoryAllocate has handed out and not had back: buffers and bytes (as asked for).
struct StreamMemoryInUse {
    uint64_t buffers;
    uint64_t bytes;
};
StreamMemoryInUse StreamMemoryInUseNow();

}   // namespace krel::sorn
