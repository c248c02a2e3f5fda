// Services, connections, external methods, asynchronous results and memory through the
// user-side library, against the echo services of the fake kernel.

#include "KernelFixture.h"

#include <IOKit/IOKitLib.h>
#include <IOKit/ZelkIOKitTesting.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace iokit_test;

namespace {

// Adds one helper to the fixture: opening a user client on an echo service that has already been
// published.
class IOKitLibTest : public KernelFixture {
protected:
    // Looks the service up by GUID and opens it with type 0, then releases the looked-up name; the
    // tests go on using the connection after that release. A failed lookup or open is recorded by
    // the EXPECTs, and 0 can come back, which callers check with ASSERT_NE where it matters.
    io_connect_t open(uint64_t guid)
    {
        io_service_t service = find_service(guid);
        EXPECT_NE(service, 0u);
        io_connect_t connect = 0;
        EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
        IOObjectRelease(service);
        return connect;
    }
};

// What asynchronous results reached a callback, and where.
struct AsyncRecord {
    // One delivered asynchronous result: its IOReturn, its arguments widened to 64 bits, and the
    // thread the callback ran on.
    struct Call {
        IOReturn result;
        std::vector<uint64_t> args;
        std::thread::id thread;
    };
    std::vector<Call> calls;
    bool inside_call = false; // set by the test around a call that causes a result

    // Has the IOAsyncCallback shape. refcon is the AsyncRecord whose address the test sent inside
    // an EventRecord, and each argument arrives as a pointer-sized integer, so casting args[i]
    // through uintptr_t recovers the value the driver sent.
    static void callback(void* refcon, IOReturn result, void** args, uint32_t count)
    {
        auto* record = static_cast<AsyncRecord*>(refcon);
        Call call { result, {}, std::this_thread::get_id() };
        for (uint32_t i = 0; i < count; ++i)
            call.args.push_back(uint64_t(uintptr_t(args[i])));
        // inside_call is true only while the test is inside the call that makes the driver send a
        // result, so a callback at that moment means the result was delivered synchronously rather
        // than from the run loop.
        EXPECT_FALSE(record->inside_call) << "delivered inside the call that caused it";
        record->calls.push_back(call);
    }
};

// Payload for selector 2: the callback address and its refcon, each as a 64-bit integer, 16 bytes
// in all.
struct EventRecord {
    uint64_t callback;
    uint64_t refcon;
};

} // namespace

TEST_F(IOKitLibTest, SameServiceComesBackAsTheSameName)
{
    uint64_t a = publish();
    uint64_t b = publish();
    io_service_t first = find_service(a);
    // The same GUID looked up twice gives an equal name, yet each lookup is released once at the
    // end.
    io_service_t again = find_service(a);
    io_service_t other = find_service(b);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);

    // By class: both, with the same names as by GUID.
    io_iterator_t iterator = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(kEchoServiceClass), &iterator),
              kIOReturnSuccess);
    std::vector<io_service_t> all;
    while (io_service_t service = IOIteratorNext(iterator))
        all.push_back(service);
    IOObjectRelease(iterator);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_NE(std::find(all.begin(), all.end(), first), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), other), all.end());

    // The GUID property comes back as a CFNumber equal to the value publish returned.
    CFTypeRef guid = IORegistryEntryCreateCFProperty(first, CFSTR("GUID"), kCFAllocatorDefault, 0);
    ASSERT_NE(guid, nullptr);
    SInt64 value = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(guid), kCFNumberSInt64Type, &value);
    EXPECT_EQ(uint64_t(value), a);
    CFRelease(guid);

    for (io_service_t service : all)
        IOObjectRelease(service);
    IOObjectRelease(first);
    IOObjectRelease(again);
    IOObjectRelease(other);
}

TEST_F(IOKitLibTest, ReleasingTheLastReferenceLetsTheKernelForgetTheService)
{
    uint64_t guid = publish();
    // The baseline is taken after publish, because the kernel may already hold references of its
    // own.
    const int before = kernel().retain_count(guid);
    io_service_t service = find_service(guid);
    io_service_t again = find_service(guid);
    // Two lookups of one service raise the count by one, not two: the same name comes back, so the
    // kernel sees a single client reference.
    EXPECT_EQ(kernel().retain_count(guid), before + 1);
    IOObjectRelease(service);
    IOObjectRelease(again);
    // Requests are served in order: once a later one is answered the release has been seen.
    io_service_t none = find_service(0xFFFF'FFFF'FFFF'FFFFull);
    EXPECT_EQ(none, 0u);
    // Once both names are released, the extra reference is gone and the count is back to the
    // baseline.
    EXPECT_EQ(kernel().retain_count(guid), before);
}

TEST_F(IOKitLibTest, ExternalMethodsFillOutputsOnlyOnSuccess)
{
    io_connect_t connect = open(publish());
    ASSERT_NE(connect, 0u);

    uint64_t in[2] = { 1, 41 };
    uint64_t out[2] = { 0, 0 };
    uint32_t out_count = 2;
    EXPECT_EQ(IOConnectCallScalarMethod(connect, 0, in, 2, out, &out_count), kIOReturnSuccess);
    EXPECT_EQ(out_count, 2u);
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(out[1], 42u);

    // Every case must fail without touching the outputs: untouched keeps 0xDEAD and count keeps
    // the value passed in.
    struct Case {
        const char* what;
        uint32_t selector;
        uint32_t inputs;
        uint32_t outputs;
        IOReturn expected;
    } cases[] = {
        { "counts the method does not take", 0, 1, 2, kIOReturnBadArgument },
        { "a method that fails after writing", 4, 0, 1, kIOReturnNotOpen },
        { "no such selector", 99, 0, 1, kIOReturnBadArgument },
        { "more scalars than a call carries", 0, 17, 1, kIOReturnBadArgument },
    };
    // Seventeen zeros, so the largest case has real storage behind every input it claims.
    uint64_t many[17] = {};
    for (const Case& c : cases) {
        uint64_t untouched[2] = { 0xDEAD, 0xDEAD };
        uint32_t count = c.outputs;
        EXPECT_EQ(IOConnectCallScalarMethod(connect, c.selector, many, c.inputs, untouched, &count), c.expected) << c.what;
        EXPECT_EQ(untouched[0], 0xDEADu) << c.what;
        EXPECT_EQ(count, c.outputs) << c.what;
    }

    // Structures: the output size says what the driver wrote.
    std::vector<uint8_t> input(100);
    // A pattern that varies with position; for example, index 40 gives 280, stored as 24 in a
    // byte.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = uint8_t(i * 7);
    uint8_t output[64] = {};
    size_t output_size = sizeof(output);
    // 100 bytes go into a 64-byte buffer: output_size comes back as 64 and holds the first 64
    // input bytes, so the echo is cut at the buffer size.
    EXPECT_EQ(IOConnectCallStructMethod(connect, 1, input.data(), input.size(), output, &output_size), kIOReturnSuccess);
    EXPECT_EQ(output_size, 64u);
    EXPECT_EQ(std::memcmp(output, input.data(), 64), 0);
    // output_size is both in and out, so it is reset to the buffer size before each call.
    output_size = sizeof(output);
    EXPECT_EQ(IOConnectCallStructMethod(connect, 1, input.data(), 10, output, &output_size), kIOReturnSuccess);
    EXPECT_EQ(output_size, 10u);

    EXPECT_EQ(IOServiceClose(connect), kIOReturnSuccess);
    // After close, the old handle is refused with kIOReturnBadArgument instead of reaching a
    // driver.
    EXPECT_EQ(IOConnectCallScalarMethod(connect, 0, in, 2, out, &out_count), kIOReturnBadArgument);
}

TEST_F(IOKitLibTest, AsyncResultsRunOnTheLoopThreadNeverInsideTheCall)
{
    io_connect_t connect = open(publish());
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    ASSERT_NE(port, nullptr);
    // The source goes on this thread's default mode, so results reach callbacks only when
    // run_until pumps this loop.
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
    ASSERT_EQ(IOConnectSetNotificationPort(connect, 0, IONotificationPortGetMachPort(port), 0), kIOReturnSuccess);

    AsyncRecord record;
    // The callback and refcon are carried as integers; each result the driver sends calls
    // AsyncRecord::callback with &record as refcon.
    EventRecord event { uint64_t(uintptr_t(&AsyncRecord::callback)), uint64_t(uintptr_t(&record)) };
    record.inside_call = true;
    // The driver sends its first result from inside this call.
    ASSERT_EQ(IOConnectCallStructMethod(connect, 2, &event, sizeof(event), nullptr, nullptr), kIOReturnSuccess);
    // Cleared right after the call returns; a callback before this point fails the EXPECT in the
    // callback.
    record.inside_call = false;
    EXPECT_TRUE(record.calls.empty());

    // The result appears only once the loop runs, on the test thread. This first result carries no
    // arguments.
    ASSERT_TRUE(run_until([&] { return record.calls.size() == 1; }));
    EXPECT_EQ(record.calls[0].result, kIOReturnSuccess);
    EXPECT_TRUE(record.calls[0].args.empty());
    EXPECT_EQ(record.calls[0].thread, std::this_thread::get_id());

    // The source is removed from the loop before the port that owns it is destroyed.
    IOServiceClose(connect);
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
    IONotificationPortDestroy(port);
}

TEST_F(IOKitLibTest, ResultsQueuedBeforeCloseAreStillDelivered)
{
    io_connect_t connect = open(publish());
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
    ASSERT_EQ(IOConnectSetNotificationPort(connect, 0, IONotificationPortGetMachPort(port), 0), kIOReturnSuccess);

    AsyncRecord record;
    EventRecord event { uint64_t(uintptr_t(&AsyncRecord::callback)), uint64_t(uintptr_t(&record)) };
    ASSERT_EQ(IOConnectCallStructMethod(connect, 2, &event, sizeof(event), nullptr, nullptr), kIOReturnSuccess);
    uint64_t three = 3;
    // Selector 3 with input 3 leads to three more results, with arguments {i, 0xA5} for i from 0
    // to 2, four results in all with the one from selector 2.
    ASSERT_EQ(IOConnectCallScalarMethod(connect, 3, &three, 1, nullptr, nullptr), kIOReturnSuccess);
    // Nothing has been delivered yet: this thread's loop has not run.
    ASSERT_EQ(IOServiceClose(connect), kIOReturnSuccess);
    // Close does not drop results that are already queued to the port: all four still arrive when
    // the loop runs.
    EXPECT_TRUE(record.calls.empty());

    ASSERT_TRUE(run_until([&] { return record.calls.size() == 4; }));
    for (uint64_t i = 0; i < 3; ++i)
        EXPECT_EQ(record.calls[1 + i].args, (std::vector<uint64_t> { i, 0xA5 }));

    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
    IONotificationPortDestroy(port);
}

// The thread's run loop has only the port's source, so destroying the port removes its last source
// and CFRunLoopRun returns.
TEST_F(IOKitLibTest, DestroyingThePortEndsARunLoopThatHasNothingElse)
{
    IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
    CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(port);
    std::atomic<bool> returned { false };
    CFRunLoopRef loop = nullptr;
    std::mutex lock;
    std::condition_variable ready;
    // The loop is set and the source added under the lock, so the main thread destroys the port
    // only after the source is in place.
    std::thread thread([&] {
        {
            std::lock_guard<std::mutex> guard(lock);
            loop = CFRunLoopGetCurrent();
            CFRunLoopAddSource(loop, source, kCFRunLoopDefaultMode);
        }
        ready.notify_all();
        CFRunLoopRun();
        returned = true;
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        ready.wait(guard, [&] { return loop != nullptr; });
    }
    IONotificationPortDestroy(port);
    EXPECT_TRUE(wait_until([&] { return returned.load(); }));
    // If the loop has not returned in time, it is stopped so join cannot hang; the failed EXPECT
    // has already been recorded.
    if (!returned)
        CFRunLoopStop(loop);
    thread.join();
}

TEST_F(IOKitLibTest, MappedMemoryIsTheKernelsMemory)
{
    uint64_t guid = publish();
    io_connect_t connect = open(guid);

    mach_vm_address_t address = 0;
    mach_vm_size_t size = 0;
    // Type 0 is the kernel's block of kBlockBytes.
    ASSERT_EQ(IOConnectMapMemory64(connect, 0, mach_task_self(), &address, &size, kIOMapAnywhere), kIOReturnSuccess);
    ASSERT_EQ(size, kBlockBytes);
    auto* mapped = reinterpret_cast<uint8_t*>(uintptr_t(address));
    // Writes at both ends show up in the kernel, and a kernel write at 4096 shows up here, so the
    // mapping is shared rather than a copy.
    mapped[0] = 0x11;
    mapped[kBlockBytes - 1] = 0x22;
    EXPECT_EQ(kernel().block(guid)[0], 0x11);
    EXPECT_EQ(kernel().block(guid)[kBlockBytes - 1], 0x22);
    kernel().block(guid)[4096] = 0x33;
    EXPECT_EQ(mapped[4096], 0x33);

    // Type 1 is lent read-only: the mapping cannot be written.
    mach_vm_address_t word_address = 0;
    mach_vm_size_t word_size = 0;
    ASSERT_EQ(IOConnectMapMemory64(connect, 1, mach_task_self(), &word_address, &word_size, kIOMapAnywhere),
              kIOReturnSuccess);
    EXPECT_EQ(word_size, 4u);
    *kernel().word(guid) = 0x1234;
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(uintptr_t(word_address)), 0x1234u);
    // Each line of /proc/self/maps starts with a hex start-end range and then the permissions. The
    // loop stops at the region that holds word_address and keeps its permissions; otherwise they
    // are cleared, so a missing region leaves an empty string.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::string permissions;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range;
        fields >> range >> permissions;
        uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (word_address >= start && word_address < end)
            break;
        permissions.clear();
    }
    // Readable, not writable, not executable, and shared.
    EXPECT_EQ(permissions, "r--s");

    mach_vm_address_t none = 0;
    // Memory type 7 is refused with kIOReturnNoMemory.
    EXPECT_EQ(IOConnectMapMemory64(connect, 7, mach_task_self(), &none, &size, kIOMapAnywhere), kIOReturnNoMemory);

    // The mapping outlives the connection.
    IOServiceClose(connect);
    EXPECT_EQ(mapped[0], 0x11);
    EXPECT_EQ(IOConnectUnmapMemory64(connect, 0, mach_task_self(), address), kIOReturnSuccess);
    // An address can be unmapped only once; the second try returns kIOReturnBadArgument.
    EXPECT_EQ(IOConnectUnmapMemory64(connect, 0, mach_task_self(), address), kIOReturnBadArgument);
    EXPECT_EQ(IOConnectUnmapMemory64(connect, 1, mach_task_self(), word_address), kIOReturnSuccess);
}

TEST_F(IOKitLibTest, InjectedFailuresStopBeforeTheKernel)
{
    uint64_t guid = publish();
    io_service_t service = find_service(guid);
    // Injections are keyed by function name. IONotificationPortCreate returns a pointer, so its
    // injected failure shows up as nullptr.
    ZelkIOKitInjectResult("IOServiceOpen", kIOReturnNotPermitted);
    ZelkIOKitInjectResult("IONotificationPortCreate", kIOReturnNoMemory);
    io_connect_t connect = 0;
    EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnNotPermitted);
    EXPECT_EQ(IONotificationPortCreate(kIOMasterPortDefault), nullptr);
    // Once the injections are cleared, the same open succeeds.
    ZelkIOKitClearInjections();
    EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
    IOServiceClose(connect);
    IOObjectRelease(service);
}

TEST_F(IOKitLibTest, AnInjectedSelectorFailsWhileOtherSelectorsGoThrough)
{
    io_connect_t connect = open(publish());
    ASSERT_NE(connect, 0u);
    uint64_t in[2] = { 1, 41 };
    uint8_t bytes[4] = { 1, 2, 3, 4 };

    // Keyed by selector: only selector 0 fails, and selector 1 still echoes.
    ZelkIOKitInjectMethodResult(0, kIOReturnNotReady);
    uint64_t out[2] = { 0xDEAD, 0xDEAD };
    uint32_t out_count = 2;
    EXPECT_EQ(IOConnectCallScalarMethod(connect, 0, in, 2, out, &out_count), kIOReturnNotReady);
    EXPECT_EQ(out[0], 0xDEADu) << "outputs stay as they were";
    EXPECT_EQ(out_count, 2u);
    uint8_t echoed[4] = {};
    size_t echoed_size = sizeof(echoed);
    EXPECT_EQ(IOConnectCallStructMethod(connect, 1, bytes, sizeof(bytes), echoed, &echoed_size), kIOReturnSuccess);
    EXPECT_EQ(echoed[3], 4u);

    // Removed by selector, and all together.
    ZelkIOKitInjectMethodResult(0, kIOReturnSuccess);
    // With success injected for selector 0, the real method runs again and out[1] is 42.
    EXPECT_EQ(IOConnectCallScalarMethod(connect, 0, in, 2, out, &out_count), kIOReturnSuccess);
    EXPECT_EQ(out[1], 42u);
    ZelkIOKitInjectMethodResult(1, kIOReturnBusy);
    echoed_size = sizeof(echoed);
    EXPECT_EQ(IOConnectCallStructMethod(connect, 1, bytes, sizeof(bytes), echoed, &echoed_size), kIOReturnBusy);
    ZelkIOKitClearInjections();
    echoed_size = sizeof(echoed);
    EXPECT_EQ(IOConnectCallStructMethod(connect, 1, bytes, sizeof(bytes), echoed, &echoed_size), kIOReturnSuccess);
    IOServiceClose(connect);
}
