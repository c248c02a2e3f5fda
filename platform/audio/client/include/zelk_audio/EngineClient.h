#pragma once
// A Core Audio client of one audio engine (what zelkfw-audio plays and records through): it
// learns the engine's streams, maps their I/O buffers and the engine status, follows the status
// time stamps to know where the hardware is, writes output ahead of the play head and reads
// input behind the record head, in cycles of a fixed number of frames.
//
// Frames are counted absolutely from the engine's start (loop count * frames per buffer + frame
// in the ring), so output written at frame F and input read at frame F refer to the same instant
// of the hardware.
//
// Usage:
//   EngineClient client(transport, clock);
//   client.open();                        // info, streams, status
//   client.start({256, true, true});      // buffers, start I/O
//   for (;;) {
//       client.wait_output_due(limit);    // then fill output_buffer(i), io_frames() frames
//       client.write_output();
//       client.wait_input_ready(limit);   // then read input_buffer(i)
//       client.read_input();
//   }
//   client.stop();
// A result of kResultOffline / kResultNotReady from an I/O call means the engine is being
// reconfigured: call recover() until it answers success (it sleeps a cycle while the engine is
// paused); the frame numbering then starts again (started_again() tells). A client that is not
// due for I/O learns of a restart by calling check() now and then (the status alone stands
// still while the engine is paused). A result for which engine_gone() holds means the engine
// was terminated: only a newly opened engine carries on.
//
// I/O cycles go through the connection's I/O queue in shared memory (no message per cycle) when
// the engine gives one, else through the I/O method; the answers are the same. check_status()
// reads the engine's state from the status memory, where the status carries it.
//
// Not thread-safe: one thread uses a client.

#include <zelk_audio/EngineProtocol.h>
#include <zelk_audio/EngineTransport.h>

#include <vector>

namespace zelk_audio {

struct IoOptions {
    // Frames per I/O cycle, lowered to (frames per buffer / 2 - output offset) / 3 so that output
    // stays within half a buffer ahead of the head.
    uint32_t io_frames = 256;
    bool output = true;       // use every available output stream
    bool input = true;        // use every available input stream
};

class EngineClient {
public:
    EngineClient(EngineTransport& transport, HostClock& clock);
    // stop() when started; unmaps what it mapped.
    ~EngineClient();
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    // Reads the engine info and streams, maps the status, measures the clock offset.
    int32_t open();
    // Reads the engine info and streams again.
    int32_t refresh();
    const EngineInfo& info() const { return m_info; }
    const std::vector<StreamInfo>& streams() const { return m_streams; }

    // Asks every available stream for its format at `rate_hz` (the driver restarts at that
    // rate); refreshes the info. kResultBadArgument when a stream does not offer the rate.
    int32_t set_sample_rate(uint32_t rate_hz);
    // Reads the clock-source selector (the first selector control of sub type 'clck').
    int32_t clock_source(ControlInfo* info, uint32_t* index);
    int32_t set_control_value(uint32_t index, int32_t value);

    // Registers and maps one buffer per used stream and starts I/O.
    int32_t start(const IoOptions& options);
    // Stops I/O, unregisters and unmaps the buffers.
    int32_t stop();
    uint32_t io_frames() const { return m_ioFrames; }

    // The engine's position (absolute frame) now; false before the first time stamp.
    bool position(uint64_t* frame);
    // When (host clock) the head reaches absolute frame `frame` at the engine's rate, as the
    // last time stamp tells; false before the first time stamp. A late time stamp makes the
    // head stand at the end of the ring until it comes, so the answer is a guess to sleep by.
    bool host_time_of_frame(uint64_t frame, uint64_t* host_ns);
    // Whether I/O cycles go through the I/O queue (no message per cycle).
    bool uses_io_queue() const { return m_queue != nullptr; }
    // True once the engine has a time stamp; the first call that sees one places the I/O
    // ranges: output starts one lead ahead of the head, input at the head.
    bool ready();
    // The engine was started again since the last call (after recover()); clears the flag.
    bool started_again();

    // ---- output ----
    size_t output_stream_count() const { return m_output.size(); }
    uint32_t output_channels(size_t index) const { return m_output[index].channels; }
    float* output_buffer(size_t index) { return m_output[index].samples; }
    uint64_t next_output_frame() const { return m_nextOutput; }
    // How far ahead of the head output is written (frames).
    uint32_t output_lead() const;
    bool output_due();
    // I/O of the output buffers at next_output_frame(), then next_output_frame() += io_frames().
    // With InputToo::Yes (input is due as well), the input cycle at next_input_frame() goes to
    // the engine in the same wake-up; the read_input() that follows then has its answer at once
    // (the input buffers are filled by then). Without an I/O queue, read_input() asks as usual.
    enum class InputToo { No, Yes };
    int32_t write_output(InputToo input_too = InputToo::No);
    // Cycles written after the head had passed their first frame.
    uint64_t late_output_cycles() const { return m_lateOutput; }
    // How often the hardware's streams lost time since the engine was opened (a status that
    // does not count it: 0). Each time, the audio played or recorded about then may have a gap
    // or be shifted: a client reports it as it would a lost cycle.
    uint32_t discontinuities() const;

    // ---- input ----
    size_t input_stream_count() const { return m_input.size(); }
    uint32_t input_channels(size_t index) const { return m_input[index].channels; }
    const float* input_buffer(size_t index) const { return m_input[index].samples; }
    uint64_t next_input_frame() const { return m_nextInput; }
    bool input_ready();
    // Fills the input buffers with frames next_input_frame() .., then advances.
    int32_t read_input();

    // Sleep on the host clock until output is due / input is ready; kResultNotReady after
    // `limit_ns` without.
    int32_t wait_output_due(uint64_t limit_ns);
    int32_t wait_input_ready(uint64_t limit_ns);

    // One look at the engine info while started: kResultSuccess while the hardware runs the
    // same run this client placed its I/O in; kResultOffline when it paused, stopped or started
    // again since (call recover()); the transport's result when the call fails.
    int32_t check();
    // The same look without a message, from the state and start count in the status memory
    // (check() itself with a status that does not carry them). It cannot tell that the engine
    // has gone while it still runs: an engine that goes away answers I/O with kResultNoDevice,
    // and a client that does no I/O calls check() now and then as well.
    int32_t check_status();

    // After kResultOffline / kResultNotReady (or a check() that was not success): reads the
    // engine state; a paused engine is waited for one cycle (kResultOffline); a running engine
    // that has not started again since the client placed its I/O needs nothing (success);
    // otherwise the buffers are registered again (channel counts and the rate may have
    // changed), the engine is started again when it is not running, and the I/O is placed anew
    // (success, started_again()).
    int32_t recover();

private:
    struct Buffer {
        uint32_t stream_id = 0;
        uint32_t channels = 0;
        uint32_t memory_type = 0;
        float* samples = nullptr;
        uint64_t mapped_size = 0;
    };

    // The engine's last loop stamp, with the ring's length and the rate it runs at.
    struct LoopStamp {
        uint32_t count = 0;
        uint64_t time = 0; // kernel ns
        uint64_t frames = 0;
        uint64_t rate = 0;
    };
    // False while the engine has stamped no loop since its start (or nothing is mapped).
    bool loop_stamp(LoopStamp* stamp) const;
    int32_t read_info();
    int32_t register_buffers(StreamDirection direction, std::vector<Buffer>& into);
    void release_buffers(std::vector<Buffer>& buffers);
    int32_t perform_io(uint64_t frame, bool input);
    // Maps the I/O queue once; without one, I/O uses the method.
    void map_io_queue();
    void unmap_io_queue();
    // Writes request number n (returned) for absolute frame `frame` into the queue; wake_engine()
    // then makes sure the engine looks.
    uint32_t post_io(uint64_t frame, bool input);
    void wake_engine();
    // The answer to request `sequence`, or the method's answer once the queue cannot be used.
    int32_t finish_queued_io(uint32_t sequence, uint64_t frame, bool input);
    // Waits for the answer to request `sequence`; false when the queue can no longer be used.
    bool wait_queued_result(uint32_t sequence, int32_t* result);
    uint64_t kernel_now();
    uint64_t cycle_ns() const;
    int32_t wait_until(bool (EngineClient::*condition)(), uint64_t limit_ns);

    EngineTransport& m_transport;
    HostClock& m_clock;
    EngineInfo m_info{};
    std::vector<StreamInfo> m_streams;
    const EngineStatus* m_status = nullptr;
    bool m_statusHasState = false; // the status carries the engine state and start count
    bool m_statusHasBreaks = false; // ... and the discontinuity count
    uint32_t m_breaksAtOpen = 0;
    IOQueue* m_queue = nullptr;   // shared with the engine, which may be gone
    bool m_queueTried = false;
    uint32_t m_queueNext = 0;     // the next request's number
    bool m_postedInput = false;   // an input cycle went with the last output (write_output)
    uint32_t m_postedInputSequence = 0;
    uint64_t m_postedInputFrame = 0;
    int64_t m_clockOffset = 0; // kernel uptime - host clock

    bool m_started = false;
    bool m_placed = false;
    bool m_startedAgain = false;
    uint32_t m_runStart = 0;  // the engine's start count of the run the I/O is placed in
    IoOptions m_options;
    uint32_t m_ioFrames = 0;
    std::vector<Buffer> m_output;
    std::vector<Buffer> m_input;
    uint64_t m_nextOutput = 0;
    uint64_t m_nextInput = 0;
    uint64_t m_lateOutput = 0;
};

} // namespace zelk_audio
