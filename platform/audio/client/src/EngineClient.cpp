/*
 * Drives one client of an audio engine through an EngineTransport and a HostClock. open() reads
 * the engine's info several times to fix the offset between host time and kernel uptime, refreshes
 * the streams and maps the status page. start() maps the I/O queue if the engine offers one, sizes
 * the I/O cycle, registers a float buffer for each usable stream of the chosen directions, and
 * starts the client. Positions come from the status page's loop count and time, and the first
 * ready() after each start places the next output and input frames from the head. Each
 * write_output/read_input cycle goes through the shared queue with futex wake-ups, or through the
 * PerformClientIO method when there is no queue or the queue fails; check, check_status and
 * recover notice an engine that stopped or started again.
 */
#include <zelk_audio/EngineClient.h>

#include <zelk_audio/SharedFutex.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>

namespace zelk_audio {

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000ull;
// Buffer set 0 goes with every registration and every I/O request; this client uses no other set.
constexpr uint32_t kBufferSet = 0;
// open() takes this many engine-info round trips and keeps the offset from the fastest one.
constexpr int kOffsetSamples = 3;
// How long the client sleeps on the I/O queue before it makes sure the engine is still there.
constexpr uint64_t kQueueLookNs = 250000000ull;

// The status is written by the kernel under its update sequence (odd while changing).
void read_status(const EngineStatus* status, uint32_t* loop_count, uint64_t* loop_time)
{
    // Retries until the sequence was even before the reads and unchanged after them, so count and
    // time come from one update; while a writer is mid-update this spins.
    for (;;) {
        const uint32_t before = __atomic_load_n(&status->updateSequence, __ATOMIC_ACQUIRE);
        const uint32_t count = __atomic_load_n(&status->loopCount, __ATOMIC_RELAXED);
        const uint64_t time = __atomic_load_n(&status->lastLoopTime, __ATOMIC_RELAXED);
        // The fence keeps both data loads ahead of the second sequence load.
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && __atomic_load_n(&status->updateSequence, __ATOMIC_RELAXED) == before) {
            *loop_count = count;
            *loop_time = time;
            return;
        }
    }
}

} // namespace

// Keeps references only, so the transport and the clock must outlive the client.
EngineClient::EngineClient(EngineTransport& transport, HostClock& clock)
    : m_transport(transport)
    , m_clock(clock)
{
}

EngineClient::~EngineClient()
{
    // Stops first so the buffers are unregistered and unmapped while the connection still works,
    // then drops the queue and status mappings.
    stop();
    unmap_io_queue();
    if (m_status)
        m_transport.unmap_memory(kMemoryTypeStatus, const_cast<EngineStatus*>(m_status));
}

// ---- engine ---------------------------------------------------------------------------------------

int32_t EngineClient::read_info()
{
    EngineInfo info{};
    size_t size = sizeof(info);
    const uint64_t before = m_clock.now_ns();
    int32_t result = m_transport.call_method(kSelectorGetEngineInfo, nullptr, 0, nullptr, 0, nullptr, nullptr, &info,
                                             &size);
    const uint64_t after = m_clock.now_ns();
    if (result != kResultSuccess)
        return result;
    // A short answer or another protocol version leaves m_info and the offset unchanged.
    if (size != sizeof(info) || info.protocolVersion != kEngineProtocolVersion)
        return kResultBadArgument;
    m_info = info;
    // Places the engine's uptime at the midpoint of the call; e.g. before 1000, after 1400 and
    // uptime 5000 give an offset of 5000 - 1200 = 3800.
    m_clockOffset = int64_t(info.uptimeNs) - int64_t(before + (after - before) / 2);
    return kResultSuccess;
}

int32_t EngineClient::open()
{
    // The answer with the shortest round trip places the kernel's clock best.
    int64_t best_offset = 0;
    // UINT64_MAX so that the first sample always wins.
    uint64_t best_trip = UINT64_MAX;
    for (int i = 0; i < kOffsetSamples; ++i) {
        const uint64_t before = m_clock.now_ns();
        int32_t result = read_info();
        if (result != kResultSuccess)
            return result;
        // The trip spans the whole of read_info, including its own two clock reads.
        const uint64_t trip = m_clock.now_ns() - before;
        if (trip < best_trip) {
            best_trip = trip;
            best_offset = m_clockOffset;
        }
    }
    // e.g. trips of 900, 400 and 700 ns keep the second sample's offset.
    m_clockOffset = best_offset;
    int32_t result = refresh();
    // When the status is already mapped, a second open() stops here after refreshing the info and
    // streams.
    if (result != kResultSuccess || m_status)
        return result;
    void* address = nullptr;
    uint64_t size = 0;
    result = m_transport.map_memory(kMemoryTypeStatus, &address, &size);
    if (result != kResultSuccess)
        return result;
    // The page must reach at least the state field; a smaller or null mapping is unmapped and
    // refused.
    if (!address || size < offsetof(EngineStatus, state)) {
        m_transport.unmap_memory(kMemoryTypeStatus, address);
        return kResultBadArgument;
    }
    m_status = static_cast<const EngineStatus*>(address);
    const uint32_t version = __atomic_load_n(&m_status->version, __ATOMIC_RELAXED);
    // State and startCount are trusted only from status version 3 and when the page reaches the
    // discontinuities field; the counter needs the full struct at the current version.
    m_statusHasState = size >= offsetof(EngineStatus, discontinuities) && version >= 3;
    m_statusHasBreaks = size >= sizeof(EngineStatus) && version >= kEngineStatusVersion;
    // Baseline, so that discontinuities() counts only the breaks since open.
    m_breaksAtOpen = m_statusHasBreaks ? __atomic_load_n(&m_status->discontinuities, __ATOMIC_ACQUIRE) : 0;
    return kResultSuccess;
}

int32_t EngineClient::refresh()
{
    const int64_t offset = m_clockOffset; // keep the best measurement from open()
    int32_t result = read_info();
    m_clockOffset = offset;
    if (result != kResultSuccess)
        return result;
    // Built in a local vector so that a failing call leaves the previous m_streams in place.
    std::vector<StreamInfo> streams;
    for (uint32_t index = 0; index < m_info.streamCount; ++index) {
        StreamInfo info{};
        size_t size = sizeof(info);
        const uint64_t in = index;
        result = m_transport.call_method(kSelectorGetStreamInfo, &in, 1, nullptr, 0, nullptr, nullptr, &info, &size);
        if (result == kResultNotFound)
            break; // the engine lost streams since the info was read
        if (result != kResultSuccess)
            return result;
        streams.push_back(info);
    }
    m_streams = std::move(streams);
    return kResultSuccess;
}

int32_t EngineClient::set_sample_rate(uint32_t rate_hz)
{
    // Sends the rate with the first available stream's current format; when no stream is available
    // nothing is sent and only the refresh happens.
    for (const StreamInfo& stream : m_streams) {
        if (!stream.available)
            continue;
        FormatRequest request{};
        request.streamID = stream.streamID;
        request.format = stream.format;
        request.rateWhole = rate_hz;
        int32_t result = m_transport.call_method(kSelectorSetStreamFormat, nullptr, 0, &request, sizeof(request),
                                                 nullptr, nullptr, nullptr, nullptr);
        if (result != kResultSuccess)
            return result;
        // One stream carries the engine's rate; the driver applies it to all.
        break;
    }
    // Refreshes so that m_info and m_streams show the engine after the change.
    return refresh();
}

int32_t EngineClient::clock_source(ControlInfo* info, uint32_t* index)
{
    // Walks the controls in index order and stops at the first whose subType matches. *info then
    // holds that control; on kResultNotFound it holds the last one read, and with no controls it
    // is untouched.
    for (uint32_t i = 0; i < m_info.controlCount; ++i) {
        const uint64_t in = i;
        size_t size = sizeof(ControlInfo);
        int32_t result = m_transport.call_method(kSelectorGetControlInfo, &in, 1, nullptr, 0, nullptr, nullptr, info,
                                                 &size);
        if (result != kResultSuccess)
            return result;
        if (info->subType == 0x636C636B) { // 'clck'
            *index = i;
            return kResultSuccess;
        }
    }
    return kResultNotFound;
}

int32_t EngineClient::set_control_value(uint32_t index, int32_t value)
{
    // The value's bits pass as an unsigned 32-bit number so it is not sign-extended; e.g. -1 goes
    // as 0xFFFFFFFF.
    const uint64_t in[2] = {index, uint64_t(uint32_t(value))};
    return m_transport.call_method(kSelectorSetControlValue, in, 2, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

// ---- starting and stopping --------------------------------------------------------------------------

int32_t EngineClient::register_buffers(StreamDirection direction, std::vector<Buffer>& into)
{
    for (const StreamInfo& stream : m_streams) {
        // Skips streams of the other direction, unavailable ones and ones without channels.
        if (stream.direction != direction || !stream.available || stream.format.numChannels == 0)
            continue;
        Buffer buffer;
        buffer.stream_id = stream.streamID;
        buffer.channels = stream.format.numChannels;
        // Bytes of one I/O cycle of float samples: e.g. 256 frames × 2 channels × 4 bytes = 2048.
        const uint64_t in[3] = {stream.streamID, uint64_t(m_ioFrames) * buffer.channels * sizeof(float), kBufferSet};
        uint64_t out = 0;
        uint32_t out_count = 1;
        int32_t result = m_transport.call_method(kSelectorRegisterBuffer, in, 3, nullptr, 0, &out, &out_count, nullptr,
                                                 nullptr);
        if (result != kResultSuccess)
            return result;
        // The engine answers with the memory type under which this buffer is mapped.
        buffer.memory_type = uint32_t(out);
        void* address = nullptr;
        result = m_transport.map_memory(buffer.memory_type, &address, &buffer.mapped_size);
        // A mapping smaller than the requested size counts as a failure.
        if (result == kResultSuccess && (!address || buffer.mapped_size < in[1]))
            result = kResultBadArgument;
        // Only this stream's buffer is undone here; buffers already pushed into `into` stay for
        // the caller to release, as start() does.
        if (result != kResultSuccess) {
            const uint64_t type = buffer.memory_type;
            m_transport.call_method(kSelectorUnregisterBuffer, &type, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
            if (address)
                m_transport.unmap_memory(buffer.memory_type, address);
            return result;
        }
        buffer.samples = static_cast<float*>(address);
        into.push_back(buffer);
    }
    return kResultSuccess;
}

void EngineClient::release_buffers(std::vector<Buffer>& buffers)
{
    // Unregisters each buffer before unmapping it; clearing the vector makes a second call do
    // nothing.
    for (const Buffer& buffer : buffers) {
        const uint64_t type = buffer.memory_type;
        m_transport.call_method(kSelectorUnregisterBuffer, &type, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
        m_transport.unmap_memory(buffer.memory_type, buffer.samples);
    }
    buffers.clear();
}

int32_t EngineClient::start(const IoOptions& options)
{
    // Another start while started changes nothing, not even the stored options.
    if (m_started)
        return kResultSuccess;
    // Needs open() to have read a usable engine and mapped its status.
    if (m_info.framesPerBuffer == 0 || m_info.sampleRateWhole == 0 || !m_status)
        return kResultNotReady;
    m_options = options;
    // Maps the queue at most once per client: later starts reuse it, and once it has been dropped
    // it stays dropped.
    map_io_queue();
    // Output is written up to two cycles plus the safety offset ahead, and must stay within half
    // the ring (the engine's erase head works up to half a ring behind the head).
    const uint32_t half = m_info.framesPerBuffer / 2;
    // Three cycles plus the offset must fit in half the ring; e.g. 4096 frames and offset 48 give
    // half 2048 and room (2048 - 48) / 3 = 666, so io_frames 512 stays 512, 1024 becomes 666, and
    // a room of 0 still gives 1.
    const uint32_t room = half > m_info.outputSampleOffset ? (half - m_info.outputSampleOffset) / 3 : 0;
    m_ioFrames = std::max<uint32_t>(1, std::min(options.io_frames, room));
    int32_t result = kResultSuccess;
    if (options.output)
        result = register_buffers(kDirectionOutput, m_output);
    if (result == kResultSuccess && options.input)
        result = register_buffers(kDirectionInput, m_input);
    if (result == kResultSuccess)
        result = m_transport.call_method(kSelectorStartClient, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                                         nullptr);
    // Any failure releases both directions, including buffers that were already registered.
    if (result != kResultSuccess) {
        release_buffers(m_output);
        release_buffers(m_input);
        return result;
    }
    m_started = true;
    // The next ready() places the frames afresh, and the late-output count starts again from zero.
    m_placed = false;
    m_lateOutput = 0;
    // The run the I/O is placed in: the hardware runs once StartClient answered.
    const int64_t offset = m_clockOffset;
    if (read_info() == kResultSuccess)
        m_runStart = m_info.startCount;
    m_clockOffset = offset;
    return kResultSuccess;
}

int32_t EngineClient::stop()
{
    if (!m_started)
        return kResultSuccess;
    // Cleared before the call, so the client counts as stopped even when StopClient fails; the
    // buffers are released either way and the call's result is returned.
    m_started = false;
    int32_t result =
        m_transport.call_method(kSelectorStopClient, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    release_buffers(m_output);
    release_buffers(m_input);
    return result;
}

int32_t EngineClient::check_status()
{
    if (!m_started)
        return kResultNotReady;
    // Pages too old to carry the state fall back to asking the engine through the method.
    if (!m_statusHasState)
        return check();
    const uint32_t state = __atomic_load_n(&m_status->state, __ATOMIC_ACQUIRE);
    const uint32_t starts = __atomic_load_n(&m_status->startCount, __ATOMIC_ACQUIRE);
    // kResultOffline means the engine is not running, or it started again since this I/O began.
    return state == kEngineStateRunning && starts == m_runStart ? kResultSuccess : kResultOffline;
}

int32_t EngineClient::check()
{
    if (!m_started)
        return kResultNotReady;
    const int64_t offset = m_clockOffset; // keep the best measurement from open()
    const int32_t result = read_info();
    m_clockOffset = offset;
    if (result != kResultSuccess)
        return result;
    // The same test as check_status, but on a fresh EngineInfo from the engine.
    return m_info.state == kEngineStateRunning && m_info.startCount == m_runStart ? kResultSuccess : kResultOffline;
}

int32_t EngineClient::recover()
{
    if (!m_started)
        return kResultNotReady;
    int32_t result = refresh();
    if (result != kResultSuccess)
        return result;
    // Paused: waits one cycle and reports offline so that the caller tries again.
    if (m_info.state == kEngineStatePaused) {
        m_clock.sleep_until_ns(m_clock.now_ns() + cycle_ns());
        return kResultOffline;
    }
    if (m_info.state == kEngineStateRunning && m_info.startCount == m_runStart)
        return kResultSuccess;
    // Resumed, stopped, or started again (by this client or another) since the I/O was placed:
    // the streams may have changed; register again and start the hardware when it is not
    // running. The connection stays online, so this start counts no second client.
    release_buffers(m_output);
    release_buffers(m_input);
    // start() returns early while m_started is set, so it is cleared first.
    m_started = false;
    // start() resets the late-output count; it is carried across the restart.
    const uint64_t late = m_lateOutput;
    result = start(m_options);
    m_lateOutput = late;
    if (result == kResultSuccess) {
        m_placed = false;
        // started_again() reports this restart once.
        m_startedAgain = true;
    }
    return result;
}

uint32_t EngineClient::discontinuities() const
{
    if (!m_statusHasBreaks)
        return 0;
    // Unsigned subtraction keeps the difference right across counter wraparound.
    return __atomic_load_n(&m_status->discontinuities, __ATOMIC_ACQUIRE) - m_breaksAtOpen;
}

// ---- position -------------------------------------------------------------------------------------

uint64_t EngineClient::kernel_now()
{
    // e.g. host 1200 ns with an offset of 3800 gives kernel 5000.
    return uint64_t(int64_t(m_clock.now_ns()) + m_clockOffset);
}

uint64_t EngineClient::cycle_ns() const
{
    // Defaults apply before anything is read or started: 256 frames at 48000 Hz give 5333333 ns.
    const uint64_t rate = m_info.sampleRateWhole ? m_info.sampleRateWhole : 48000;
    const uint64_t frames = m_ioFrames ? m_ioFrames : 256;
    return frames * kNanosecondsPerSecond / rate;
}

bool EngineClient::loop_stamp(LoopStamp* stamp) const
{
    if (!m_status)
        return false;
    read_status(m_status, &stamp->count, &stamp->time);
    stamp->frames = m_info.framesPerBuffer;
    stamp->rate = m_info.sampleRateWhole;
    // A count and time that are both zero are taken as no loop stamped yet.
    return (stamp->count != 0 || stamp->time != 0) && stamp->frames != 0 && stamp->rate != 0;
}

bool EngineClient::position(uint64_t* frame)
{
    LoopStamp stamp;
    if (!loop_stamp(&stamp)) {
        if (m_status && m_placed) {
            // The engine was started again (its status was reset): frames count from 0 again.
            m_placed = false;
            m_startedAgain = true;
        }
        return false;
    }
    const uint64_t now = kernel_now();
    // A stamp later than the clock reading counts as zero elapsed; e.g. 2.5 ms elapsed at 48000 Hz
    // gives 120 frames into the loop.
    const uint64_t elapsed = now > stamp.time ? now - stamp.time : 0;
    // Rounded, as the engine does: stamps are whole nanoseconds.
    uint64_t into = uint64_t((static_cast<unsigned __int128>(elapsed) * stamp.rate + kNanosecondsPerSecond / 2)
                             / kNanosecondsPerSecond);
    // Clamped to the ring's last frame, so a late stamp never runs into the next loop's frames.
    if (into >= stamp.frames)
        into = stamp.frames - 1;
    *frame = uint64_t(stamp.count) * stamp.frames + into;
    return true;
}

bool EngineClient::host_time_of_frame(uint64_t frame, uint64_t* host_ns)
{
    LoopStamp stamp;
    if (!loop_stamp(&stamp))
        return false;
    const uint64_t base = uint64_t(stamp.count) * stamp.frames;
    // Frames before the stamped loop count as its start; e.g. count 10 and 4096 frames give base
    // 40960, so frame 41080 is 120 ahead, 120 × 1e9 / 48000 = 2500000 ns, rounded up.
    const uint64_t ahead = frame > base ? frame - base : 0;
    const uint64_t kernel_ns = stamp.time
        + uint64_t((static_cast<unsigned __int128>(ahead) * kNanosecondsPerSecond + stamp.rate - 1) / stamp.rate);
    // A host time below zero is clamped to 0.
    const int64_t host = int64_t(kernel_ns) - m_clockOffset;
    *host_ns = host > 0 ? uint64_t(host) : 0;
    return true;
}

bool EngineClient::ready()
{
    if (!m_started)
        return false;
    uint64_t head = 0;
    if (!position(&head))
        return false;
    // Placement happens on the first good position after a start or restart: output goes
    // output_lead() ahead of the head, and input starts at the head.
    if (!m_placed) {
        m_nextOutput = head + output_lead();
        m_nextInput = head;
        m_placed = true;
        // An input posted under an earlier placement no longer counts.
        m_postedInput = false;
    }
    return true;
}

bool EngineClient::started_again()
{
    // Reports the flag and clears it, so each restart is seen once.
    const bool again = m_startedAgain;
    m_startedAgain = false;
    return again;
}

uint32_t EngineClient::output_lead() const
{
    // e.g. an offset of 48 and 512-frame cycles put the output 1072 frames ahead of the head.
    return m_info.outputSampleOffset + 2 * m_ioFrames;
}

// ---- I/O ------------------------------------------------------------------------------------------

int32_t EngineClient::perform_io(uint64_t frame, bool input)
{
    // With a queue: post, wake, then wait; without one, the method does the I/O in the call.
    if (m_queue) {
        const uint32_t sequence = post_io(frame, input);
        wake_engine();
        return finish_queued_io(sequence, frame, input);
    }
    const uint64_t frames = m_info.framesPerBuffer;
    // The frame is split into its place in the ring and a loop count cut to 32 bits; e.g. with
    // 4096 frames, frame 41080 gives 120 and 10.
    const uint64_t in[6] = {frame % frames, (frame / frames) & 0xFFFFFFFFu, input ? 1u : 0u, kBufferSet, 0, 0};
    return m_transport.call_method(kSelectorPerformClientIO, in, 6, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

// ---- the I/O queue --------------------------------------------------------------------------------

void EngineClient::map_io_queue()
{
    // Tried once only; a failure leaves m_queue null, so every I/O goes through the method.
    if (m_queueTried)
        return;
    m_queueTried = true;
    void* address = nullptr;
    uint64_t size = 0;
    if (m_transport.map_memory(kMemoryTypeIOQueue, &address, &size) != kResultSuccess)
        return; // an engine without queues: the method does it
    auto* queue = static_cast<IOQueue*>(address);
    // A queue of another version or slot count is unmapped and not used.
    if (!queue || size < sizeof(IOQueue) || __atomic_load_n(&queue->version, __ATOMIC_RELAXED) != kIOQueueVersion
        || __atomic_load_n(&queue->slots, __ATOMIC_RELAXED) != kIOQueueSlots) {
        m_transport.unmap_memory(kMemoryTypeIOQueue, address);
        return;
    }
    m_queue = queue;
    // Starting at the engine's result tail keeps request sequences in step with result numbering.
    m_queueNext = __atomic_load_n(&queue->resultTail, __ATOMIC_ACQUIRE);
}

void EngineClient::unmap_io_queue()
{
    if (m_queue)
        m_transport.unmap_memory(kMemoryTypeIOQueue, m_queue);
    m_queue = nullptr;
}

uint32_t EngineClient::post_io(uint64_t frame, bool input)
{
    const uint64_t frames = m_info.framesPerBuffer;
    const uint32_t first = uint32_t(frame % frames);
    const uint32_t loop = uint32_t((frame / frames) & 0xFFFFFFFFu);
    const uint32_t sequence = m_queueNext++;
    // Slots are reused in turn by sequence modulo kIOQueueSlots.
    IORequest& request = m_queue->requests[sequence % kIOQueueSlots];
    __atomic_store_n(&request.firstSampleFrame, first, __ATOMIC_RELAXED);
    __atomic_store_n(&request.loopCount, loop, __ATOMIC_RELAXED);
    __atomic_store_n(&request.input, input ? 1u : 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&request.bufferSet, kBufferSet, __ATOMIC_RELAXED);
    __atomic_store_n(&request.sequence, sequence, __ATOMIC_RELAXED);
    // The fields are written relaxed and published by this seq-cst store, so the engine sees a
    // whole request once it sees the new tail.
    __atomic_store_n(&m_queue->requestTail, sequence + 1, __ATOMIC_SEQ_CST);
    return sequence;
}

// Wakes only when the engine has said it sleeps, so most cycles need no wake-up.
void EngineClient::wake_engine()
{
    // Posted, then the look whether the engine sleeps: the engine says it sleeps, then looks for
    // requests, so one of the two sees the other (one total order of the four).
    if (__atomic_load_n(&m_queue->hostSleeping, __ATOMIC_SEQ_CST))
        futex_wake_shared(&m_queue->requestTail);
}

int32_t EngineClient::finish_queued_io(uint32_t sequence, uint64_t frame, bool input)
{
    int32_t result = kResultSuccess;
    // m_queue may already be null here when an earlier wait dropped it.
    if (m_queue && wait_queued_result(sequence, &result))
        return result;
    // Given up by the engine, or no engine any more: this and every later cycle use the method,
    // whose answer says which.
    unmap_io_queue();
    // Input posted to the queue is lost with it, so read_input asks the method instead.
    m_postedInput = false;
    const uint64_t frames = m_info.framesPerBuffer;
    const uint64_t in[6] = {frame % frames, (frame / frames) & 0xFFFFFFFFu, input ? 1u : 0u, kBufferSet, 0, 0};
    return m_transport.call_method(kSelectorPerformClientIO, in, 6, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
}

bool EngineClient::wait_queued_result(uint32_t sequence, int32_t* result)
{
    for (;;) {
        const uint32_t done = __atomic_load_n(&m_queue->resultTail, __ATOMIC_ACQUIRE);
        // Signed difference, so the test holds across 32-bit wraparound; e.g. sequence 0xFFFFFFFF
        // and done 0 give 0 - 0 = 0, answered.
        if (int32_t(done - (sequence + 1)) >= 0) {
            const IOResult& slot = m_queue->results[sequence % kIOQueueSlots];
            // A slot holding another sequence no longer has this request's answer; the caller
            // falls back to the method.
            if (__atomic_load_n(&slot.sequence, __ATOMIC_RELAXED) != sequence)
                return false;
            *result = __atomic_load_n(&slot.result, __ATOMIC_RELAXED);
            return true;
        }
        // The engine has marked the queue broken: fall back.
        if (__atomic_load_n(&m_queue->broken, __ATOMIC_ACQUIRE) != 0)
            return false;
        // Say that we sleep before the last look, so an answer posted after it wakes us.
        __atomic_store_n(&m_queue->clientWaiting, 1u, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&m_queue->resultTail, __ATOMIC_SEQ_CST) == done)
            futex_wait_shared(&m_queue->resultTail, done, kQueueLookNs);
        __atomic_store_n(&m_queue->clientWaiting, 0u, __ATOMIC_RELAXED);
        if (__atomic_load_n(&m_queue->resultTail, __ATOMIC_ACQUIRE) != done)
            continue;
        // Nothing yet: an engine that has gone (or a host that died) never answers; ask once.
        EngineInfo info{};
        size_t size = sizeof(info);
        // A successful info call means the engine is still there and the wait goes on; a failure
        // gives up.
        if (m_transport.call_method(kSelectorGetEngineInfo, nullptr, 0, nullptr, 0, nullptr, nullptr, &info, &size)
            != kResultSuccess)
            return false;
    }
}

bool EngineClient::output_due()
{
    uint64_t head = 0;
    // Due once the next output is no more than output_lead() ahead of the head; e.g. a lead of
    // 1072 and next 50000 are due from head 48928.
    return ready() && position(&head) && head + output_lead() >= m_nextOutput;
}

int32_t EngineClient::write_output(InputToo input_too)
{
    if (!ready())
        return kResultNotReady;
    if (m_output.empty())
        return kResultNotFound;
    uint64_t head = 0;
    // Counts a write whose target already lies within the safety offset of the head.
    if (position(&head) && head + m_info.outputSampleOffset > m_nextOutput)
        ++m_lateOutput;
    int32_t result = kResultSuccess;
    if (input_too == InputToo::Yes && m_queue && !m_input.empty()) {
        // Both requests in one go: one wake-up of the engine, one wait for its answers.
        m_postedInput = false;
        const uint32_t output = post_io(m_nextOutput, false);
        m_postedInputSequence = post_io(m_nextInput, true);
        m_postedInputFrame = m_nextInput;
        m_postedInput = true;
        wake_engine();
        // The engine answers both together: waiting for the input's answer is one wake-up.
        int32_t input_result = kResultSuccess;
        // Its result is not used here; read_input reads it again from the slot through
        // finish_queued_io.
        wait_queued_result(m_postedInputSequence, &input_result);
        result = finish_queued_io(output, m_nextOutput, false);
    } else {
        result = perform_io(m_nextOutput, false);
    }
    if (result == kResultSuccess || result == kResultIsoTooOld)
        m_nextOutput += m_ioFrames; // the caller's samples went out, or are lost for good
    return result;
}

bool EngineClient::input_ready()
{
    uint64_t head = 0;
    // Ready once a whole cycle plus the input offset lies behind the head; e.g. next 1000, 512
    // frames and offset 32 are ready from head 1544.
    return ready() && position(&head) && head >= m_nextInput + m_ioFrames + m_info.inputSampleOffset;
}

int32_t EngineClient::read_input()
{
    if (!ready())
        return kResultNotReady;
    if (m_input.empty())
        return kResultNotFound;
    int32_t result = kResultSuccess;
    // Uses the queued request only when it was posted for this very frame and the queue still
    // exists.
    if (m_postedInput && m_postedInputFrame == m_nextInput && m_queue)
        result = finish_queued_io(m_postedInputSequence, m_nextInput, true); // answered with the output
    else
        result = perform_io(m_nextInput, true);
    // Cleared either way, so a posting is never used twice.
    m_postedInput = false;
    if (result == kResultSuccess || result == kResultIsoTooOld)
        m_nextInput += m_ioFrames;
    return result;
}

int32_t EngineClient::wait_until(bool (EngineClient::*condition)(), uint64_t limit_ns)
{
    const uint64_t deadline = m_clock.now_ns() + limit_ns;
    // Look four times per cycle: late enough not to spin, early enough to keep the lead.
    const uint64_t step = std::max<uint64_t>(cycle_ns() / 4, 50000);
    for (;;) {
        if ((this->*condition)())
            return kResultSuccess;
        const uint64_t now = m_clock.now_ns();
        if (now >= deadline)
            return kResultNotReady;
        // Never sleeps past the deadline, so the condition gets one last check at it before the
        // timeout.
        m_clock.sleep_until_ns(std::min(deadline, now + step));
    }
}

int32_t EngineClient::wait_output_due(uint64_t limit_ns)
{
    // kResultNotReady when limit_ns passes before the output is due.
    return wait_until(&EngineClient::output_due, limit_ns);
}

int32_t EngineClient::wait_input_ready(uint64_t limit_ns)
{
    // kResultNotReady when limit_ns passes before a cycle of input is ready.
    return wait_until(&EngineClient::input_ready, limit_ns);
}

} // namespace zelk_audio
