// The user-client machinery: external-method checks, asynchronous references and results,
// opening a connection through newUserClient, matching notifications, and shared pageable memory.

#include <IOKit/IOLib.h>
#include <IOKit/IOService.h>
#include <IOKit/IOUserClient.h>
#include <kern/NotificationPort.h>
#include <kern/Registry.h>
#include <kern/SharedMemory.h>
#include <kern/Task.h>
#include <libkern/c++/OSString.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// One delivery captured by UcTestPort: the callback and refcon taken from the async reference, the
// result code, and a copy of the argument words.
struct Sent {
    io_user_reference_t callback;
    io_user_reference_t refcon;
    IOReturn result;
    std::vector<io_user_reference_t> args;
};

} // namespace

// A notification port that delivers nothing and instead appends every send_async call to a list
// under a mutex, so the test can read back, in order, what sendAsyncResult64 forwarded.
class UcTestPort : public kern::NotificationPort {
    OSDeclareDefaultStructors(UcTestPort);

public:
    void send_async(io_user_reference_t callback, io_user_reference_t refcon, IOReturn result,
                    const io_user_reference_t* args, uint32_t count) override
    {
        std::lock_guard guard(m_lock);
        // The arguments are copied, so the caller's array need not outlive the call; with count 0
        // and args nullptr the range is empty and yields an empty vector, which sent[0] in the
        // async test relies on.
        m_sent.push_back(Sent{callback, refcon, result, std::vector<io_user_reference_t>(args, args + count)});
    }
    // Returns a copy taken under the lock, so the caller can read it while another thread may
    // still be sending.
    std::vector<Sent> sent()
    {
        std::lock_guard guard(m_lock);
        return m_sent;
    }

private:
    std::mutex m_lock;
    std::vector<Sent> m_sent;
};
OSDefineMetaClassAndStructors(UcTestPort, kern::NotificationPort)

// A connection that records its life and offers one method.
class UcTestClient : public IOUserClient {
    OSDeclareDefaultStructors(UcTestClient);

public:
    // Counts clientClose calls across every instance and is never reset, so tests compare a value
    // before and after rather than an absolute count.
    static std::atomic<int> s_closed;
    // When set, start fails; Refusals sets it around exactly one newUserClient call and clears it
    // again.
    static std::atomic<bool> s_refuseStart;

    // Keeps the task and type handed through newUserClient so the test can check they arrive
    // unchanged, then defers to the base init.
    bool initWithTask(task_t task, void* security, UInt32 type) override
    {
        m_task = task;
        m_type = type;
        return IOUserClient::initWithTask(task, security, type);
    }
    // Short-circuits: with s_refuseStart set, IOUserClient::start is not called at all.
    bool start(IOService* provider) override { return !s_refuseStart && IOUserClient::start(provider); }
    // Counts the close and reports success; the first newUserClient test reaches this through
    // clientDied's default.
    IOReturn clientClose() override
    {
        ++s_closed;
        return kIOReturnSuccess;
    }
    task_t m_task = nullptr;
    UInt32 m_type = 0;
};
OSDefineMetaClassAndStructors(UcTestClient, IOUserClient)
std::atomic<int> UcTestClient::s_closed{0};
std::atomic<bool> UcTestClient::s_refuseStart{false};

class UcTestService : public IOService {
    OSDeclareDefaultStructors(UcTestService);

public:
    // Allocates and inits a service, names the user-client class under kIOUserClientClassKey only
    // when clientClass is non-null (newUserClient answers a missing class with
    // kIOReturnUnsupported), and sets the Tag string the matching tests look for. The service is
    // not registered, and the caller owns the returned reference.
    static UcTestService* make(const char* clientClass, const char* tag)
    {
        UcTestService* s = OSTypeAlloc(UcTestService);
        s->init();
        if (clientClass)
            s->setProperty(kIOUserClientClassKey, clientClass);
        s->setProperty("Tag", tag);
        return s;
    }
};
OSDefineMetaClassAndStructors(UcTestService, IOService)

namespace {

using namespace std::chrono_literals;

// ---- external methods ---------------------------------------------------------------------------

struct Call {
    OSObject* target;
    void* reference;
    IOExternalMethodArguments* args;
};
// The last call Record saw, per thread; each test resets it to all-null first, so a null args
// afterwards shows the function was never called.
thread_local Call g_lastCall;

// Dispatch function for the external-method tests: it stores exactly what externalMethod passed on
// and reports success.
IOReturn Record(OSObject* target, void* reference, IOExternalMethodArguments* args)
{
    g_lastCall = Call{target, reference, args};
    return kIOReturnSuccess;
}

// One table row: dispatch holds the counts and sizes the method declares, scalarsIn to structOut
// are what the caller claims, and expected is externalMethod's answer.
struct MethodCase {
    const char* name;
    IOExternalMethodDispatch dispatch;
    uint32_t scalarsIn, structIn, scalarsOut, structOut;
    IOReturn expected;
};

class UcExternalMethod : public ::testing::TestWithParam<MethodCase> {};

TEST_P(UcExternalMethod, ChecksCountsAndSizesExactly)
{
    const MethodCase& c = GetParam();
    UcTestClient* client = OSTypeAlloc(UcTestClient);
    ASSERT_TRUE(client->init());
    uint64_t scalarsIn[4] = {};
    uint64_t scalarsOut[4] = {};
    // Each buffer is one byte longer than the claimed size, so data() is non-null even for a
    // claimed size of 0 and covers every claimed byte; the outcome then depends on the claimed
    // sizes alone.
    std::vector<uint8_t> in(c.structIn + 1), out(c.structOut + 1);
    IOExternalMethodArguments args{};
    args.scalarInput = scalarsIn;
    args.scalarInputCount = c.scalarsIn;
    args.structureInput = in.data();
    args.structureInputSize = c.structIn;
    args.scalarOutput = scalarsOut;
    args.scalarOutputCount = c.scalarsOut;
    args.structureOutput = out.data();
    args.structureOutputSize = c.structOut;
    // externalMethod takes a non-const pointer, so a local copy of the row's dispatch is passed.
    IOExternalMethodDispatch dispatch = c.dispatch;
    g_lastCall = Call{};
    int reference = 0;
    // A null target makes the connection itself the target, and &reference must reach Record
    // unchanged.
    EXPECT_EQ(client->externalMethod(7, &args, &dispatch, nullptr, &reference), c.expected);
    if (c.expected == kIOReturnSuccess) {
        EXPECT_EQ(g_lastCall.target, client); // no target given: the connection itself
        EXPECT_EQ(g_lastCall.reference, &reference);
        EXPECT_EQ(g_lastCall.args, &args);
    } else {
        EXPECT_EQ(g_lastCall.args, nullptr);
    }
    client->release();
}

// Marking a structure size as variable turns off its size check, as the VariableSizes row shows
// with 4000 input bytes and 3 output bytes accepted.
constexpr uint32_t kVar = kIOUCVariableStructureSize;

// Each refused row differs from Exact in one field: 2 input scalars against a declared 1, 1 output
// scalar against 2, 7 input bytes against 8, 17 output bytes against 16. Both smaller and larger
// are refused, so counts and sizes must match exactly. Rows are named by their name field in the
// test output.
INSTANTIATE_TEST_SUITE_P(
    Table, UcExternalMethod,
    ::testing::Values(MethodCase{"Exact", {Record, 1, 8, 2, 16}, 1, 8, 2, 16, kIOReturnSuccess},
                      MethodCase{"ScalarInputCount", {Record, 1, 8, 2, 16}, 2, 8, 2, 16, kIOReturnBadArgument},
                      MethodCase{"ScalarOutputCount", {Record, 1, 8, 2, 16}, 1, 8, 1, 16, kIOReturnBadArgument},
                      MethodCase{"StructInputSmaller", {Record, 1, 8, 2, 16}, 1, 7, 2, 16, kIOReturnBadArgument},
                      MethodCase{"StructOutputLarger", {Record, 1, 8, 2, 16}, 1, 8, 2, 17, kIOReturnBadArgument},
                      MethodCase{"VariableSizes", {Record, 0, kVar, 0, kVar}, 0, 4000, 0, 3, kIOReturnSuccess},
                      MethodCase{"NoFunction", {nullptr, 0, 0, 0, 0}, 0, 0, 0, 0, kIOReturnUnsupported}),
    [](const ::testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

// Refusals that come before any count comparison: no argument block, a claimed structure with no
// buffer, and no dispatch.
TEST(UcExternalMethodBase, RefusesMissingArgumentsAndBuffers)
{
    UcTestClient* client = OSTypeAlloc(UcTestClient);
    ASSERT_TRUE(client->init());
    IOExternalMethodDispatch dispatch{Record, 0, 8, 0, 0};
    EXPECT_EQ(client->externalMethod(0, nullptr, &dispatch), kIOReturnBadArgument);
    IOExternalMethodArguments args{};
    args.structureInputSize = 8; // claimed, but no buffer
    EXPECT_EQ(client->externalMethod(0, &args, &dispatch), kIOReturnBadArgument);
    // With no dispatch there is nothing to call, so kIOReturnUnsupported is returned even for the
    // same args that were just refused as a bad argument.
    EXPECT_EQ(client->externalMethod(0, &args, nullptr), kIOReturnUnsupported);
    client->release();
}

// ---- asynchronous results -----------------------------------------------------------------------

TEST(UcAsync, ReferenceCarriesPortCallbackAndRefconAndTheFlagIsMaskedOff)
{
    UcTestPort* port = OSTypeAlloc(UcTestPort);
    ASSERT_TRUE(port->init());
    OSAsyncReference64 ref;
    // Filling with 0xAB first makes the loop below prove that setAsyncReference64 clears every
    // slot past the callout entries.
    std::memset(ref, 0xAB, sizeof(ref));
    IOUserClient::setAsyncReference64(ref, port, 0x1234, 0x5678);
    EXPECT_EQ(ref[kIOAsyncCalloutFuncIndex], 0x1234u);
    EXPECT_EQ(ref[kIOAsyncCalloutRefconIndex], 0x5678u);
    for (int i = kIOAsyncCalloutCount; i < kOSAsyncRef64Count; ++i)
        EXPECT_EQ(ref[i], 0u);
    // Setting the flag bit in the reserved slot, from which asyncReferencePort reads the port,
    // must not change the port it returns, so the flag is masked off before the port is read.
    ref[kIOAsyncReservedIndex] |= kIOUCAsync64Flag;
    EXPECT_EQ(IOUserClient::asyncReferencePort(ref), port);

    io_user_reference_t args[2] = {7, 9};
    // A result with no arguments: nullptr with a count of 0 is accepted.
    EXPECT_EQ(IOUserClient::sendAsyncResult64(ref, kIOReturnSuccess, nullptr, 0), kIOReturnSuccess);
    EXPECT_EQ(IOUserClient::sendAsyncResult64(ref, kIOReturnError, args, 2), kIOReturnSuccess);
    // One argument more than kMaxAsyncArgs is refused, and the size check below shows nothing
    // reached the port.
    io_user_reference_t many[kMaxAsyncArgs + 1] = {};
    EXPECT_EQ(IOUserClient::sendAsyncResult64(ref, kIOReturnSuccess, many, kMaxAsyncArgs + 1), kIOReturnBadArgument);

    auto sent = port->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].callback, 0x1234u);
    EXPECT_EQ(sent[0].refcon, 0x5678u);
    EXPECT_TRUE(sent[0].args.empty());
    EXPECT_EQ(sent[1].result, kIOReturnError);
    EXPECT_EQ(sent[1].args, (std::vector<io_user_reference_t>{7, 9}));

    // A reference never set up carries no port, so sending through it gives kIOReturnNotReady.
    OSAsyncReference64 empty = {};
    EXPECT_EQ(IOUserClient::sendAsyncResult64(empty, kIOReturnSuccess, nullptr, 0), kIOReturnNotReady);
    port->release();
}

// ---- opening a connection -----------------------------------------------------------------------

TEST(UcNewUserClient, CreatesTheNamedClassInitsAttachesAndStartsIt)
{
    // Creates a task object with the given pid and name; the test holds one reference and drops it
    // at the end.
    kern::Task* task = kern::Task::create(4321, "uc-test");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->pid(), 4321);
    EXPECT_STREQ(task->name(), "uc-test");

    UcTestService* service = UcTestService::make("UcTestClient", "open");
    IOUserClient* handler = nullptr;
    // The task and type 3 must reach initWithTask unchanged, and handler receives the new client
    // with a reference the test later releases.
    ASSERT_EQ(service->newUserClient(task, nullptr, 3, nullptr, &handler), kIOReturnSuccess);
    UcTestClient* client = OSDynamicCast(UcTestClient, handler);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->m_task, task);
    EXPECT_EQ(client->m_type, 3u);
    // newUserClient attaches the client to the service, which makes the service its provider.
    EXPECT_EQ(client->getProvider(), service);

    // clientDied defaults to clientClose.
    const int closed = UcTestClient::s_closed;
    EXPECT_EQ(client->clientDied(), kIOReturnSuccess);
    EXPECT_EQ(UcTestClient::s_closed, closed + 1);

    // Undoes the attach made by newUserClient before the references are dropped.
    client->detach(service);
    client->release();
    service->release();
    task->release();
}

TEST(UcNewUserClient, Refusals)
{
    // handler starts non-null so the first check proves newUserClient writes nullptr on refusal
    // instead of leaving the old value.
    IOUserClient* handler = reinterpret_cast<IOUserClient*>(1);
    UcTestService* none = UcTestService::make(nullptr, "none");
    EXPECT_EQ(none->newUserClient(nullptr, nullptr, 0, &handler), kIOReturnUnsupported);
    EXPECT_EQ(handler, nullptr);
    none->release();

    UcTestService* unknown = UcTestService::make("NoSuchClientClass", "unknown");
    // A class name with no registered class cannot be instantiated, and that is reported as
    // kIOReturnNoMemory.
    EXPECT_EQ(unknown->newUserClient(nullptr, nullptr, 0, &handler), kIOReturnNoMemory);
    unknown->release();

    // A client that refuses to start is detached again.
    UcTestService* refusing = UcTestService::make("UcTestClient", "refusing");
    UcTestClient::s_refuseStart = true;
    // A failed start gives kIOReturnError, and the null getClient shows the client was not left
    // attached.
    EXPECT_EQ(refusing->newUserClient(nullptr, nullptr, 0, &handler), kIOReturnError);
    UcTestClient::s_refuseStart = false;
    EXPECT_EQ(refusing->getClient(), nullptr);
    refusing->release();

    // A terminated service refuses new connections with kIOReturnNotAttached; the wait_quiet that
    // follows lets the registry finish the termination before the next test.
    UcTestService* gone = UcTestService::make("UcTestClient", "gone");
    gone->registerService();
    gone->terminate(kIOServiceSynchronous);
    EXPECT_EQ(gone->newUserClient(nullptr, nullptr, 0, &handler), kIOReturnNotAttached);
    gone->release();
    EXPECT_TRUE(kern::Registry::wait_quiet());
}

// ---- matching notifications ---------------------------------------------------------------------

struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    // Filled by RecordNotification: the tag and whether the service was inactive, plus in onCaller
    // whether delivery ran on the registering thread.
    std::vector<std::pair<std::string, bool>> events; // tag, inactive at delivery
    std::vector<bool> onCaller;
    std::thread::id caller;
};

// Handler for both notification types: it reads the Tag property ("?" when missing or not a
// string), records it with isInactive and the delivering thread, and wakes waiters.
bool RecordNotification(void* target, void*, IOService* service, IONotifier*)
{
    Seen* seen = static_cast<Seen*>(target);
    OSString* tag = OSDynamicCast(OSString, service->getProperty("Tag"));
    std::lock_guard guard(seen->lock);
    seen->events.emplace_back(tag ? tag->getCStringNoCopy() : "?", service->isInactive());
    seen->onCaller.push_back(std::this_thread::get_id() == seen->caller);
    seen->changed.notify_all();
    return true;
}

// Builds a dictionary matching UcTestService instances whose Tag equals tag, through
// kIOPropertyMatchKey. The inner dictionary and string are released once stored, since setObject
// retains them, and the caller owns the result.
OSDictionary* MatchingTag(const char* tag)
{
    OSDictionary* matching = IOService::serviceMatching("UcTestService");
    OSDictionary* props = OSDictionary::withCapacity(1);
    OSString* value = OSString::withCString(tag);
    props->setObject("Tag", value);
    value->release();
    matching->setObject(kIOPropertyMatchKey, props);
    props->release();
    return matching;
}

TEST(UcMatchingNotification, PublishDeliversExistingAtOnceAndLaterOnTheRegistryThread)
{
    UcTestService* early = UcTestService::make(nullptr, "notify-a");
    early->registerService();
    // Waiting for quiet before adding the notifiers makes early fully published, so it must be
    // reported at once inside addMatchingNotification.
    ASSERT_TRUE(kern::Registry::wait_quiet());

    Seen seen;
    seen.caller = std::this_thread::get_id();
    OSDictionary* matching = MatchingTag("notify-a");
    IONotifier* publish = IOService::addMatchingNotification(kIOPublishNotification, matching, RecordNotification, &seen);
    IONotifier* terminated = IOService::addMatchingNotification(kIOTerminatedNotification, matching, RecordNotification, &seen);
    // Released only after both notifiers are added, since both are built from it.
    matching->release();
    ASSERT_NE(publish, nullptr);
    ASSERT_NE(terminated, nullptr);
    {
        std::lock_guard guard(seen.lock);
        // Only one event so far: early's publish, on the caller's thread; the terminated notifier
        // reports nothing for a service that is still alive.
        ASSERT_EQ(seen.events.size(), 1u);
        EXPECT_TRUE(seen.onCaller[0]);
    }

    UcTestService* late = UcTestService::make(nullptr, "notify-a");
    late->registerService();
    ASSERT_TRUE(kern::Registry::wait_quiet());
    late->terminate(kIOServiceSynchronous);
    ASSERT_TRUE(kern::Registry::wait_quiet());
    {
        std::lock_guard guard(seen.lock);
        // After late is published and terminated: events[1] is its publish, delivered on another
        // thread while active, and events[2] its termination, delivered once it is already
        // inactive.
        ASSERT_EQ(seen.events.size(), 3u);
        EXPECT_FALSE(seen.onCaller[1]); // published later: the registry thread
        EXPECT_FALSE(seen.events[1].second);
        EXPECT_TRUE(seen.events[2].second); // terminated: already inactive
        EXPECT_FALSE(seen.onCaller[2]);
    }

    // Once removed, nothing more arrives.
    publish->remove();
    terminated->remove();
    // With both notifiers removed, terminating early must add nothing, so the count stays 3.
    early->terminate(kIOServiceSynchronous);
    ASSERT_TRUE(kern::Registry::wait_quiet());
    {
        std::lock_guard guard(seen.lock);
        EXPECT_EQ(seen.events.size(), 3u);
    }
    // registerService and terminate leave the references from make with the test, which drops them
    // here.
    late->release();
    early->release();
}

TEST(UcMatchingNotification, UnknownTypeOrNoDictionaryIsRefused)
{
    OSDictionary* matching = MatchingTag("x");
    // An unknown notification type gives nullptr, as does a null matching dictionary; the
    // dictionary remains the caller's to release.
    EXPECT_EQ(IOService::addMatchingNotification("IOServiceSomething", matching, RecordNotification, nullptr), nullptr);
    EXPECT_EQ(IOService::addMatchingNotification(kIOPublishNotification, nullptr, RecordNotification, nullptr), nullptr);
    matching->release();
}

// ---- shared pageable memory ---------------------------------------------------------------------

TEST(UcPageable, IsZeroedAndSharedThroughItsFile)
{
    // 10000 bytes leaves the last page partly used (with 4096-byte pages, three pages ending at
    // 12288), so the tail past size is exercised too.
    const size_t size = 10000; // not a whole number of pages
    auto* block = static_cast<uint8_t*>(IOMallocPageable(size, 8));
    ASSERT_NE(block, nullptr);
    for (size_t i = 0; i < size; ++i)
        ASSERT_EQ(block[i], 0u) << i;

    IOMemoryDescriptor* whole = IOMemoryDescriptor::withAddress(block, size, kIODirectionInOut);
    int fd = -1;
    // offset starts at 1 so the check for 0 proves shared_memory_of wrote it.
    uint64_t offset = 1, length = 0;
    // Finds the file behind a pageable block and reports where in it the descriptor starts and how
    // long it is.
    ASSERT_TRUE(kern::shared_memory_of(whole, fd, offset, length));
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, size);

    // Another mapping of the file (as a client process makes) sees the same bytes both ways.
    void* other = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(other, MAP_FAILED);
    block[5000] = 0x5A;
    EXPECT_EQ(static_cast<uint8_t*>(other)[5000], 0x5A);
    static_cast<uint8_t*>(other)[9999] = 0xA5;
    EXPECT_EQ(block[9999], 0xA5);
    ::munmap(other, size);

    // A descriptor inside the block: the offset is its distance from the block's start, 4100 (not
    // page aligned), and the length is its own 4 bytes.
    IOMemoryDescriptor* inner = IOMemoryDescriptor::withAddress(block + 4100, 4, kIODirectionIn);
    ASSERT_TRUE(kern::shared_memory_of(inner, fd, offset, length));
    EXPECT_EQ(offset, 4100u);
    EXPECT_EQ(length, 4u);

    // Past the allocation's pages, or ordinary heap memory: not shared.
    IOMemoryDescriptor* beyond = IOMemoryDescriptor::withAddress(block + 12000, 8192, kIODirectionIn);
    EXPECT_FALSE(kern::shared_memory_of(beyond, fd, offset, length));
    std::vector<uint8_t> heap(64);
    IOMemoryDescriptor* plain = IOMemoryDescriptor::withAddress(heap.data(), heap.size(), kIODirectionIn);
    EXPECT_FALSE(kern::shared_memory_of(plain, fd, offset, length));
    EXPECT_FALSE(kern::shared_memory_of(nullptr, fd, offset, length));

    // The descriptors go before IOFreePageable frees the memory they describe.
    for (IOMemoryDescriptor* d : {whole, inner, beyond, plain})
        d->release();
    IOFreePageable(block, size);
}

} // namespace
