#pragma once
// One run of zelkfw-audio against the driver's engine: prepare the engine (streams present, the
// wanted rate in force), then play a WAV, record into one, or both from the same start, through
// the Core Audio client library.
//
// Channels: the engine's channels of one direction are counted across its available streams in
// order (channel 1 is the first stream's first channel). A played file's channel c goes to
// output channel c + 1; a recording holds input channels 1 .. its channel count.
//
// Not thread-safe: one thread runs a session.

#include <zelk_audio/EngineClient.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "AudioFrames.h"
#include "Wav.h"

namespace zelkfw_audio {

struct SessionResult {
    uint64_t played = 0;           // frames of the file handed to the engine
    uint64_t recorded = 0;         // frames recorded
    uint64_t late_output_cycles = 0;
    uint64_t lost_cycles = 0;      // I/O refused as too old: those frames are silence
    uint64_t engine_restarts = 0;  // the engine was reconfigured during the run
    bool stopped = false;          // the stop flag ended the run early
};

// Late or lost I/O cycles seen during a run, reported as they happen: at `frame` (of output
// when playing, of input when only recording), with the counts of the run so far.
struct Dropout {
    uint64_t frame = 0;
    uint64_t late_output_cycles = 0;
    uint64_t lost_cycles = 0;
};

class AudioSession {
public:
    AudioSession(zelk_audio::EngineTransport& transport, zelk_audio::HostClock& clock);
    ~AudioSession();
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    // Opens the engine and waits (at most `limit_ns`) for streams with audio; with `rate` not 0
    // and not the engine's, asks for it and waits for the restart that applies it. Empty on
    // success, else what went wrong.
    std::string Prepare(uint32_t rate, uint64_t limit_ns);
    uint32_t Rate() const { return m_client.info().sampleRateWhole; }
    uint32_t InputChannels() const;
    uint32_t OutputChannels() const;

    // Plays `play` (null: nothing) and records `record_frames` frames of `record_channels`
    // channels into `recorded` (at the engine's rate), both from the same start. The file starts
    // after 300 ms of silence (right after a streaming restart, output reaches the bus only once
    // the driver's send ring has gone round once). Output continues with silence while the recording needs it; a play-only
    // run returns once the last frame has gone out.
    std::string Run(FrameSource* play, uint64_t record_frames, uint32_t record_channels, FrameSink* recorded,
                    SessionResult* result);
    // The same with the whole file and recording in memory (`recorded` gets `record_frames`
    // frames, silence where none were recorded).
    std::string Run(const WavAudio* play, uint64_t record_frames, uint32_t record_channels, WavAudio* recorded,
                    SessionResult* result);

    // A run ends early, with SessionResult::stopped, once `*stop` is true (set from a signal
    // handler, say). Null: runs to the end.
    void set_stop_flag(const std::atomic<bool>* stop) { m_stop = stop; }
    // Called on the running thread whenever a cycle was late or lost.
    void set_dropout_listener(std::function<void(const Dropout&)> listener) { m_on_dropout = std::move(listener); }

private:
    uint32_t Channels(zelk_audio::StreamDirection direction) const;
    std::string WaitSettled(uint64_t deadline_ns, bool after_generation, uint32_t generation);
    bool Recover(uint64_t deadline_ns, SessionResult* result);
    void SleepQuarterCycle();
    void ReportDropout(const SessionResult& result, uint64_t frame);

    zelk_audio::HostClock& m_clock;
    zelk_audio::EngineClient m_client;
    const std::atomic<bool>* m_stop = nullptr;
    std::function<void(const Dropout&)> m_on_dropout;
    uint64_t m_reported_late = 0;
    uint64_t m_reported_lost = 0;
};

} // namespace zelkfw_audio
