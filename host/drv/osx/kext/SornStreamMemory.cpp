#include "SornStreamMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cassert>

namespace krel::sorn {

namespace {

std::atomic<uint64_t> g_buffers { 0 };
std::atomic<uint64_t> g_bytes { 0 };

size_t page_rounded(size_t bytes)
{
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}   // namespace

void* StreamMemoryAllocate(size_t bytes)
{
    if (bytes == 0 || bytes > SIZE_MAX / 2)
        return nullptr;
    // Anonymous pages are zero-filled and page aligned; munmap gives them back to the system.
    void* address = ::mmap(nullptr, page_rounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED)
        return nullptr;
    g_buffers.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return address;
}

void StreamMemoryFree(void* address, size_t bytes)
{
    if (!address)
        return;
    assert(bytes != 0);
    [[maybe_unused]] const int unmapped = ::munmap(address, page_rounded(bytes));
    assert(unmapped == 0);
    g_buffers.fetch_sub(1, std::memory_order_relaxed);
    g_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

void StreamMemoryPrepare()
{
    // Setting the line also turns off its raising.
    static const bool prepared = ::mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;
    (void)prepared;
}

void StreamMemoryGiveBackFreed()
{
    // Every arena, not only the top of the main one: the buffers were freed by other threads.
    ::malloc_trim(0);
}

StreamMemoryInUse StreamMemoryInUseNow()
{
    return { g_buffers.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed) };
}

}   // namespace krel::sorn
