// IOAudioEngine while it runs: the state machine, client counting with the deferred stop, the
// engine timer (erase head, flush), the status with its time stamps, and the default sample hooks.

#include <IOKit/audio/IOAudioEngine.h>

#include <IOKit/IOTimerEventSource.h>
#include <IOKit/audio/IOAudioDevice.h>
#include <IOKit/audio/IOAudioEngineUserClient.h>
#include <IOKit/audio/IOAudioStream.h>
#include <kern/Clock.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000ull;

// The status words are read by other processes through shared memory: every access is atomic,
// and the loop count / loop time pair is published under the update sequence (a seqlock with
// one writer, the hardware's time-stamp callback).
UInt32 load32(const volatile UInt32* word)
{
    return __atomic_load_n(word, __ATOMIC_RELAXED);
}

void store32(volatile UInt32* word, UInt32 value)
{
    __atomic_store_n(word, value, __ATOMIC_RELAXED);
}

// Writer side of the seqlock. The sequence turns odd before the pair changes and even again, two
// higher, afterwards: from 4 it is 5 while writing and 6 when done. A reader that sees the same
// even value before and after its loads has a pair from one update. The sequence is read and then
// stored rather than atomically added, so only one writer may run at a time.
void write_loop(IOAudioEngineStatus* status, UInt32 loopCount, AbsoluteTime loopTime)
{
    const UInt32 sequence = load32(&status->fUpdateSequence);
    store32(&status->fUpdateSequence, sequence + 1);
    // Orders the odd sequence store ahead of the data stores. A reader that sees new data
    // therefore also sees an odd or later sequence on its second load.
    std::atomic_thread_fence(std::memory_order_release);
    store32(&status->fCurrentLoopCount, loopCount);
    __atomic_store_n(&status->fLastLoopTime, loopTime, __ATOMIC_RELAXED);
    // The release store of the even value publishes both data stores to a reader whose acquire
    // load sees this value.
    __atomic_store_n(&status->fUpdateSequence, sequence + 2, __ATOMIC_RELEASE);
}

// Reader side of the seqlock. It loops until one pass sees an even sequence that did not change
// across its two data loads, then hands out that pair.
void read_loop(const IOAudioEngineStatus* status, UInt32* loopCount, AbsoluteTime* loopTime)
{
    for (;;) {
        const UInt32 before = __atomic_load_n(&status->fUpdateSequence, __ATOMIC_ACQUIRE);
        const UInt32 count = load32(&status->fCurrentLoopCount);
        const AbsoluteTime time = __atomic_load_n(&status->fLastLoopTime, __ATOMIC_RELAXED);
        // Keeps both data loads ahead of the second sequence load, so a write that started during
        // them shows up as a changed sequence.
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && load32(&status->fUpdateSequence) == before) {
            *loopCount = count;
            *loopTime = time;
            return;
        }
    }
}

} // namespace

// ---- user clients -------------------------------------------------------------------------------

IOReturn IOAudioEngine::startClient(IOAudioEngineUserClient* userClient)
{
    if (!userClient)
        return kIOReturnBadArgument;
    if (isInactive() || !audioDevice)
        return kIOReturnNotAttached;
    // The online flag is set back to false if counting or the start fails. stopClient returns
    // early for a client that is not online, so it will not decrement a count that was never
    // taken.
    if (!userClient->isOnline()) {
        userClient->setOnline(true);
        IOReturn result = incrementActiveUserClients();
        if (result != kIOReturnSuccess)
            userClient->setOnline(false);
        return result;
    }
    // Already counted: a pause left the hardware stopped (Resumed) or it was stopped; the
    // client asks for it to run again.
    const IOAudioEngineState current = getState();
    // A Running or Paused engine returns success without touching the hardware. Only Resumed or
    // Stopped lead to a restart.
    if (current == kIOAudioEngineResumed || current == kIOAudioEngineStopped)
        return startAudioEngine();
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::stopClient(IOAudioEngineUserClient* userClient)
{
    if (!userClient)
        return kIOReturnBadArgument;
    // A client that is not online holds no count, so a second stop, or a stop without a start,
    // leaves the count alone.
    if (!userClient->isOnline())
        return kIOReturnSuccess;
    userClient->setOnline(false);
    return decrementActiveUserClients();
}

IOReturn IOAudioEngine::incrementActiveUserClients()
{
    // The count is taken before the start and given back if the start fails, so it only ever
    // includes clients whose start succeeded.
    numActiveUserClients.fetch_add(1);
    m_stopPending = false; // a client is back before the engine stopped: keep it running
    // A second client, or one that returns during a deferred stop, finds the engine Running and
    // needs no start.
    if (getState() == kIOAudioEngineRunning)
        return kIOReturnSuccess;
    IOReturn result = startAudioEngine();
    if (result != kIOReturnSuccess)
        numActiveUserClients.fetch_sub(1);
    return result;
}

IOReturn IOAudioEngine::decrementActiveUserClients()
{
    UInt32 count = numActiveUserClients.load();
    // Returning on zero keeps the unsigned count from wrapping to 0xFFFFFFFF.
    if (count == 0)
        return kIOReturnSuccess;
    numActiveUserClients.store(count - 1);
    if (count > 1)
        return kIOReturnSuccess;
    // The last client left while the engine is Paused, Resumed or Stopped. No output is playing,
    // so the engine stops at once.
    if (getState() != kIOAudioEngineRunning)
        return stopAudioEngine();
    // Let the hardware play out what the client wrote: stop one buffer from now.
    UInt32 loopCount = 0;
    AbsoluteTime loopTime = 0;
    getLoopCountAndTimeStamp(&loopCount, &loopTime);
    // The stop position is the current frame one loop later. At loop 7, frame 300, performFlush
    // stops once the stamps report loop 8 and the head reaches 300, or sooner at the deadline that
    // stopEngineAtPosition sets.
    IOAudioEnginePosition ending{getCurrentSampleFrame(), loopCount + 1};
    stopEngineAtPosition(&ending);
    return kIOReturnSuccess;
}

// ---- states -------------------------------------------------------------------------------------

IOReturn IOAudioEngine::startAudioEngine()
{
    const IOAudioEngineState current = getState();
    // Paused counts as started. A Paused engine runs again only after resumeAudioEngine moves it
    // to Resumed and a client starts it.
    if (current == kIOAudioEngineRunning || current == kIOAudioEnginePaused)
        return kIOReturnSuccess;
    if (isInactive() || !audioDevice)
        return kIOReturnNotAttached;
    // Only a start from Stopped tells the device, because a pause never reports
    // audioEngineStopped. The failure path undoes the notice in the same case only, which keeps
    // the device's starting and stopped calls paired.
    if (current == kIOAudioEngineStopped)
        audioDevice->audioEngineStarting();
    // Resetting before the hardware starts makes the first stamps count from loop 0. Loop 0 at
    // time 0 is the "no stamp yet" value that getPositionAt and getNearestStartTime refuse.
    resetStatusBuffer();
    pauseCount.store(0);
    IOReturn result = performAudioEngineStart();
    if (result != kIOReturnSuccess) {
        if (current == kIOAudioEngineStopped)
            audioDevice->audioEngineStopped();
        return result;
    }
    m_stopPending = false;
    // fetch_add returns the old value, so adding 1 gives the count that includes this start: the
    // third start publishes 3.
    const UInt32 started = m_startCount.fetch_add(1) + 1;
    if (status)
        store32(&status->fStartCount, started);
    // The state is set before armEngineTimer, which arms only while the engine is Running.
    setState(kIOAudioEngineRunning);
    sendNotification(kIOAudioEngineStartedNotification);
    armEngineTimer();
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::stopAudioEngine()
{
    const IOAudioEngineState current = getState();
    // Stopping a stopped engine sends no second audioEngineStopped to the device.
    if (current == kIOAudioEngineStopped)
        return kIOReturnSuccess;
    IOReturn result = kIOReturnSuccess;
    // Only a Running engine's hardware is stopped here. A pause has already stopped the hardware
    // for Paused and Resumed.
    if (current == kIOAudioEngineRunning)
        result = performAudioEngineStop();
    // The hardware is told to stop either way; no client I/O may reach it afterwards.
    lockAllStreams();
    setState(kIOAudioEngineStopped);
    unlockAllStreams();
    // With the flag cleared and the timer cancelled, no pending flush can stop the engine a second
    // time.
    m_stopPending = false;
    if (engineTimer)
        engineTimer->cancelTimeout();
    if (audioDevice)
        audioDevice->audioEngineStopped();
    sendNotification(kIOAudioEngineStoppedNotification);
    return result;
}

IOReturn IOAudioEngine::pauseAudioEngine()
{
    // Every pause is counted, even one that changes no state. Each pause must be matched by a
    // resume before the engine reaches Resumed.
    pauseCount.fetch_add(1);
    const IOAudioEngineState current = getState();
    if (current == kIOAudioEngineRunning) {
        IOReturn result = performAudioEngineStop();
        if (result != kIOReturnSuccess)
            return result;
    }
    // For Paused or Stopped only the count changes.
    if (current == kIOAudioEngineRunning || current == kIOAudioEngineResumed) {
        // Waits for I/O in flight; none starts until the engine runs again.
        lockAllStreams();
        setState(kIOAudioEnginePaused);
        unlockAllStreams();
        if (engineTimer)
            engineTimer->cancelTimeout();
        sendNotification(kIOAudioEnginePausedNotification);
        // The buffers are zeroed after the state has left Running, and performClientIO refuses I/O
        // unless the state is Running.
        clearAllSampleBuffers();
    }
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::resumeAudioEngine()
{
    const UInt32 count = pauseCount.load();
    if (count == 0)
        return kIOReturnSuccess; // a resume without a pause changes nothing
    pauseCount.store(count - 1);
    // With two pauses, the first resume goes from 2 to 1 and changes nothing. The second goes from
    // 1 to 0 and moves Paused to Resumed. The hardware stays stopped until a client starts it.
    if (count == 1 && getState() == kIOAudioEnginePaused) {
        setState(kIOAudioEngineResumed);
        sendNotification(kIOAudioEngineResumedNotification);
    }
    return kIOReturnSuccess;
}

// Default hardware hooks do nothing and report success.
IOReturn IOAudioEngine::performAudioEngineStart()
{
    return kIOReturnSuccess;
}

IOReturn IOAudioEngine::performAudioEngineStop()
{
    return kIOReturnSuccess;
}

void IOAudioEngine::setState(IOAudioEngineState newState)
{
    // The state is kept in three places: the member, the shared status (a release store, so
    // readers also see earlier status writes), and the registry property as a 32-bit number.
    state.store(newState);
    if (status)
        __atomic_store_n(&status->fEngineState, UInt32(newState), __ATOMIC_RELEASE);
    setProperty(kIOAudioEngineStateKey, static_cast<unsigned long long>(newState), 32);
}

void IOAudioEngine::setRunEraseHead(bool erase)
{
    runEraseHead.store(erase);
    // Turning erasing on while Running arms an idle timer. Turning it off lets the next firing end
    // without re-arming, unless a stop is pending.
    if (erase && getState() == kIOAudioEngineRunning && engineTimer && !engineTimer->isArmed())
        engineTimer->setTimeout(getTimerIntervalNs());
}

void IOAudioEngine::lockAllStreams()
{
    for (IOAudioStream* stream : audioStreams())
        stream->lockStreamForIO();
}

void IOAudioEngine::unlockAllStreams()
{
    for (IOAudioStream* stream : audioStreams())
        stream->unlockStreamForIO();
}

// ---- the engine timer ---------------------------------------------------------------------------

uint64_t IOAudioEngine::getTimerIntervalNs()
{
    // Worked example: 512 frames at 48000 Hz is 512 × 10^9 / 48000 = 10,666,666 ns per buffer,
    // which is then divided by kNumErasesPerBuffer. Multiplying before dividing keeps the
    // whole-nanosecond precision.
    const uint64_t frames = numSampleFramesPerBuffer.load();
    const uint64_t rate = sampleRateWhole.load();
    if (frames == 0 || rate == 0)
        return 10 * 1000 * 1000; // not configured: look again in 10 ms
    return frames * kNanosecondsPerSecond / rate / kNumErasesPerBuffer;
}

void IOAudioEngine::armEngineTimer()
{
    if (!engineTimer)
        return;
    // The timer is armed for either job: erasing while Running, or watching a deferred stop in any
    // state.
    if ((getState() == kIOAudioEngineRunning && runEraseHead.load()) || m_stopPending)
        engineTimer->setTimeout(getTimerIntervalNs());
}

void IOAudioEngine::engineTimerFired(OSObject* owner, IOTimerEventSource*)
{
    auto* engine = static_cast<IOAudioEngine*>(owner);
    // Erasing comes first and arming last, so armEngineTimer sees m_stopPending as performFlush
    // left it.
    engine->performErase();
    engine->performFlush();
    engine->armEngineTimer();
}

void IOAudioEngine::performErase()
{
    if (!runEraseHead.load() || getState() != kIOAudioEngineRunning || !status)
        return;
    const UInt32 frames = numSampleFramesPerBuffer.load();
    if (frames == 0)
        return;
    std::vector<IOAudioStream*> outputs;
    for (IOAudioStream* stream : audioStreams()) {
        if (stream->getDirection() == kIOAudioStreamDirectionOutput && stream->getMixBuffer())
            outputs.push_back(stream);
    }
    // The head is read with the output streams locked: no client writes ahead of a newer head
    // while the range behind the one read here is erased.
    for (IOAudioStream* stream : outputs)
        stream->lockStreamForIO();
    UInt32 current = getCurrentSampleFrame();
    // A head at or past the end of the ring is treated as frame 0.
    if (current >= frames)
        current = 0;
    UInt32 eraseHead = load32(&status->fEraseHeadSampleFrame);
    // Never erase further back than half a buffer: the ring positions further behind the head
    // are the ones clients are already filling for the next loop (a late timer must not wipe
    // them). Clients stay within half a buffer ahead of the head.
    if ((current + frames - eraseHead) % frames > frames / 2)
        eraseHead = (current + frames - frames / 2) % frames;
    for (IOAudioStream* stream : outputs) {
        const IOAudioStreamFormat* format = stream->getFormat();
        // When the head equals the erase head nothing is erased. A wrapped range is erased in two
        // parts.
        if (current > eraseHead) {
            eraseOutputSamples(stream->getMixBuffer(), stream->getSampleBuffer(), eraseHead, current - eraseHead,
                               format, stream);
        } else if (current < eraseHead) {
            eraseOutputSamples(stream->getMixBuffer(), stream->getSampleBuffer(), eraseHead, frames - eraseHead,
                               format, stream);
            if (current > 0)
                eraseOutputSamples(stream->getMixBuffer(), stream->getSampleBuffer(), 0, current, format, stream);
        }
    }
    // The next pass starts erasing where this one ended.
    store32(&status->fEraseHeadSampleFrame, current);
    for (IOAudioStream* stream : outputs)
        stream->unlockStreamForIO();
}

void IOAudioEngine::stopEngineAtPosition(const IOAudioEnginePosition* endingPosition)
{
    if (!endingPosition)
        return;
    // A later call replaces both the earlier position and its deadline.
    m_stopPosition = *endingPosition;
    // A hardware that stopped sending time stamps must not keep the engine running for ever.
    m_stopDeadline = kern::deadline_after(2 * kNumErasesPerBuffer * getTimerIntervalNs());
    m_stopPending = true;
    armEngineTimer();
}

void IOAudioEngine::performFlush()
{
    if (!m_stopPending)
        return;
    // An engine that is not Running is due at once. Otherwise the stop is due at the deadline or
    // when the reported position reaches the stop position.
    bool due = getState() != kIOAudioEngineRunning || kern::now_ns() >= m_stopDeadline;
    if (!due) {
        UInt32 loopCount = 0;
        AbsoluteTime loopTime = 0;
        getLoopCountAndTimeStamp(&loopCount, &loopTime);
        // With a stop at loop 8, frame 300: loop 8, frame 299 is not due; loop 8, frame 300 is
        // due; so is loop 9, frame 0.
        due = loopCount > m_stopPosition.fLoopCount
              || (loopCount == m_stopPosition.fLoopCount && getCurrentSampleFrame() >= m_stopPosition.fSampleFrame);
    }
    if (!due)
        return;
    m_stopPending = false;
    // The pending flag is cleared either way. The engine stops only if no client has come back,
    // and the timer no longer re-arms for the flush.
    if (numActiveUserClients.load() == 0)
        stopAudioEngine();
}

// ---- status and time ----------------------------------------------------------------------------

void IOAudioEngine::takeTimeStamp(bool incrementLoopCount, AbsoluteTime* timestamp)
{
    if (!status)
        return;
    // A stamp passed in by the caller is used; without one the current clock is used.
    const AbsoluteTime when = timestamp ? *timestamp : kern::now_ns();
    // The loop count is read and then written in two steps, which relies on the single writer.
    const UInt32 loopCount = load32(&status->fCurrentLoopCount) + (incrementLoopCount ? 1 : 0);
    write_loop(status, loopCount, when);
}

void IOAudioEngine::markDiscontinuity()
{
    if (status)
        __atomic_fetch_add(&status->fDiscontinuityCount, 1u, __ATOMIC_RELEASE);
}

IOReturn IOAudioEngine::getLoopCountAndTimeStamp(UInt32* loopCount, AbsoluteTime* timestamp)
{
    if (!loopCount || !timestamp)
        return kIOReturnBadArgument;
    if (!status)
        return kIOReturnNotReady;
    read_loop(status, loopCount, timestamp);
    return kIOReturnSuccess;
}

// Both values are reset through write_loop, so a reader never sees half a reset.
void IOAudioEngine::resetStatusBuffer()
{
    if (!status)
        return;
    write_loop(status, 0, 0);
    store32(&status->fEraseHeadSampleFrame, 0);
}

// Estimates the absolute frame at now from the last wrap stamp. With 512 frames, 48000 Hz, loop 3
// and now 5,000,000 ns after the stamp: (5·10^6 × 48000 + 5·10^8) / 10^9 = 240, giving 3 × 512 +
// 240 = 1776.
bool IOAudioEngine::getPositionAt(uint64_t now, uint64_t* absoluteFrame)
{
    UInt32 loopCount = 0;
    AbsoluteTime loopTime = 0;
    if (!absoluteFrame || getLoopCountAndTimeStamp(&loopCount, &loopTime) != kIOReturnSuccess)
        return false;
    const uint64_t frames = numSampleFramesPerBuffer.load();
    const uint64_t rate = sampleRateWhole.load();
    if ((loopCount == 0 && loopTime == 0) || frames == 0 || rate == 0)
        return false;
    // A now earlier than the stamp counts as the moment of the wrap itself.
    const uint64_t elapsed = now > loopTime ? now - loopTime : 0;
    // Rounded: time stamps are whole nanoseconds, so a frame's exact time may be a fraction
    // earlier than its stamp says.
    uint64_t into = static_cast<uint64_t>((static_cast<unsigned __int128>(elapsed) * rate + kNanosecondsPerSecond / 2)
                                          / kNanosecondsPerSecond);
    if (into >= frames)
        into = frames - 1; // the next wrap's time stamp is late: the head cannot be past it
    *absoluteFrame = uint64_t(loopCount) * frames + into;
    return true;
}

// ---- samples ------------------------------------------------------------------------------------

IOReturn IOAudioEngine::clipOutputSamples(const void*, void*, UInt32, UInt32, const IOAudioStreamFormat*,
                                          IOAudioStream*)
{
    // The default clip and convert hooks are not provided and report Unsupported.
    return kIOReturnUnsupported;
}

IOReturn IOAudioEngine::convertInputSamples(const void*, void*, UInt32, UInt32, const IOAudioStreamFormat*,
                                            IOAudioStream*)
{
    return kIOReturnUnsupported;
}

IOReturn IOAudioEngine::eraseOutputSamples(const void* mixBuf, void* sampleBuf, UInt32 firstSampleFrame,
                                           UInt32 numSampleFrames, const IOAudioStreamFormat* streamFormat,
                                           IOAudioStream* audioStream)
{
    if (!streamFormat)
        return kIOReturnBadArgument;
    const uint64_t channels = streamFormat->fNumChannels;
    const uint64_t first = firstSampleFrame;
    const uint64_t count = numSampleFrames;
    // The mix buffer holds one float per channel per frame. With 2 channels, first frame 10 and 5
    // frames, bytes 80 to 120 are cleared. The range is cut at the stream's mix buffer size when
    // that size is known, and is otherwise unlimited.
    if (mixBuf) {
        const uint64_t limit = audioStream && audioStream->getMixBufferSize() ? audioStream->getMixBufferSize()
                                                                               : UINT64_MAX;
        const uint64_t begin = first * channels * sizeof(float);
        const uint64_t end = std::min<uint64_t>((first + count) * channels * sizeof(float), limit);
        if (end > begin)
            std::memset(static_cast<char*>(const_cast<void*>(mixBuf)) + begin, 0, end - begin);
    }
    const uint64_t frames = numSampleFramesPerBuffer.load();
    // The sample format is not known here, so bytes per frame come from size / frames: 4096 bytes
    // over 512 frames is 8. This needs a stream, a nonzero size and nonzero frames.
    if (sampleBuf && audioStream && audioStream->getSampleBufferSize() && frames) {
        const uint64_t size = audioStream->getSampleBufferSize();
        const uint64_t bytesPerFrame = size / frames;
        const uint64_t begin = first * bytesPerFrame;
        const uint64_t end = std::min<uint64_t>((first + count) * bytesPerFrame, size);
        if (end > begin)
            std::memset(static_cast<char*>(sampleBuf) + begin, 0, end - begin);
    }
    return kIOReturnSuccess;
}

void IOAudioEngine::clearAllSampleBuffers()
{
    for (IOAudioStream* stream : audioStreams())
        stream->clearSampleBuffer();
}
