// The engine user client's protocol over the rig, through the in-process transport and the
// Core Audio client library: info, buffers, I/O checks, the loopback round trip, mixing, format
// changes and recovery after a pause.

#include "AudioTestRig.h"

#include <IOKit/IOWorkLoop.h>
#include <zelk_audio/EngineClient.h>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace rig;
using namespace zelk_audio;

namespace {

// A connection opened on the rig, closed at the end of the test.
struct Connection {
    // Members are built in declaration order, so the client is opened on the rig before the
    // transport is made from it. The destructor closes that same client.
    explicit Connection(Rig& rig) : rig(rig), client(rig.open()), transport(client) {}
    ~Connection() { rig.close(client); }

    // Passes scalar inputs only. When out is given, room for one scalar output is offered;
    // otherwise none is. No struct goes in or out, and the method's code is returned as the
    // transport gives it.
    int32_t call(uint32_t selector, std::vector<uint64_t> in, uint64_t* out = nullptr)
    {
        uint32_t count = out ? 1 : 0;
        return transport.call_method(selector, in.data(), uint32_t(in.size()), nullptr, 0, out, out ? &count : nullptr,
                                     nullptr, nullptr);
    }
    // Asks for client I/O with the first frame, the loop and an input flag of 1 or 0. The fourth
    // word, the buffer set, and the last two words are 0.
    int32_t io(uint64_t first, uint64_t loop, bool input)
    {
        return call(kSelectorPerformClientIO, {first, loop, input ? 1u : 0u, 0, 0, 0});
    }

    Rig& rig;
    IOAudioEngineUserClient* client;
    InProcessTransport transport;
};

// The 24-bit sample the test plays on `channel` at absolute frame `frame` (never 0).
int32_t test_sample(uint64_t frame, uint32_t channel)
{
    // frame × 2 + channel + 1 differs for every frame with channel 0 or 1 and is never 0. The
    // multiply and the xor-shift after it spread it over the word, so neighbouring frames get
    // unrelated samples.
    uint64_t x = (frame * 2 + channel + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    // The low 24 bits less 0x800000 give a signed value from −0x800000 to 0x7FFFFF.
    int32_t v = int32_t(x & 0xFFFFFF) - 0x800000;
    // Zero becomes 1, so no played sample can look like the silence the loopback returns for
    // frames that were never played.
    return v == 0 ? 1 : v;
}

} // namespace

TEST(AudioEngineUserClient, DescribesTheEngineAndItsStreams)
{
    Rig rig;
    Connection c(rig);
    // The rig's own clock, which is why the uptime below equals kern::now_ns exactly.
    RigHostClock clock(rig);
    EngineClient client(c.transport, clock);
    ASSERT_EQ(client.open(), kResultSuccess);

    const EngineInfo& info = client.info();
    EXPECT_EQ(info.protocolVersion, kEngineProtocolVersion);
    EXPECT_EQ(info.state, kEngineStateStopped);
    EXPECT_EQ(info.framesPerBuffer, kFrames);
    EXPECT_EQ(info.sampleRateWhole, kRate);
    EXPECT_EQ(info.outputSampleOffset, kOutputOffset);
    EXPECT_EQ(info.inputSampleOffset, kInputOffset);
    EXPECT_EQ(info.uptimeNs, kern::now_ns());
    ASSERT_EQ(client.streams().size(), 2u);
    const StreamInfo& out = client.streams()[0];
    const StreamInfo& in = client.streams()[1];
    EXPECT_EQ(out.direction, kDirectionOutput);
    EXPECT_EQ(in.direction, kDirectionInput);
    EXPECT_NE(out.streamID, in.streamID);
    EXPECT_EQ(out.streamID, rig.engine()->output()->getStreamID());
    EXPECT_EQ(out.format.numChannels, 2u);
    EXPECT_EQ(out.format.sampleFormat, 0x6C70636Du);
    EXPECT_EQ(out.format.bitDepth, 24u);
    EXPECT_EQ(out.available, 1u);

    // The status is lent read-only; a stream index past the end is not found.
    EXPECT_TRUE(c.transport.read_only(kMemoryTypeStatus));
    // Index 2 is one past the two streams. Room for the struct output is offered, but the answer
    // is NotFound.
    StreamInfo none{};
    size_t size = sizeof(none);
    const uint64_t index = 2;
    EXPECT_EQ(c.transport.call_method(kSelectorGetStreamInfo, &index, 1, nullptr, 0, nullptr, nullptr, &none, &size),
              kResultNotFound);
    // kSelectorCount is not itself a method, so calling it is a bad argument.
    EXPECT_EQ(c.call(kSelectorCount, {}), kResultBadArgument);
    EXPECT_EQ(c.call(kSelectorStartClient, {1}), kResultBadArgument) << "counts are checked";
}

// A buffer must be a whole number of frames of one stream, at least one frame and at most one
// ring; frame is kChannels floats.
TEST(AudioEngineUserClient, RegistersOnlyWholeFramesOfAStreamWithinOneBuffer)
{
    Rig rig;
    Connection c(rig);
    const uint64_t out = rig.engine()->output()->getStreamID();
    const uint64_t frame = kChannels * sizeof(float);
    struct Case {
        const char* what;
        uint64_t stream;
        uint64_t size;
        int32_t expected;
    };
    const Case cases[] = {
        {"unknown stream", 99, 64 * frame, kResultNotFound},
        {"no bytes", out, 0, kResultBadArgument},
        {"half a frame", out, 64 * frame + 4, kResultBadArgument},
        {"more than the ring", out, (kFrames + 1) * frame, kResultBadArgument},
        {"a whole ring", out, kFrames * frame, kResultSuccess},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        uint64_t type = 0;
        // Half a frame (4 bytes past 64 frames) and one frame more than the ring are both refused
        // with BadArgument.
        EXPECT_EQ(c.call(kSelectorRegisterBuffer, {k.stream, k.size, 0}, &type), k.expected);
        if (k.expected == kResultSuccess) {
            // The returned word is a memory type for map_memory, at or above the first buffer
            // type. The mapping is writable and exactly the registered size.
            EXPECT_GE(type, kMemoryTypeFirstBuffer);
            void* address = nullptr;
            uint64_t mapped = 0;
            ASSERT_EQ(c.transport.map_memory(uint32_t(type), &address, &mapped), kResultSuccess);
            EXPECT_EQ(mapped, k.size);
            EXPECT_FALSE(c.transport.read_only(uint32_t(type)));
            static_cast<float*>(address)[0] = 0.5f; // the client writes its buffer
            uint64_t again = 0;
            // The same stream in the same set is refused as busy, while set 1 takes a second
            // buffer.
            EXPECT_EQ(c.call(kSelectorRegisterBuffer, {k.stream, k.size, 0}, &again), int32_t(kIOReturnBusy));
            EXPECT_EQ(c.call(kSelectorRegisterBuffer, {k.stream, k.size, 1}, &again), kResultSuccess)
                << "another buffer set";
            // Unregistering removes the type, so a second unregister and a fresh mapping both
            // answer NotFound.
            EXPECT_EQ(c.call(kSelectorUnregisterBuffer, {type}), kResultSuccess);
            EXPECT_EQ(c.call(kSelectorUnregisterBuffer, {type}), kResultNotFound);
            void* gone = nullptr;
            EXPECT_EQ(c.transport.map_memory(uint32_t(type), &gone, &mapped), kResultNotFound);
            EXPECT_EQ(static_cast<float*>(address)[0], 0.5f) << "the client's mapping outlives the registration";
        }
    }
}

TEST(AudioEngineUserClient, RefusesIoUntilRunningAndStampedAndOutsideOneBuffer)
{
    Rig rig;
    Connection c(rig);
    const uint64_t out = rig.engine()->output()->getStreamID();
    uint64_t type = 0;
    // One 64-frame output buffer in set 0, and no input buffer.
    ASSERT_EQ(c.call(kSelectorRegisterBuffer, {out, 64 * kChannels * sizeof(float), 0}, &type), kResultSuccess);

    EXPECT_EQ(c.io(0, 0, false), kResultNotReady) << "not started";
    ASSERT_EQ(c.call(kSelectorStartClient, {}), kResultSuccess);
    // The client is started, but the rig clock has not run, so there is no time stamp yet.
    EXPECT_EQ(c.io(0, 0, false), kResultNotReady) << "no time stamp yet";
    rig.advance_frames(2 * kFrames + 100); // head at loop 2, frame 100
    EXPECT_EQ(c.io(kFrames, 0, false), kResultBadArgument) << "first frame outside the ring";
    // Set 0 has no input buffer, so the call answers NotFound rather than a timing result.
    EXPECT_EQ(c.io(0, 0, true), kResultNotFound) << "no input buffer in the set";

    struct Case {
        uint64_t loop;
        uint64_t first;
        int32_t expected;
    };
    // The head is frame 100 of loop 2. A 64-frame write from loop 3, frame 36 covers frames 36 to
    // 99, so its next frame is head + one ring; from 37 it reaches one frame past that.
    const uint64_t head = 2 * kFrames + 100;
    // Output the hardware has taken (the output offset ahead of the position) would be played a
    // lap late: refused as too old. Input behind the position is what it recorded.
    const Case cases[] = {
        {2, 100 + kOutputOffset, kResultSuccess},                 // just ahead of what it took
        {2, 100 + kOutputOffset - 1, kResultIsoTooOld},           // one frame into it
        {3, 100 - 64, kResultSuccess},                            // ends exactly one ring ahead
        {3, 100 - 63, kResultIsoTooNew},                          // one frame more
        {1, 100, kResultIsoTooOld},                               // one ring behind
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "loop " << k.loop << " first " << k.first << " head " << head);
        EXPECT_EQ(c.io(k.first, k.loop, false), k.expected);
    }

    // Paused answers Offline, and Resumed does too: I/O needs the engine Running.
    rig.engine()->pauseAudioEngine();
    EXPECT_EQ(c.io(150, 2, false), kResultOffline);
    rig.engine()->resumeAudioEngine();
    EXPECT_EQ(c.io(150, 2, false), kResultOffline) << "resumed is not running";
}

// For each cycle size the library plays test_sample values. Every recorded sample is compared with
// the one played a ring earlier, or with 0 before the first played frame has come round.
TEST(AudioEngineUserClient, PlaysAndRecordsSampleForSampleThroughTheLoopback)
{
    for (uint32_t io_frames : {64u, 100u, 165u}) {
        SCOPED_TRACE(testing::Message() << io_frames << " frames per cycle");
        Rig rig;
        Connection c(rig);
        RigHostClock clock(rig);
        EngineClient client(c.transport, clock);
        ASSERT_EQ(client.open(), kResultSuccess);
        ASSERT_EQ(client.start({io_frames, true, true}), kResultSuccess);
        ASSERT_EQ(client.output_stream_count(), 1u);
        ASSERT_EQ(client.input_stream_count(), 1u);
        ASSERT_EQ(client.io_frames(), io_frames);

        const uint64_t limit = 100000000; // 100 ms of rig time per wait
        // Keys are the frames whose played value was checked; the loop runs until four rings of
        // them have been seen.
        std::map<uint64_t, int32_t> recorded; // channel 1 only; channel 0 checked inline
        uint64_t first_played = UINT64_MAX;
        uint64_t mismatches = 0;
        while (recorded.size() < 4 * kFrames) {
            // Output is served whenever it is due; input is read only when no output is due.
            if (client.output_due()) {
                const uint64_t at = client.next_output_frame();
                first_played = std::min(first_played, at);
                float* samples = client.output_buffer(0);
                // Dividing by 2^23 (8388608) turns each 24-bit sample into a float in [−1, 1); the
                // reading side multiplies back and rounds.
                for (uint32_t f = 0; f < io_frames; ++f)
                    for (uint32_t ch = 0; ch < kChannels; ++ch)
                        samples[f * kChannels + ch] = float(test_sample(at + f, ch)) / 8388608.0f;
                ASSERT_EQ(client.write_output(), kResultSuccess);
                continue;
            }
            if (client.input_ready()) {
                const uint64_t at = client.next_input_frame();
                ASSERT_EQ(client.read_input(), kResultSuccess);
                const float* samples = client.input_buffer(0);
                for (uint32_t f = 0; f < io_frames; ++f) {
                    const uint64_t frame = at + f;
                    // The loopback returns output frame A as input frame A + one ring.
                    const bool played = first_played != UINT64_MAX && frame >= first_played + kFrames;
                    for (uint32_t ch = 0; ch < kChannels; ++ch) {
                        const int32_t got = int32_t(std::lrint(double(samples[f * kChannels + ch]) * 8388608.0));
                        const int32_t want = played ? test_sample(frame - kFrames, ch) : 0;
                        // Only the first five mismatches are reported, but all of them are counted
                        // for the check at the end.
                        if (got != want && mismatches < 5)
                            ADD_FAILURE() << "frame " << frame << " ch " << ch << " got " << got << " want " << want
                                          << " first played " << first_played << " next out "
                                          << client.next_output_frame();
                        mismatches += got != want;
                    }
                    if (played)
                        recorded[frame] = 1;
                }
                continue;
            }
            // With nothing due or ready, it waits up to 100 ms of rig time. The assertion fails
            // only if the wait failed and no input became ready, so a stalled engine ends the test
            // instead of looping forever.
            ASSERT_EQ(client.wait_output_due(limit) == kResultSuccess || client.input_ready(), true);
        }
        EXPECT_EQ(mismatches, 0u);
        // No output cycle was written too late.
        EXPECT_EQ(client.late_output_cycles(), 0u);
        EXPECT_EQ(client.stop(), kResultSuccess);
    }
}

TEST(AudioEngineUserClient, TwoClientsAreMixedIntoOneSum)
{
    Rig rig;
    Connection a(rig);
    Connection b(rig);
    const uint64_t out = rig.engine()->output()->getStreamID();
    // Each client writes 32 frames at frame 500 of loop 0: a fills its buffer with 0.25, b with
    // 0.5.
    const uint64_t bytes = 32 * kChannels * sizeof(float);
    uint64_t type_a = 0;
    uint64_t type_b = 0;
    ASSERT_EQ(a.call(kSelectorRegisterBuffer, {out, bytes, 0}, &type_a), kResultSuccess);
    ASSERT_EQ(b.call(kSelectorRegisterBuffer, {out, bytes, 0}, &type_b), kResultSuccess);
    void* buffer_a = nullptr;
    void* buffer_b = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(a.transport.map_memory(uint32_t(type_a), &buffer_a, &size), kResultSuccess);
    ASSERT_EQ(b.transport.map_memory(uint32_t(type_b), &buffer_b, &size), kResultSuccess);
    std::fill_n(static_cast<float*>(buffer_a), 32 * kChannels, 0.25f);
    std::fill_n(static_cast<float*>(buffer_b), 32 * kChannels, 0.5f);

    ASSERT_EQ(a.call(kSelectorStartClient, {}), kResultSuccess);
    ASSERT_EQ(b.call(kSelectorStartClient, {}), kResultSuccess);
    rig.advance_frames(10);
    ASSERT_EQ(a.io(500, 0, false), kResultSuccess);
    ASSERT_EQ(b.io(500, 0, false), kResultSuccess);
    const std::vector<int32_t>& samples = rig.engine()->output_samples();
    // output_samples holds the mix as 24-bit values shifted up 8 bits, so 0.25 + 0.5 gives 0.75 ×
    // 2^23 << 8. Frames 500 to 531 carry it, channel 1 of 531 included, and frame 532 stays 0.
    EXPECT_EQ(samples[500 * kChannels], int32_t(0.75 * 8388608) << 8);
    EXPECT_EQ(samples[531 * kChannels + 1], int32_t(0.75 * 8388608) << 8);
    EXPECT_EQ(samples[532 * kChannels], 0);

    // A lap later, with the erase head held up (its timer cannot run while the gate is held),
    // the first output of the new loop still replaces what the loop before left, and the next
    // adds to it: both clients started, then one alone.
    IOWorkLoop* loop = rig.engine()->getWorkLoop();
    loop->closeGate();
    rig.advance_frames(kFrames);
    // a's write in loop 1 replaces the 0.75 left from loop 0 with 0.25; b's write then adds its
    // 0.5.
    ASSERT_EQ(a.io(500, 1, false), kResultSuccess);
    EXPECT_EQ(samples[500 * kChannels], int32_t(0.25 * 8388608) << 8);
    EXPECT_EQ(samples[531 * kChannels + 1], int32_t(0.25 * 8388608) << 8);
    ASSERT_EQ(b.io(500, 1, false), kResultSuccess);
    EXPECT_EQ(samples[500 * kChannels], int32_t(0.75 * 8388608) << 8);
    loop->openGate();
    // The gate is open while b stops and is closed again before the next lap.
    ASSERT_EQ(b.call(kSelectorStopClient, {}), kResultSuccess);
    loop->closeGate();
    rig.advance_frames(kFrames);
    // With a alone in loop 2, its write replaces rather than adds, leaving 0.25.
    ASSERT_EQ(a.io(500, 2, false), kResultSuccess);
    EXPECT_EQ(samples[500 * kChannels], int32_t(0.25 * 8388608) << 8);
    loop->openGate();
}

TEST(AudioEngineUserClient, ChangesTheRateThroughTheConnectionAndRecoversAfterThePause)
{
    Rig rig;
    Connection c(rig);
    RigHostClock clock(rig);
    EngineClient client(c.transport, clock);
    ASSERT_EQ(client.open(), kResultSuccess);
    ASSERT_EQ(client.start({1000, true, true}), kResultSuccess);
    // The 1000 frames asked for are cut so that three cycles plus the output offset fit in half a
    // ring: (kFrames / 2 − kOutputOffset) / 3.
    EXPECT_EQ(client.io_frames(), (kFrames / 2 - kOutputOffset) / 3) << "kept within half a ring ahead";
    ASSERT_EQ(client.wait_output_due(100000000), kResultSuccess);
    ASSERT_EQ(client.write_output(), kResultSuccess);

    // 32000 is refused without reaching the driver, so after the 96000 change formatCalls holds
    // one call.
    EXPECT_EQ(client.set_sample_rate(32000), kResultBadArgument) << "not offered";
    ASSERT_EQ(client.set_sample_rate(96000), kResultSuccess);
    ASSERT_EQ(rig.engine()->formatCalls.size(), 1u);
    EXPECT_EQ(rig.engine()->formatCalls[0].rate, 96000u);
    EXPECT_EQ(client.info().sampleRateWhole, 96000u);
    EXPECT_EQ(client.info().state, kEngineStateResumed);

    // The change paused the engine: I/O is refused until the client starts it again.
    EXPECT_EQ(client.write_output(), kResultOffline);
    // recover starts the engine again: starts goes to 2 and started_again reports it, after which
    // both directions work.
    ASSERT_EQ(client.recover(), kResultSuccess);
    EXPECT_EQ(rig.engine()->getState(), kIOAudioEngineRunning);
    EXPECT_EQ(rig.engine()->starts.load(), 2);
    EXPECT_TRUE(client.started_again());
    ASSERT_EQ(client.wait_output_due(100000000), kResultSuccess);
    EXPECT_EQ(client.write_output(), kResultSuccess);
    ASSERT_EQ(client.wait_input_ready(100000000), kResultSuccess);
    EXPECT_EQ(client.read_input(), kResultSuccess);
}

TEST(AudioEngineUserClient, AClientNotDueForIoLearnsOfARestartAnotherClientMadeAndPlacesItsIoAnew)
{
    Rig rig;
    Connection ca(rig);
    Connection cb(rig);
    RigHostClock clock(rig);
    EngineClient a(ca.transport, clock);
    EngineClient b(cb.transport, clock);
    ASSERT_EQ(a.open(), kResultSuccess);
    ASSERT_EQ(b.open(), kResultSuccess);
    ASSERT_EQ(a.start({64, true, true}), kResultSuccess);
    ASSERT_EQ(b.start({64, true, true}), kResultSuccess);
    // Three rings pass, so both clients have time stamps and are ready.
    rig.advance_frames(3 * kFrames);
    ASSERT_TRUE(a.ready());
    ASSERT_TRUE(b.ready());
    EXPECT_EQ(a.check(), kResultSuccess);
    // While the engine runs on, recover has nothing to do, and started_again stays false.
    EXPECT_EQ(a.recover(), kResultSuccess) << "running on: nothing to do";
    EXPECT_FALSE(a.started_again());

    // The driver reconfigures: paused, then resumed with the hardware stopped.
    rig.engine()->pauseAudioEngine();
    EXPECT_EQ(a.check(), kResultOffline) << "the status alone stands still while paused";
    rig.engine()->resumeAudioEngine();
    // a's recover starts the hardware again, which is the engine's second start.
    ASSERT_EQ(a.recover(), kResultSuccess);
    EXPECT_TRUE(a.started_again());
    EXPECT_EQ(rig.engine()->starts.load(), 2);
    // The head moves 100 frames past the new start.
    rig.advance_frames(100);

    // b never saw the engine paused: the start count tells it that its placement is stale.
    EXPECT_EQ(b.check(), kResultOffline);
    // b's recover places its I/O anew without another hardware start, because the engine already
    // runs.
    ASSERT_EQ(b.recover(), kResultSuccess);
    EXPECT_TRUE(b.started_again());
    EXPECT_EQ(rig.engine()->starts.load(), 2) << "a running engine is not started twice";
    EXPECT_EQ(b.check(), kResultSuccess);
    ASSERT_EQ(b.wait_output_due(100000000), kResultSuccess);
    EXPECT_EQ(b.write_output(), kResultSuccess);
    uint64_t head = 0;
    ASSERT_TRUE(b.position(&head));
    // The loop count started over, so 100 frames after the new start the head is below kFrames,
    // and b's next output frame lies ahead of it.
    EXPECT_LT(head, uint64_t(kFrames)) << "frames count from the new start";
    EXPECT_GT(b.next_output_frame(), head);
}

// Once the engine is terminated, check, recover and mapping the status all answer NoDevice, and
// engine_gone accepts recover's answer.
TEST(AudioEngineUserClient, ATerminatedEngineAnswersNoDeviceToEveryCall)
{
    Rig rig;
    Connection c(rig);
    RigHostClock clock(rig);
    EngineClient client(c.transport, clock);
    ASSERT_EQ(client.open(), kResultSuccess);
    ASSERT_EQ(client.start({64, true, true}), kResultSuccess);

    rig.engine()->terminate();
    EXPECT_EQ(client.check(), kResultNoDevice);
    EXPECT_EQ(client.recover(), kResultNoDevice);
    EXPECT_TRUE(engine_gone(client.recover()));
    void* address = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(c.transport.map_memory(kMemoryTypeStatus, &address, &size), kResultNoDevice);
}

// recordedThrough is the absolute frame up to which the callbacks wrote input; an input read must
// end at or before it.
TEST(AudioEngineUserClient, InputTheHardwareHasNotRecordedYetIsNotReadyThenReadAsItComes)
{
    Rig rig;
    Connection c(rig);
    const uint64_t in = rig.engine()->input()->getStreamID();
    uint64_t type = 0;
    ASSERT_EQ(c.call(kSelectorRegisterBuffer, {in, 64 * kChannels * sizeof(float), 0}, &type), kResultSuccess);
    ASSERT_EQ(c.call(kSelectorStartClient, {}), kResultSuccess);
    rig.advance_frames(2 * kFrames + 500);

    // The callbacks have written the ring up to absolute frame 2 * kFrames + 100 only.
    rig.engine()->recordedThrough = 2 * kFrames + 100;
    // With recordedThrough at 2 × kFrames + 100, a 64-frame read from 36 ends at frame 100 and is
    // ready, while one from 37 ends a frame past it.
    EXPECT_EQ(c.io(200, 2, true), kResultNotReady) << "frames 200..263 of loop 2: past what was recorded";
    EXPECT_EQ(c.io(36, 2, true), kResultSuccess) << "ends exactly where the recording is";
    EXPECT_EQ(c.io(37, 2, true), kResultNotReady);
    rig.engine()->recordedThrough = 2 * kFrames + 400;
    // Once recordedThrough is raised to 2 × kFrames + 400, frames 300 to 363 of loop 2 are
    // recorded and the read succeeds.
    EXPECT_EQ(c.io(300, 2, true), kResultSuccess);
    EXPECT_EQ(c.io(0, 2, false), kResultNotFound) << "output is not held back by it (no output buffer here)";
}
