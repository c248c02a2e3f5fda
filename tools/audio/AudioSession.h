#pragma once
// One run of zelkfw-audio against the driver's engine: prepare the engine (streams present, the
// wanted rate in force), then play a WAV, record into one, or both from the same start, through
// the Core Audio client library.
//
// Channels: the engine's channels of one direction are counted across its available streams in
// order (channel 1 is the first stream's first channel). A played file's channel c goes to
// output channel c + 1; a recording holds input channels 1 .. its channel count.
//
// A run rides through what the bus does to the engine: a restart (a bus reset, a rate change)
// pauses it, and the session starts it again and carries on; an engine that goes away (mixers
// plugged in or out make the driver replace it) is followed to the engine published next. Each
// such gap is reported: the played file continues with the first frame not yet handed to the
// engine (after the same silence as at the start), the recording with the first frame recorded
// after the gap. Should another client change the engine's rate (also between Prepare and Run),
// the file keeps its rate and the recording the one its sink gives (its header's), and both are
// converted to and from the engine's; the change is reported. A rate the engine reports that no
// device runs at fails the run.
//
// Not thread-safe: one thread runs a session.

#include <zelk_audio/EngineClient.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "AudioFrames.h"
#include "Wav.h"

namespace zelkfw_audio {

struct SessionResult {
    uint64_t played = 0;           // frames of the file handed to the engine
    uint64_t recorded = 0;         // frames recorded
    uint64_t late_output_cycles = 0;
    uint64_t lost_cycles = 0;      // I/O refused as too old: those frames are silence
    uint64_t engine_restarts = 0;  // the engine was started again, or replaced, during the run
    // The first rate the engine ran at during the run other than the file's or the recording's
    // (0: none): what was played or recorded at it was converted.
    uint32_t converted_rate = 0;
    bool stopped = false;          // the stop flag ended the run early
};

// The highest rate a device runs at: a rate the engine reports beyond it is a fault of the
// engine's, and a rate asked for beyond it a user's mistake.
constexpr uint32_t kMaxRateHz = 768000;

// Late or lost I/O cycles seen during a run, reported as they happen: at `frame` (of output
// when playing, of input when only recording), with the counts of the run so far.
struct Dropout {
    uint64_t frame = 0;
    uint64_t late_output_cycles = 0;
    uint64_t lost_cycles = 0;
};

// Opens a connection to the current engine: kResultSuccess, or why there is none (yet).
using EngineOpener = std::function<int32_t(std::unique_ptr<zelk_audio::EngineTransport>*)>;
// Receives one line per gap in the audio (what happened, where the file and the recording
// resume).
using GapReporter = std::function<void(const std::string&)>;

class AudioSession {
public:
    AudioSession(EngineOpener opener, zelk_audio::HostClock& clock, GapReporter report = {});
    ~AudioSession();
    AudioSession(const AudioSession&) = delete;
    AudioSession& operator=(const AudioSession&) = delete;

    // Opens the engine (it appears once the kernel host has a device) and waits (at most
    // `limit_ns`) for streams with audio; with `rate` not 0 and not the engine's, asks for it and
    // waits for the restart that applies it. An engine replaced meanwhile (mixers plugged in or
    // out) is followed to the next one within the same limit. `limit_ns` is also how long a run waits for an
    // engine to come back. Empty on success, else what went wrong.
    std::string Prepare(uint32_t rate, uint64_t limit_ns);
    // The directions a run uses: an engine without streams of one of them (a restart after a
    // mixer was plugged in, still without its outputs) is waited for as one still settling.
    void set_directions(bool outputs, bool inputs)
    {
        m_needOutputs = outputs;
        m_needInputs = inputs;
    }
    // Asks the engine for the rate it had before Prepare changed it, and waits (at most
    // `limit_ns`) for the restart: the rate is the engine's, shared by every client. Nothing to
    // do when Prepare changed nothing, or when the engine no longer runs at the rate Prepare
    // set (another client's later change stands). Empty on success (*restored says whether a
    // rate was put back), else what went wrong.
    std::string RestoreRate(uint64_t limit_ns, uint32_t* restored);
    uint32_t Rate() const;
    // At most how many frames after a frame goes out its echo through a loopback mixer reaches
    // the input: output is written less than a ring of the engine ahead of the input being read,
    // and the engine's offsets and latencies come on top. 0 without an engine.
    uint64_t EchoFrames() const;
    uint32_t InputChannels() const;
    uint32_t OutputChannels() const;

    // Plays `play` (null: nothing) at its rate and records `record_frames` frames of
    // `record_channels` channels into `recorded` at its rate, both from the same
    // start. The file starts after 300 ms of silence (right after a streaming restart, output
    // reaches the bus only once the driver's send ring has gone round once). Output continues
    // with silence while the recording needs it; a play-only run returns once the last frame
    // has gone out. With `loop_tail_frames`, a recording made while playing goes on at least
    // that many frames after the file's last frame went out (gaps made the file end later).
    // `recorded` holds the frames recorded, also when the run fails.
    std::string Run(FrameSource* play, uint64_t record_frames, uint32_t record_channels, FrameSink* recorded,
                    SessionResult* result, uint64_t loop_tail_frames = 0);
    // The same with the whole file and recording in memory (`recorded` gets at least
    // `record_frames` frames at the engine's rate when the run is asked for, silence where none
    // were recorded).
    std::string Run(const WavAudio* play, uint64_t record_frames, uint32_t record_channels, WavAudio* recorded,
                    SessionResult* result, uint64_t loop_tail_frames = 0);

    // A run ends early, with SessionResult::stopped, once `*stop` is true (set from a signal
    // handler, say), also while it waits for the engine to come back; the engine's calls that
    // fail once it is true stop the run rather than fail it. Null: runs to the end.
    void set_stop_flag(const std::atomic<bool>* stop) { m_stop = stop; }
    // Called on the running thread whenever a cycle was late or lost.
    void set_dropout_listener(std::function<void(const Dropout&)> listener) { m_on_dropout = std::move(listener); }

private:
    uint32_t Channels(zelk_audio::StreamDirection direction) const;
    std::string Open(uint64_t deadline_ns);
    // One try of Open(); *failed gets the engine's answer when a call to it failed.
    std::string OpenOnce(uint64_t deadline_ns, int32_t* failed);
    // With `stoppable`, a stop asked (the stop flag) ends the wait early. *failed gets the
    // engine's answer when a call to it failed.
    std::string WaitSettled(uint64_t deadline_ns, bool after_generation, uint32_t generation, bool stoppable,
                            int32_t* failed);
    bool Stopping() const;
    // Asks the engine for `rate` and waits for the restart that applies it. *failed as for
    // WaitSettled().
    std::string ChangeRate(uint32_t rate, uint64_t deadline_ns, int32_t* failed);
    // Gets the engine running again after an interruption (`why`): false when it did not come
    // back within the wait limit. Sets m_resumed when the I/O starts anew (a gap).
    bool Recover(int32_t why, SessionResult* result);
    void SleepQuarterCycle();
    // Sleeps until `wake_ns` on the host clock, at most one I/O cycle; a quarter cycle when that
    // time has passed already.
    void SleepUntil(uint64_t wake_ns, uint32_t io_frames);
    void ReportDropout(const SessionResult& result, uint64_t frame);
    void Report(const std::string& line);

    EngineOpener m_opener;
    zelk_audio::HostClock& m_clock;
    GapReporter m_report;
    std::unique_ptr<zelk_audio::EngineTransport> m_transport;
    std::unique_ptr<zelk_audio::EngineClient> m_client;
    zelk_audio::IoOptions m_options;
    uint64_t m_waitNs = 20000000000ull;
    uint32_t m_rateBefore = 0; // the engine's rate before Prepare changed it (0: unchanged)
    uint32_t m_rateSet = 0;    // the rate Prepare set
    bool m_needOutputs = false; // set_directions()
    bool m_needInputs = false;
    bool m_replaced = false; // the last recovery opened a new engine
    bool m_resumed = false;  // the last recovery started the engine again or opened a new one
    const std::atomic<bool>* m_stop = nullptr;
    std::function<void(const Dropout&)> m_on_dropout;
    uint64_t m_reported_late = 0;
    uint64_t m_reported_lost = 0;
};

} // namespace zelkfw_audio
