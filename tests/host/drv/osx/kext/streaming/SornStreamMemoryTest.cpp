#include "SornStreamMemory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace krel::sorn;

namespace {

// Resident pages of this process, from /proc/self/statm.
uint64_t resident_bytes()
{
    FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    const int read = statm ? std::fscanf(statm, "%lu %lu", &size, &resident) : 0;
    if (statm)
        std::fclose(statm);
    EXPECT_EQ(read, 2);
    return uint64_t { resident } * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}   // namespace

TEST(StreamMemory, GivesZeroedPageAlignedBuffersAndCountsThemUntilFreed)
{
    const StreamMemoryInUse before = StreamMemoryInUseNow();
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    for (size_t bytes : { size_t { 1 }, page - 1, page, page + 1, size_t { 393216 } }) {
        auto* p = static_cast<uint8_t*>(StreamMemoryAllocate(bytes));
        ASSERT_NE(p, nullptr) << bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u) << bytes;
        for (size_t i = 0; i < bytes; i += 97)
            ASSERT_EQ(p[i], 0) << bytes << " at " << i;
        EXPECT_EQ(p[bytes - 1], 0);
        std::memset(p, 0xA5, bytes);   // all of it is writable
        const StreamMemoryInUse now = StreamMemoryInUseNow();
        EXPECT_EQ(now.buffers, before.buffers + 1);
        EXPECT_EQ(now.bytes, before.bytes + bytes);
        StreamMemoryFree(p, bytes);
        EXPECT_EQ(StreamMemoryInUseNow().buffers, before.buffers);
        EXPECT_EQ(StreamMemoryInUseNow().bytes, before.bytes);
    }
    EXPECT_EQ(StreamMemoryAllocate(0), nullptr);
    StreamMemoryFree(nullptr, 0);
}

TEST(StreamMemory, FreedBuffersLeaveTheProcessesResidentMemory)
{
    // Buffers of stream-ring size, touched, then freed: the resident set falls back by (nearly) all
    // of them at once. The conditions under which the general heap would keep them: a large block
    // freed before (the heap then serves blocks of that size from its own pages), and small live
    // blocks between the buffers (so that no free stretch reaches the heap's top to be trimmed).
    void* volatile large = std::malloc(16 * 1024 * 1024);
    std::free(large);
    constexpr size_t kBuffers = 24, kBytes = 512 * 1024;
    void* buffers[kBuffers] = {};
    void* pins[kBuffers] = {};
    const uint64_t start = resident_bytes();
    for (size_t i = 0; i < kBuffers; ++i) {
        buffers[i] = StreamMemoryAllocate(kBytes);
        pins[i] = std::malloc(64);
        ASSERT_TRUE(buffers[i] && pins[i]);
        std::memset(buffers[i], 1, kBytes);
    }
    const uint64_t filled = resident_bytes();
    EXPECT_GE(filled, start + kBuffers * kBytes * 9 / 10);
    for (void* b : buffers)
        StreamMemoryFree(b, kBytes);
    const uint64_t freed = resident_bytes();
    for (void* p : pins)
        std::free(p);
    EXPECT_LE(freed, filled - kBuffers * kBytes * 9 / 10) << "start " << start << " filled " << filled;
}

TEST(StreamMemory, PreparingAndGivingBackMayBeCalledAnyTime)
{
    StreamMemoryPrepare();
    StreamMemoryPrepare();
    StreamMemoryGiveBackFreed();
    void* p = StreamMemoryAllocate(4096);
    ASSERT_NE(p, nullptr);
    StreamMemoryGiveBackFreed();
    StreamMemoryFree(p, 4096);
}
