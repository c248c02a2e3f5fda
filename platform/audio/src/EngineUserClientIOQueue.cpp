#include "EngineUserClientIOQueue.h"

#include <IOKit/IOLib.h>
#include <ipc/LogRateLimit.h>
#include <zelk_audio/EngineProtocol.h>
#include <zelk_audio/SharedFutex.h>

#include <chrono>
#include <pthread.h>
#include <system_error>

using namespace zelk_audio;

namespace {

// The longest the thread sleeps without looking at the queue: a wake-up lost to a client that
// meddles with the futex word costs at most this much.
constexpr uint64_t kIdleWaitNs = 1000000000ull;

std::atomic<size_t> g_queues{0};

// Every access to the shared words is atomic: another process writes them.
uint32_t load_word(const uint32_t* word, int order = __ATOMIC_RELAXED)
{
    return __atomic_load_n(word, order);
}

void store_word(uint32_t* word, uint32_t value, int order = __ATOMIC_RELAXED)
{
    __atomic_store_n(word, value, order);
}

} // namespace

std::unique_ptr<EngineUserClientIOQueue> EngineUserClientIOQueue::create(Serve serve)
{
    if (g_queues.fetch_add(1) >= kMaxQueues) {
        g_queues.fetch_sub(1);
        return nullptr;
    }
    auto* queue = static_cast<IOQueue*>(IOMallocPageable(sizeof(IOQueue), 8));
    if (!queue) {
        g_queues.fetch_sub(1);
        return nullptr;
    }
    store_word(&queue->version, kIOQueueVersion);
    store_word(&queue->slots, kIOQueueSlots);
    std::unique_ptr<EngineUserClientIOQueue> made(new EngineUserClientIOQueue(queue, std::move(serve)));
    try {
        made->m_thread = std::thread([q = made.get()] { q->run(); });
    } catch (const std::system_error&) {
        return nullptr; // the destructor gives back the memory and the count
    }
    pthread_setname_np(made->m_thread.native_handle(), "zelk-audio-io");
    return made;
}

EngineUserClientIOQueue::EngineUserClientIOQueue(IOQueue* queue, Serve serve)
    : m_queue(queue)
    , m_serve(std::move(serve))
{
}

EngineUserClientIOQueue::~EngineUserClientIOQueue()
{
    stop();
    IOFreePageable(m_queue, sizeof(IOQueue));
    g_queues.fetch_sub(1);
}

UInt32 EngineUserClientIOQueue::size() const
{
    return sizeof(IOQueue);
}

void EngineUserClientIOQueue::stop()
{
    if (!m_thread.joinable())
        return;
    std::unique_lock lock(m_lock);
    m_stopping.store(true);
    // The thread may be on its way into a futex wait that this wake-up comes too early for:
    // wake it until it is seen to end (the first wake-up almost always does).
    while (!m_exited) {
        futex_wake_shared(&m_queue->requestTail);
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::milliseconds(2));
    }
    lock.unlock();
    m_thread.join();
}

void EngineUserClientIOQueue::run()
{
    while (!m_stopping.load()) {
        if (m_broken.load()) {
            // Nothing more is read from the queue; only stop() ends the wait.
            std::unique_lock lock(m_lock);
            m_changed.wait(lock, [this] { return m_stopping.load(); });
            break;
        }
        // Acquire: the requests up to the tail were written before it.
        uint32_t tail = load_word(&m_queue->requestTail, __ATOMIC_ACQUIRE);
        if (tail != m_head) {
            serve_up_to(tail);
            continue;
        }
        // Say that we sleep before the last look, so a client that posts after that look sees
        // it and wakes us (both sides store, then load, in one total order).
        store_word(&m_queue->hostSleeping, 1, __ATOMIC_SEQ_CST);
        tail = load_word(&m_queue->requestTail, __ATOMIC_SEQ_CST);
        if (tail == m_head && !m_stopping.load())
            futex_wait_shared(&m_queue->requestTail, tail, kIdleWaitNs);
        store_word(&m_queue->hostSleeping, 0);
    }
    std::lock_guard guard(m_lock);
    m_exited = true;
    m_changed.notify_all();
}

void EngineUserClientIOQueue::serve_up_to(uint32_t tail)
{
    const uint32_t pending = tail - m_head;
    if (pending > kIOQueueSlots)
        return give_up(); // more outstanding than the queue holds: not a client that follows it
    std::atomic_thread_fence(std::memory_order_acquire);
    bool out_of_order = false;
    for (uint32_t i = 0; i < pending && !m_stopping.load(); ++i) {
        // One copy of the request: whatever the client writes now changes nothing here.
        const IORequest& shared = m_queue->requests[m_head % kIOQueueSlots];
        IORequest request {};
        request.sequence = load_word(&shared.sequence);
        request.firstSampleFrame = load_word(&shared.firstSampleFrame);
        request.loopCount = load_word(&shared.loopCount);
        request.input = load_word(&shared.input);
        request.bufferSet = load_word(&shared.bufferSet);
        if (request.sequence != m_head) {
            out_of_order = true;
            break;
        }
        // The serving side checks every value as it checks a method call's.
        const IOReturn result = m_serve(request.firstSampleFrame, request.loopCount, request.input != 0,
                                        request.bufferSet);
        write_result(request.sequence, result);
    }
    // Requests posted together are answered together: a client waiting for the last of them
    // wakes once.
    publish();
    if (out_of_order)
        give_up();
}

void EngineUserClientIOQueue::write_result(uint32_t sequence, IOReturn result)
{
    IOResult& slot = m_queue->results[sequence % kIOQueueSlots];
    store_word(&slot.sequence, sequence);
    store_word(reinterpret_cast<uint32_t*>(&slot.result), uint32_t(result));
    m_head = sequence + 1;
    m_served.fetch_add(1);
}

void EngineUserClientIOQueue::publish()
{
    store_word(&m_queue->requestHead, m_head);
    store_word(&m_queue->resultTail, m_head, __ATOMIC_SEQ_CST);
    if (load_word(&m_queue->clientWaiting, __ATOMIC_SEQ_CST))
        futex_wake_shared(&m_queue->resultTail);
}

void EngineUserClientIOQueue::give_up()
{
    // A client can break queue after queue: the log says so a few times and counts the rest.
    static ipc::LogRateLimit s_broken_queues;
    if (auto line = s_broken_queues.admit("IOAudioEngineUserClient: a client's I/O queue went out of order; it is "
                                          "served no more"))
        IOLog("%s\n", line->c_str());
    m_broken.store(true);
    store_word(reinterpret_cast<uint32_t*>(&m_queue->broken), uint32_t(kIOReturnBadArgument), __ATOMIC_SEQ_CST);
    futex_wake_shared(&m_queue->resultTail);
}
