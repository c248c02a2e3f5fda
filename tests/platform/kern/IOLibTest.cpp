// IOLib: log lines reach sinks, atomics return the old value, locks, memory descriptors.

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/IOPlatformExpert.h>
#include <IOKit/IOService.h>
#include <kern/Log.h>
#include <libkern/OSAtomic.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

// Values clients compare against raw numbers.
static_assert(kIOReturnError == static_cast<IOReturn>(0xE00002BC));
static_assert(kIOReturnNoMemory == static_cast<IOReturn>(0xE00002BD));
static_assert(kIOReturnNoDevice == static_cast<IOReturn>(0xE00002C0));
static_assert(kIOReturnBadArgument == static_cast<IOReturn>(0xE00002C2));
static_assert(kIOReturnExclusiveAccess == static_cast<IOReturn>(0xE00002C5));
static_assert(kIOReturnBadMessageID == static_cast<IOReturn>(0xE00002C6));
static_assert(kIOReturnUnsupported == static_cast<IOReturn>(0xE00002C7));
static_assert(kIOReturnNotOpen == static_cast<IOReturn>(0xE00002CD));
static_assert(kIOReturnTimeout == static_cast<IOReturn>(0xE00002D6));
static_assert(kIOReturnNotAttached == static_cast<IOReturn>(0xE00002D9));
static_assert(kIOReturnNotFound == static_cast<IOReturn>(0xE00002F0));
static_assert(kIOMessageServiceIsSuspended == 0xE0000020 && kIOMessageServiceIsResumed == 0xE0000030);

TEST(IOLog, LinesReachCapturesAndFiles)
{
    // The stderr copy stays off while these lines are written and is turned back on after the
    // block. The capture and the file sink still receive every line in the meantime.
    kern::set_log_to_stderr(false);
    kern::LogCapture capture;
    std::string path = ::testing::TempDir() + "iolog_test.log";
    // Any file left from an earlier run is deleted first, so the read-back below can expect
    // exactly these four lines.
    std::remove(path.c_str());
    {
        // The sink lives only inside this block. It is therefore closed before the file is read
        // back, and the long line written later reaches only the capture.
        kern::LogFileSink file(path);
        ASSERT_TRUE(file.is_open());
        IOLog("ZelkFireWireAudio: %s guid:%llx connected.\n", "Zelk-i Mixer", 0x1122334455667788ULL);
        // One call with two newlines yields two separate lines. A message without a trailing
        // newline still comes out as its own line, "no newline 7".
        IOLog("two\nlines\n");
        IOLog("no newline %d", 7);
    }
    kern::set_log_to_stderr(true);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"ZelkFireWireAudio: Zelk-i Mixer guid:1122334455667788 connected.",
                                                         "two", "lines", "no newline 7"}));
    // Each line once, after its local time stamp.
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    const std::vector<std::string> expected = { "ZelkFireWireAudio: Zelk-i Mixer guid:1122334455667788 connected.",
                                                "two", "lines", "no newline 7" };
    ASSERT_EQ(lines.size(), expected.size());
    // A stamp is a date, a time with three digits of milliseconds and one space. Group 1 holds the
    // rest of the line, which must equal the text given to IOLog.
    const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} (.*)");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, stamp)) << lines[i];
        EXPECT_EQ(match[1].str(), expected[i]);
    }

    // A long line is not cut.
    std::string longText(2000, 'x');
    // The 2000 characters must arrive as a single captured line, counted exactly once.
    IOLog("%s\n", longText.c_str());
    EXPECT_EQ(capture.count(longText), 1u);
}

TEST(OSAtomic, ReadModifyWriteReturnsTheOldValue)
{
    volatile UInt32 word = 5;
    volatile SInt32 counter = 1;
    EXPECT_EQ(OSIncrementAtomic(&word), 5);
    EXPECT_EQ(OSDecrementAtomic(&counter), 1);
    EXPECT_EQ(OSDecrementAtomic(&counter), 0); // the "<= 1" test reads a signed old value
    EXPECT_EQ(counter, -1);
    // The increment moved word from 5 to 6, so the add returns 6 and leaves 16. OR-ing 0x100 then
    // returns 16 and leaves 0x110, which is what the AND with 0 returns.
    EXPECT_EQ(OSAddAtomic(10, &word), 6);
    EXPECT_EQ(OSBitOrAtomic(0x100, &word), 16u);
    EXPECT_EQ(OSBitAndAtomic(0, &word), 0x110u); // read and clear in one step
    EXPECT_EQ(word, 0u);
    // Word is 0 here, so comparing against 1 fails and leaves it unchanged. Comparing against 0
    // succeeds and stores 50.
    EXPECT_FALSE(OSCompareAndSwap(1, 2, &word));
    EXPECT_TRUE(OSCompareAndSwap(0, 50, &word));
    EXPECT_EQ(word, 50u);

    // This tests install-once: the first swap from nullptr puts `mine` in place, and the second
    // finds a value already there and leaves it. The pointer is static, so it is reset to nullptr
    // at the end for any later run.
    static IOLock* volatile installed = nullptr;
    IOLock* mine = IOLockAlloc();
    IOLock* theirs = IOLockAlloc();
    EXPECT_TRUE(OSCompareAndSwapPtr(nullptr, mine, &installed));
    EXPECT_FALSE(OSCompareAndSwapPtr(nullptr, theirs, &installed));
    EXPECT_EQ(installed, mine);
    IOLockFree(theirs);
    IOLockFree(mine);
    installed = nullptr;
}

TEST(OSAtomic, IncrementsFromManyThreadsAreNotLost)
{
    volatile SInt32 counter = 0;
    IOLock* lock = IOLockAlloc();
    long guarded = 0;
    std::vector<std::thread> threads;
    // Four threads of 10000 rounds each should total 40000 both in the atomic counter and in the
    // plain long guarded by the lock. A lost update would leave either total short.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                OSIncrementAtomic(&counter);
                IOLockLock(lock);
                ++guarded;
                IOLockUnlock(lock);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    IOLockFree(lock);
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(guarded, 40000);
}

TEST(IOMemoryDescriptor, CopiesAreClippedToTheRange)
{
    UInt8 block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    IOMemoryDescriptor* md = IOMemoryDescriptor::withAddress(block, sizeof block, kIODirectionInOut);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->getLength(), 8u);
    EXPECT_EQ(md->getBytesNoCopy(), block);
    // Offset 6 plus length 2 ends exactly at the 8-byte end, so a pointer is returned. Length 3
    // would run one byte past the end, so the call gives nullptr instead.
    EXPECT_EQ(md->getBytesNoCopy(6, 2), block + 6);
    EXPECT_EQ(md->getBytesNoCopy(6, 3), nullptr);
    UInt8 out[8] = {};
    // Only bytes 6 and 7 lie in range, so the read copies 2 bytes and out[0] becomes block[6],
    // which is 7.
    EXPECT_EQ(md->readBytes(6, out, 8), 2u);
    EXPECT_EQ(out[0], 7);
    UInt8 in[4] = {9, 9, 9, 9};
    // The write from offset 5 is clipped to 3 bytes (5, 6, 7), so block[7] becomes 9.
    EXPECT_EQ(md->writeBytes(5, in, 4), 3u);
    EXPECT_EQ(block[7], 9);
    // Offset 8 is the end of the range, so nothing is copied.
    EXPECT_EQ(md->readBytes(8, out, 1), 0u);
    md->release();
    // A null address with a nonzero length yields no descriptor.
    EXPECT_EQ(IOMemoryDescriptor::withAddress(nullptr, 4, kIODirectionIn), nullptr);
}

TEST(IOPlatformExpert, NamesFitTheCallersBuffer)
{
    char model[64], machine[64], tiny[4];
    ASSERT_TRUE(IOService::getPlatform()->getModelName(model, sizeof model));
    ASSERT_TRUE(IOService::getPlatform()->getMachineName(machine, sizeof machine));
    EXPECT_GT(std::strlen(model), 0u);
    EXPECT_GT(std::strlen(machine), 0u);
    // `tiny` has 4 bytes, so the name is cut to 3 characters plus the terminator and the call
    // still succeeds. A size of 0 leaves no room even for the terminator, so that call fails.
    ASSERT_TRUE(IOService::getPlatform()->getModelName(tiny, sizeof tiny));
    EXPECT_EQ(std::strlen(tiny), 3u);
    EXPECT_FALSE(IOService::getPlatform()->getModelName(tiny, 0));
}
