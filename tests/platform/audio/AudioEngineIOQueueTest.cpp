// The engine user client's I/O queue over the rig: cycles posted in shared memory get exactly
// the answers the I/O method gives, the client library uses it, and a client that writes
// garbage into its queue, or stops reading its answers, loses only its own queue.

#include "AudioTestRig.h"

#include <zelk_audio/EngineClient.h>
#include <zelk_audio/SharedFutex.h>
#include <kern/Log.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <thread>

using namespace rig;
using namespace zelk_audio;

namespace {

constexpr uint64_t kWaitNs = 5000000000ull; // real time, for the queue's thread

// A connection with the I/O queue mapped as raw memory, for posting requests by hand.
struct QueueConnection {
    explicit QueueConnection(Rig& rig) : rig(rig), client(rig.open()), transport(client)
    {
        void* address = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(transport.map_memory(kMemoryTypeIOQueue, &address, &size), kResultSuccess);
        EXPECT_GE(size, sizeof(IOQueue));
        queue = static_cast<IOQueue*>(address);
    }
    ~QueueConnection() { rig.close(client); }

    int32_t call(uint32_t selector, std::vector<uint64_t> in, uint64_t* out = nullptr)
    {
        uint32_t count = out ? 1 : 0;
        return transport.call_method(selector, in.data(), uint32_t(in.size()), nullptr, 0, out, out ? &count : nullptr,
                                     nullptr, nullptr);
    }
    int32_t method_io(uint32_t first, uint32_t loop, uint32_t input, uint32_t set)
    {
        return call(kSelectorPerformClientIO, {first, loop, input, set, 0, 0});
    }

    // Posts request `next` and waits (bounded) for its answer.
    int32_t queued_io(uint32_t first, uint32_t loop, uint32_t input, uint32_t set)
    {
        IORequest& slot = queue->requests[next % kIOQueueSlots];
        slot = IORequest{next, first, loop, input, set, 0};
        post(next + 1);
        EXPECT_TRUE(wait_for([&] { return int32_t(__atomic_load_n(&queue->resultTail, __ATOMIC_ACQUIRE) - (next + 1)) >= 0; }))
            << "no answer to request " << next;
        const IOResult answer = queue->results[next % kIOQueueSlots];
        EXPECT_EQ(answer.sequence, next);
        ++next;
        return answer.result;
    }

    void post(uint32_t tail)
    {
        __atomic_store_n(&queue->requestTail, tail, __ATOMIC_SEQ_CST);
        futex_wake_shared(&queue->requestTail);
    }

    template <class Condition>
    static bool wait_for(Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kWaitNs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    bool broken() const { return __atomic_load_n(&queue->broken, __ATOMIC_ACQUIRE) != 0; }

    Rig& rig;
    IOAudioEngineUserClient* client;
    InProcessTransport transport;
    IOQueue* queue = nullptr;
    uint32_t next = 0;
};

// Registers a 64-frame buffer of each direction in set 0, starts, and runs the head to loop 2,
// frame 500.
void start_with_buffers(Rig& rig, QueueConnection& c)
{
    const uint64_t bytes = 64 * kChannels * sizeof(float);
    uint64_t type = 0;
    ASSERT_EQ(c.call(kSelectorRegisterBuffer, {rig.engine()->output()->getStreamID(), bytes, 0}, &type), kResultSuccess);
    ASSERT_EQ(c.call(kSelectorRegisterBuffer, {rig.engine()->input()->getStreamID(), bytes, 0}, &type), kResultSuccess);
    ASSERT_EQ(c.call(kSelectorStartClient, {}), kResultSuccess);
    rig.advance_frames(2 * kFrames + 500);
}

// The client library on a connection of its own, started with 64-frame cycles both ways.
struct LibraryClient {
    explicit LibraryClient(Rig& rig)
        : connection(rig.open())
        , transport(connection)
        , clock(rig)
        , client(transport, clock)
    {
    }
    void start()
    {
        ASSERT_EQ(client.open(), kResultSuccess);
        ASSERT_EQ(client.start({64, true, true}), kResultSuccess);
    }
    IOAudioEngineUserClient* connection;
    InProcessTransport transport;
    RigHostClock clock;
    EngineClient client;
};

} // namespace

TEST(AudioEngineIOQueue, AnswersEveryRequestAsTheMethodDoes)
{
    Rig rig;
    QueueConnection c(rig);
    ASSERT_NE(c.queue, nullptr);
    EXPECT_EQ(c.queue->version, kIOQueueVersion);
    EXPECT_EQ(c.queue->slots, kIOQueueSlots);
    EXPECT_FALSE(c.transport.read_only(kMemoryTypeIOQueue));
    EXPECT_EQ(c.queued_io(0, 0, 0, 0), kResultNotReady) << "not started";
    start_with_buffers(rig, c);

    struct Case {
        const char* what;
        uint32_t first, loop, input, set;
    };
    const Case cases[] = {
        {"output ahead of the head", 600, 2, 0, 0},
        {"output the hardware took", 500, 2, 0, 0},
        {"output a ring ahead", 600, 3, 0, 0},
        {"input behind the head", 300, 2, 1, 0},
        {"input reaching past the head", 480, 2, 1, 0},
        {"input as any non-zero word", 300, 2, 7, 0},
        {"a frame outside the ring", kFrames, 2, 0, 0},
        {"the last frame of the word", UINT32_MAX, UINT32_MAX, 0, 0},
        {"a loop far ahead", 0, UINT32_MAX, 0, 0},
        {"an unknown buffer set", 600, 2, 0, 9},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const int32_t method = c.method_io(k.first, k.loop, k.input, k.set);
        EXPECT_EQ(c.queued_io(k.first, k.loop, k.input, k.set), method);
    }
    EXPECT_FALSE(c.broken());

    // Paused, and once the engine has gone, as the method answers.
    rig.engine()->pauseAudioEngine();
    EXPECT_EQ(c.queued_io(600, 2, 0, 0), kResultOffline);
    rig.engine()->resumeAudioEngine();
    rig.engine()->terminate();
    EXPECT_EQ(c.queued_io(600, 2, 0, 0), kResultNoDevice);
    EXPECT_EQ(c.method_io(600, 2, 0, 0), kResultNoDevice);
}

TEST(AudioEngineIOQueue, TheClientLibraryPlaysThroughTheQueueAndWatchesTheStatus)
{
    Rig rig;
    LibraryClient library(rig);
    ASSERT_NO_FATAL_FAILURE(library.start());
    EngineClient& client = library.client;
    EXPECT_TRUE(client.uses_io_queue());
    ASSERT_EQ(client.wait_output_due(100000000), kResultSuccess);
    EXPECT_EQ(client.write_output(), kResultSuccess);
    ASSERT_EQ(client.wait_input_ready(100000000), kResultSuccess);
    EXPECT_EQ(client.read_input(), kResultSuccess);
    EXPECT_EQ(client.check_status(), kResultSuccess);

    rig.engine()->pauseAudioEngine();
    EXPECT_EQ(client.check_status(), kResultOffline) << "the state in the status";
    EXPECT_EQ(client.write_output(), kResultOffline);
    rig.engine()->resumeAudioEngine();
    EXPECT_EQ(client.recover(), kResultSuccess);
    EXPECT_EQ(client.check_status(), kResultSuccess);
    EXPECT_TRUE(client.uses_io_queue()) << "the queue outlives a restart";

    // A restart by another client changes the start count in the status.
    rig.engine()->pauseAudioEngine();
    rig.engine()->resumeAudioEngine();
    IOAudioEngineUserClient* other = rig.open();
    ASSERT_EQ(rig.start(other), kIOReturnSuccess);
    EXPECT_EQ(client.check_status(), kResultOffline);
    client.stop();
    rig.close(other);
    rig.close(library.connection);
}

TEST(AudioEngineIOQueue, GarbageInOneQueueEndsOnlyThatQueue)
{
    struct Case {
        const char* what;
        std::function<void(IOQueue*)> spoil;
        bool gives_up;
    };
    const Case cases[] = {
        {"more requests than slots", [](IOQueue* q) { q->requestTail = kIOQueueSlots + 1; }, true},
        {"a request out of order",
         [](IOQueue* q) {
             q->requests[0].sequence = 5;
             q->requestTail = 1;
         },
         true},
        {"the counts run backwards", [](IOQueue* q) { q->requestTail = UINT32_MAX; }, true},
        {"every byte random",
         [](IOQueue* q) {
             std::mt19937 random(17);
             auto* bytes = reinterpret_cast<uint8_t*>(q);
             for (size_t i = 0; i < sizeof(IOQueue); ++i)
                 bytes[i] = uint8_t(random());
             q->requestTail |= 0x100; // more than the queue holds, whatever else it says
             q->broken = 0;
         },
         true},
        {"the engine's own words overwritten, requests valid",
         [](IOQueue* q) {
             q->requestHead = 12345;
             q->resultTail = 999;
             q->hostSleeping = 0;
             q->broken = 0;
             q->requests[0] = IORequest{0, 600, 2, 0, 0, 0};
             q->requestTail = 1;
         },
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Rig rig;
        QueueConnection victim(rig);
        QueueConnection attacker(rig);
        start_with_buffers(rig, victim);
        const uint64_t bytes = 64 * kChannels * sizeof(float);
        uint64_t type = 0;
        ASSERT_EQ(attacker.call(kSelectorRegisterBuffer, {rig.engine()->output()->getStreamID(), bytes, 0}, &type),
                  kResultSuccess);
        ASSERT_EQ(attacker.call(kSelectorStartClient, {}), kResultSuccess);
        ASSERT_EQ(victim.queued_io(600, 2, 0, 0), kResultSuccess);

        k.spoil(attacker.queue);
        futex_wake_shared(&attacker.queue->requestTail);
        if (k.gives_up) {
            EXPECT_TRUE(QueueConnection::wait_for([&] { return attacker.broken(); }));
            EXPECT_EQ(attacker.queue->broken, kResultBadArgument);
        } else {
            // The engine keeps its own counts: the request is answered in its slot.
            EXPECT_TRUE(QueueConnection::wait_for(
                [&] { return __atomic_load_n(&attacker.queue->results[0].sequence, __ATOMIC_ACQUIRE) == 0
                          && __atomic_load_n(&attacker.queue->resultTail, __ATOMIC_ACQUIRE) == 1; }));
            EXPECT_EQ(attacker.queue->results[0].result, kResultSuccess);
            EXPECT_FALSE(attacker.broken());
        }
        // The others are served as before, and the attacker's methods still work.
        EXPECT_EQ(victim.queued_io(664, 2, 0, 0), kResultSuccess);
        EXPECT_EQ(victim.queued_io(300, 2, 1, 0), kResultSuccess);
        EXPECT_FALSE(victim.broken());
        EXPECT_EQ(attacker.method_io(700, 2, 0, 0), kResultSuccess);
    }
}

// Clients breaking queue after queue: the log says so a few times in a burst and counts the rest,
// instead of a line for each.
TEST(AudioEngineIOQueue, QueuesBrokenOneAfterAnotherAreLoggedAFewTimes)
{
    kern::LogCapture log;
    Rig rig;
    constexpr int kBroken = 40;
    const uint64_t bytes = 64 * kChannels * sizeof(float);
    for (int i = 0; i < kBroken; ++i) {
        QueueConnection attacker(rig);
        uint64_t type = 0;
        ASSERT_EQ(attacker.call(kSelectorRegisterBuffer, {rig.engine()->output()->getStreamID(), bytes, 0}, &type),
                  kResultSuccess);
        ASSERT_EQ(attacker.call(kSelectorStartClient, {}), kResultSuccess);
        attacker.post(kIOQueueSlots + 1);
        ASSERT_TRUE(QueueConnection::wait_for([&] { return attacker.broken(); })) << "queue " << i;
    }
    const size_t logged = log.count("I/O queue went out of order");
    // Five in each ten seconds (for the process: other tests here break queues too); the run may
    // straddle the end of one such window.
    EXPECT_LE(logged, 10u) << logged << " lines for " << kBroken << " queues";
}

TEST(AudioEngineIOQueue, AClientThatNeverReadsItsAnswersHoldsNothingUp)
{
    Rig rig;
    QueueConnection other(rig);
    start_with_buffers(rig, other);
    auto silent = std::make_unique<QueueConnection>(rig);
    // It says it waits, posts a full queue and never looks at an answer.
    silent->queue->clientWaiting = 1;
    for (uint32_t n = 0; n < kIOQueueSlots; ++n)
        silent->queue->requests[n] = IORequest{n, 600, 2, 0, 0, 0};
    silent->post(kIOQueueSlots);
    EXPECT_TRUE(QueueConnection::wait_for(
        [&] { return __atomic_load_n(&silent->queue->resultTail, __ATOMIC_ACQUIRE) == kIOQueueSlots; }));
    EXPECT_EQ(other.queued_io(600, 2, 0, 0), kResultSuccess);

    // Closing it (its process died) ends its queue's thread at once, whatever the memory says.
    silent->queue->hostSleeping = 0;
    silent->queue->requestTail = kIOQueueSlots;
    const auto before = std::chrono::steady_clock::now();
    silent.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ(other.queued_io(664, 2, 0, 0), kResultSuccess);
}

TEST(AudioEngineIOQueue, OutputWithInputTooIsOneWakeUpAndTheSameAnswers)
{
    Rig rig;
    LibraryClient library(rig);
    ASSERT_NO_FATAL_FAILURE(library.start());
    EngineClient& client = library.client;
    InProcessTransport& transport = library.transport;
    ASSERT_TRUE(client.uses_io_queue());
    // The same queue, seen from the test: how many requests the client posted.
    void* address = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(transport.map_memory(kMemoryTypeIOQueue, &address, &size), kResultSuccess);
    const auto* queue = static_cast<const IOQueue*>(address);
    auto posted = [&] { return __atomic_load_n(&queue->requestTail, __ATOMIC_ACQUIRE); };

    // Output frame A comes back as input frame A + one ring: play a ramp and find it again.
    uint64_t first_played = UINT64_MAX;
    uint64_t checked = 0;
    while (checked < 2 * kFrames) {
        ASSERT_EQ(client.wait_output_due(100000000), kResultSuccess);
        const uint64_t at = client.next_output_frame();
        first_played = std::min(first_played, at);
        for (uint32_t f = 0; f < client.io_frames(); ++f)
            for (uint32_t ch = 0; ch < kChannels; ++ch)
                client.output_buffer(0)[f * kChannels + ch] = float((at + f) % 1000 + 1) / 8388608.0f;
        const bool input_too = client.input_ready();
        const uint32_t before = posted();
        ASSERT_EQ(client.write_output(input_too ? EngineClient::InputToo::Yes : EngineClient::InputToo::No),
                  kResultSuccess);
        EXPECT_EQ(posted() - before, input_too ? 2u : 1u);
        if (!input_too)
            continue;
        const uint64_t in_at = client.next_input_frame();
        const uint32_t after_output = posted();
        ASSERT_EQ(client.read_input(), kResultSuccess);
        EXPECT_EQ(posted(), after_output) << "answered with the output";
        for (uint32_t f = 0; f < client.io_frames(); ++f) {
            const uint64_t frame = in_at + f;
            if (frame < first_played + kFrames)
                continue;
            const float want = float((frame - kFrames) % 1000 + 1) / 8388608.0f;
            EXPECT_EQ(client.input_buffer(0)[f * kChannels], want) << "frame " << frame;
            ++checked;
        }
    }
    EXPECT_EQ(client.stop(), kResultSuccess);
    transport.unmap_memory(kMemoryTypeIOQueue, address);
    rig.close(library.connection);
}
