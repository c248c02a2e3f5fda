// The engine's family behaviour over the rig: clients start and stop it, pause/resume counting,
// configuration and format changes, time stamps, the erase head.

#include "AudioTestRig.h"

#include <IOKit/IOWorkLoop.h>

#include <gtest/gtest.h>

using namespace rig;

namespace {

// Has the shape of a gate action, so runOnGate can call it with the engine as target. It casts the
// target back to the engine and returns what pauseAudioEngine returns, so the pause runs with the
// work loop's gate held.
IOReturn pause_action(OSObject* target, void*, void*, void*, void*)
{
    return static_cast<IOAudioEngine*>(target)->pauseAudioEngine();
}

// The resume counterpart of pause_action, run the same way through runOnGate; its result is
// resumeAudioEngine's.
IOReturn resume_action(OSObject* target, void*, void*, void*, void*)
{
    return static_cast<IOAudioEngine*>(target)->resumeAudioEngine();
}

} // namespace

// Three start calls from two clients must start the hardware and the device once and post a single
// Started notification. The stop that follows the last client's leaving is held back by one
// buffer.
TEST(AudioEngineClients, FirstClientStartsTheEngineAndTheLastStopsItOneBufferLater)
{
    Rig rig;
    RigEngine* engine = rig.engine();
    IOAudioEngineUserClient* a = rig.open();
    IOAudioEngineUserClient* b = rig.open();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(engine->getState(), kIOAudioEngineStopped);

    ASSERT_EQ(rig.start(a), kIOReturnSuccess);
    EXPECT_EQ(rig.start(a), kIOReturnSuccess); // a started client counts once
    ASSERT_EQ(rig.start(b), kIOReturnSuccess);
    EXPECT_EQ(engine->getState(), kIOAudioEngineRunning);
    EXPECT_EQ(engine->getNumActiveUserClients(), 2u);
    // starts counts hardware starts, so 1 here shows that neither a's second start nor b's start
    // reached the hardware again.
    EXPECT_EQ(engine->starts.load(), 1);
    EXPECT_EQ(rig.device()->starting.load(), 1);
    EXPECT_EQ(engine->takeNotifications(), (std::vector<UInt32>{kIOAudioEngineStartedNotification}));

    EXPECT_EQ(b->stopClient(), kIOReturnSuccess);
    EXPECT_EQ(a->stopClient(), kIOReturnSuccess);
    // No client is active now, yet the state checked next is still Running.
    EXPECT_EQ(engine->getNumActiveUserClients(), 0u);
    // The last client's frames are still to be played: the engine runs on for one more buffer.
    EXPECT_EQ(engine->getState(), kIOAudioEngineRunning);
    // Half a buffer on, the deferred stop has not run and stops stays 0. After the next full
    // buffer, one and a half in all, the Stopped notification must arrive.
    rig.advance_frames(kFrames / 2);
    EXPECT_EQ(engine->stops.load(), 0);
    rig.advance_frames(kFrames);
    // Waits for the notification rather than reading the state at once, then checks that the
    // hardware and the device were each stopped exactly once.
    ASSERT_TRUE(engine->wait_for_notification(kIOAudioEngineStoppedNotification));
    EXPECT_EQ(engine->getState(), kIOAudioEngineStopped);
    EXPECT_EQ(engine->stops.load(), 1);
    EXPECT_EQ(rig.device()->stopped.load(), 1);

    rig.close(a);
    rig.close(b);
}

// Stopping and starting again inside the deferred window cancels the pending stop. Three buffers
// later the engine still runs, with one hardware start and no stop.
TEST(AudioEngineClients, AClientBackBeforeTheDeferredStopKeepsTheEngineRunning)
{
    Rig rig;
    RigEngine* engine = rig.engine();
    IOAudioEngineUserClient* a = rig.open();
    ASSERT_EQ(rig.start(a), kIOReturnSuccess);
    rig.advance_frames(100);
    ASSERT_EQ(a->stopClient(), kIOReturnSuccess);
    ASSERT_EQ(rig.start(a), kIOReturnSuccess);
    rig.advance_frames(3 * kFrames);
    EXPECT_EQ(engine->getState(), kIOAudioEngineRunning);
    EXPECT_EQ(engine->starts.load(), 1);
    EXPECT_EQ(engine->stops.load(), 0);

    // Closing a started client stops it like stopClient.
    rig.close(a);
    // The close dropped the active count to 0 just as stopClient would, so two buffers later the
    // deferred stop has happened.
    EXPECT_EQ(engine->getNumActiveUserClients(), 0u);
    rig.advance_frames(2 * kFrames);
    EXPECT_TRUE(engine->wait_for_state(kIOAudioEngineStopped));
}

// Only the clock moves here, never the frames, so the engine gets no time stamps. One buffer of
// time (frames × 1e9 / rate ns) after the stop it still runs; after two more it has stopped on
// time alone.
TEST(AudioEngineClients, HardwareWithoutTimeStampsIsStoppedAfterTwoBuffers)
{
    Rig rig;
    RigEngine* engine = rig.engine();
    IOAudioEngineUserClient* a = rig.open();
    ASSERT_EQ(rig.start(a), kIOReturnSuccess);
    ASSERT_EQ(a->stopClient(), kIOReturnSuccess);
    // Time passes but the hardware never moves or stamps.
    rig.clock().advance(uint64_t(kFrames) * 1000000000ull / kRate);
    EXPECT_EQ(engine->getState(), kIOAudioEngineRunning);
    rig.clock().advance(2 * uint64_t(kFrames) * 1000000000ull / kRate);
    EXPECT_TRUE(engine->wait_for_state(kIOAudioEngineStopped));
    rig.close(a);
}

// Pauses and resumes are counted, so two pauses need two resumes. The hardware stops on the first
// pause only, and resuming never restarts it; only a client's start does.
TEST(AudioEngineStates, PauseAndResumeCountAndLeaveTheHardwareToTheClients)
{
    Rig rig;
    RigEngine* engine = rig.engine();
    IOAudioEngineUserClient* a = rig.open();
    ASSERT_EQ(rig.start(a), kIOReturnSuccess);
    rig.advance_frames(kFrames + 10);
    // Fills the mix with 0.5 so that the clearing done by the pause can be seen. Draining the
    // Started notification leaves the comparisons below with only what pausing and resuming post.
    engine->mix().assign(engine->mix().size(), 0.5f);
    engine->takeNotifications();

    // Both pauses run under the gate through runOnGate; the second one only raises the pause count
    // to 2.
    ASSERT_EQ(engine->runOnGate(&pause_action, engine), kIOReturnSuccess);
    ASSERT_EQ(engine->runOnGate(&pause_action, engine), kIOReturnSuccess);
    EXPECT_EQ(engine->getState(), kIOAudioEnginePaused);
    EXPECT_EQ(engine->stops.load(), 1); // the hardware stops once
    EXPECT_EQ(engine->getPauseCount(), 2u);
    // Index 7 is any sample inside the mix: 0.5 turned into 0.0 shows the buffers were cleared.
    EXPECT_EQ(engine->mix()[7], 0.0f) << "pausing clears the streams' buffers";
    EXPECT_EQ(engine->takeNotifications(), (std::vector<UInt32>{kIOAudioEnginePausedNotification}));

    ASSERT_EQ(engine->runOnGate(&resume_action, engine), kIOReturnSuccess);
    // The first resume only lowers the count to 1, so the engine stays Paused and posts nothing
    // yet.
    EXPECT_EQ(engine->getState(), kIOAudioEnginePaused);
    ASSERT_EQ(engine->runOnGate(&resume_action, engine), kIOReturnSuccess);
    EXPECT_EQ(engine->getState(), kIOAudioEngineResumed);
    EXPECT_EQ(engine->starts.load(), 1) << "resume does not start the hardware";
    EXPECT_EQ(engine->takeNotifications(), (std::vector<UInt32>{kIOAudioEngineResumedNotification}));
    EXPECT_EQ(engine->runOnGate(&resume_action, engine), kIOReturnSuccess); // unbalanced: tolerated
    EXPECT_EQ(engine->getState(), kIOAudioEngineResumed);

    // The started client asks for the hardware again: a fresh start with a reset status.
    ASSERT_EQ(rig.start(a), kIOReturnSuccess);
    // From Resumed, a start reaches the hardware again, so starts goes to 2, and it zeroes the
    // loop count and last loop time in the status. The device's starting counter moves only when
    // leaving Stopped.
    EXPECT_EQ(engine->getState(), kIOAudioEngineRunning);
    EXPECT_EQ(engine->starts.load(), 2);
    EXPECT_EQ(engine->getStatus()->fCurrentLoopCount, 0u);
    EXPECT_EQ(engine->getStatus()->fLastLoopTime, 0u);
    EXPECT_EQ(rig.device()->starting.load(), 1) << "Resumed is not Stopped";
    rig.close(a);
}

// Begin sets a flag, so two begins are undone by one cancel. Cancel leaves the generation alone;
// complete raises it by exactly one and posts a single Change notification.
TEST(AudioEngineStates, CompletingAConfigurationChangeTellsTheClients)
{
    Rig rig;
    RigEngine* engine = rig.engine();
    const UInt32 generation = engine->getConfigurationGeneration();
    engine->takeNotifications();
    engine->beginConfigurationChange();
    engine->beginConfigurationChange(); // a flag, not a counter
    EXPECT_TRUE(engine->isConfigurationChangeInProgress());
    engine->cancelConfigurationChange();
    EXPECT_FALSE(engine->isConfigurationChangeInProgress());
    EXPECT_EQ(engine->getConfigurationGeneration(), generation);
    engine->beginConfigurationChange();
    engine->completeConfigurationChange();
    EXPECT_FALSE(engine->isConfigurationChangeInProgress());
    EXPECT_EQ(engine->getConfigurationGeneration(), generation + 1);
    EXPECT_EQ(engine->takeNotifications(), (std::vector<UInt32>{kIOAudioEngineChangeNotification}));
}

// Each case runs on a fresh rig with a started client. formatResult is what the driver answers,
// and formatCalls records each call that reaches the driver.
TEST(AudioStreamFormats, FormatChangesReachTheEngineOnlyWhenOffered)
{
    struct Case {
        const char* what;
        UInt32 channels;
        UInt32 rate; // 0: no rate
        IOReturn driverAnswer;
        IOReturn expected;
        bool reachesDriver;
        UInt32 rateAfter;
    };
    // Rate 32000 and 4 channels are refused before the driver is asked. 44100 is passed on, but
    // the driver's own refusal comes back.
    const Case cases[] = {
        {"offered rate", 2, 96000, kIOReturnSuccess, kIOReturnSuccess, true, 96000},
        {"format alone", 2, 0, kIOReturnSuccess, kIOReturnSuccess, true, 48000},
        {"rate not offered", 2, 32000, kIOReturnSuccess, kIOReturnBadArgument, false, 48000},
        {"channels not offered", 4, 0, kIOReturnSuccess, kIOReturnBadArgument, false, 48000},
        {"driver refuses", 2, 44100, kIOReturnBadArgument, kIOReturnBadArgument, true, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        RigEngine* engine = rig.engine();
        IOAudioEngineUserClient* a = rig.open();
        ASSERT_EQ(rig.start(a), kIOReturnSuccess);
        engine->formatResult = c.driverAnswer;
        const UInt32 generation = engine->getConfigurationGeneration();

        const IOAudioStreamFormat format = rig_format(c.channels);
        const IOAudioSampleRate rate{c.rate, 0};
        // A zero rate in the table passes no rate pointer, so only the format is changed.
        EXPECT_EQ(engine->output()->setFormat(&format, c.rate ? &rate : nullptr), c.expected);

        // A format that is not offered never reaches the driver, so formatCalls stays empty; an
        // offered one reaches it exactly once.
        ASSERT_EQ(engine->formatCalls.size(), c.reachesDriver ? 1u : 0u);
        if (c.reachesDriver) {
            const RigEngine::FormatCall& call = engine->formatCalls[0];
            EXPECT_EQ(call.stream, engine->output());
            EXPECT_EQ(call.channels, c.channels);
            EXPECT_EQ(call.rate, c.rate);
            // The driver ran with the engine Paused. Afterwards the engine is left Resumed rather
            // than Running, so clients must start it again.
            EXPECT_EQ(call.stateDuringCall, kIOAudioEnginePaused) << "the engine is paused around the change";
            EXPECT_EQ(engine->getState(), kIOAudioEngineResumed);
        } else {
            EXPECT_EQ(engine->getState(), kIOAudioEngineRunning);
        }
        // Only a successful change that carries a rate moves the sample rate. Every other case
        // keeps 48000, the driver's refusal included.
        EXPECT_EQ(engine->getSampleRate()->whole, c.rateAfter);
        EXPECT_EQ(engine->output()->getFormat()->fNumChannels, 2u);
        // The configuration generation rises by one exactly when setFormat succeeds.
        EXPECT_EQ(engine->getConfigurationGeneration(), generation + (c.expected == kIOReturnSuccess ? 1 : 0));
        rig.close(a);
    }
}

// Counted stamps raise the loop count. getPositionAt turns a time into a frame from the last stamp
// and returns false while there is none.
TEST(AudioEngineStatus, TimeStampsCountLoopsAndGiveThePosition)
{
    Rig rig;
    RigEngine* engine = rig.engine();
    uint64_t position = 0;
    EXPECT_FALSE(engine->getPositionAt(kern::now_ns(), &position)) << "no time stamp yet";

    // This first stamp is not counted: it sets the last loop time but leaves the loop count at 0.
    // A hundred frames of time after it, the position is frame 100.
    AbsoluteTime first = 5000000;
    engine->takeTimeStamp(false, &first);
    EXPECT_EQ(engine->getStatus()->fCurrentLoopCount, 0u);
    EXPECT_EQ(engine->getStatus()->fLastLoopTime, first);
    ASSERT_TRUE(engine->getPositionAt(frame_time(first, 100), &position));
    EXPECT_EQ(position, 100u);

    AbsoluteTime wrap = frame_time(first, kFrames);
    // A counted wrap stamp makes the loop count 1, so 7 frames of time after it the position is
    // kFrames + 7.
    engine->takeTimeStamp(true, &wrap);
    UInt32 loops = 0;
    AbsoluteTime when = 0;
    ASSERT_EQ(engine->getLoopCountAndTimeStamp(&loops, &when), kIOReturnSuccess);
    EXPECT_EQ(loops, 1u);
    EXPECT_EQ(when, wrap);
    ASSERT_TRUE(engine->getPositionAt(frame_time(wrap, 7), &position));
    EXPECT_EQ(position, kFrames + 7u);
    // Five buffers after a wrap stamp the head does not run on: it stops at the loop's last frame,
    // 2 × kFrames − 1.
    ASSERT_TRUE(engine->getPositionAt(frame_time(wrap, 5 * kFrames), &position));
    EXPECT_EQ(position, 2u * kFrames - 1) << "a late wrap stamp holds the head at the end of the loop";

    rig.clock().advance(123);
    // With no argument the stamp takes the rig's current time and counts it, so the loop count
    // becomes 2 and the last loop time equals now.
    engine->takeTimeStamp(); // now, counted
    EXPECT_EQ(engine->getStatus()->fCurrentLoopCount, 2u);
    EXPECT_EQ(engine->getStatus()->fLastLoopTime, kern::now_ns());
    // The update sequence is even once the stamp has been written.
    EXPECT_EQ(engine->getStatus()->fUpdateSequence % 2, 0u);

    // Resetting zeroes the loop count and the loop time, and leaves the version set to the current
    // struct version.
    engine->resetStatusBuffer();
    EXPECT_EQ(engine->getStatus()->fCurrentLoopCount, 0u);
    EXPECT_EQ(engine->getStatus()->fLastLoopTime, 0u);
    EXPECT_EQ(engine->getStatus()->fVersion, kIOAudioEngineCurrentStatusStructVersion);
}

// performErase zeroes mix frames from the previous erase point up to the play head. It records
// each range in erased as (first frame, frame count) and moves fEraseHeadSampleFrame.
TEST(AudioEngineEraseHead, ZeroesTheMixBufferBehindThePlayHeadAcrossTheWrap)
{
    Rig rig;
    RigEngine* engine = rig.engine();
    IOAudioEngineUserClient* a = rig.open();
    ASSERT_EQ(rig.start(a), kIOReturnSuccess);
    IOWorkLoop* loop = engine->getWorkLoop();
    // With the gate held the engine timer cannot run: the erases below are the test's own.
    loop->closeGate();
    engine->erased.clear();
    // Every sample of the mix is set to 1 so that the zeroed frames stand out.
    std::vector<float>& mix = engine->mix();
    mix.assign(mix.size(), 1.0f);

    rig.advance_frames(300);
    engine->performErase();
    // From frame 0 to the head at 300 is one range of 300 frames. Frame 299's channel 1 is zero
    // while frame 300 is untouched.
    EXPECT_EQ(engine->erased, (std::vector<std::pair<UInt32, UInt32>>{{0, 300}}));
    EXPECT_EQ(engine->getStatus()->fEraseHeadSampleFrame, 300u);
    EXPECT_EQ(mix[299 * kChannels + 1], 0.0f);
    EXPECT_EQ(mix[300 * kChannels], 1.0f);

    rig.advance_frames(400); // to frame 700
    engine->performErase();
    // From 700, past the end of the ring, to 100 the erase splits in two: 700 to the ring's end,
    // then 0 to 100. After it the whole ring is zero.
    rig.advance_frames(kFrames - 700 + 100); // past the wrap, to frame 100
    engine->erased.clear();
    engine->performErase();
    EXPECT_EQ(engine->erased, (std::vector<std::pair<UInt32, UInt32>>{{700, kFrames - 700}, {0, 100}}));
    for (UInt32 f = 0; f < kFrames; ++f)
        ASSERT_EQ(mix[f * kChannels], 0.0f) << "frame " << f;

    // A late erase reaches back half a buffer only: further back, clients may already have
    // written the next loop.
    mix.assign(mix.size(), 1.0f);
    // 800 frames on from frame 100 the head is at 900. The erase starts half a buffer back, at 900
    // − kFrames / 2, not at 100, and the frame just before that start keeps its 1.
    rig.advance_frames(800); // to frame 900
    engine->erased.clear();
    engine->performErase();
    EXPECT_EQ(engine->erased, (std::vector<std::pair<UInt32, UInt32>>{{900 - kFrames / 2, kFrames / 2}}));
    EXPECT_EQ(mix[(900 - kFrames / 2 - 1) * kChannels], 1.0f);
    EXPECT_EQ(mix[(900 - kFrames / 2) * kChannels], 0.0f);

    // Nothing is erased with the erase head off, or when the engine is not running.
    engine->erased.clear();
    // With the erase head switched off, and then while paused, performErase records nothing.
    engine->setRunEraseHead(false);
    rig.advance_frames(50);
    engine->performErase();
    EXPECT_TRUE(engine->erased.empty());
    engine->setRunEraseHead(true);
    engine->pauseAudioEngine();
    rig.advance_frames(50);
    engine->performErase();
    EXPECT_TRUE(engine->erased.empty());
    engine->resumeAudioEngine();
    loop->openGate();
    rig.close(a);
}
