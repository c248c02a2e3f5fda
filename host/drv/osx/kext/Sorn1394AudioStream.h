#pragma once
// ZelkFireWireAudioStream: the audio stream object of one driver stream (one per direction and
// stream index, kept by ZelkFireWireAudioEngine across restarts).
//
// Two things differ from the family's stream: an output stream's "sample buffer" is the driver's
// send stream record (the engine's clip writes through it into the packets), so clearing must
// never wipe it; and a stream reused by a later restart gets a new starting channel.
//
// Threads: the driver's work loop (creation, resetStartingChannelID, availability), the family's
// pause path (clearSampleBuffer, under the engine's gate with every stream I/O lock taken).

#include <IOKit/audio/IOAudioStream.h>

#include <cstdint>

class ZelkFireWireAudioStream : public IOAudioStream {
    OSDeclareDefaultStructors(ZelkFireWireAudioStream);

public:
    bool initWithAudioEngine(IOAudioEngine* engine, IOAudioStreamDirection direction, UInt32 startChannelID,
                             const char* streamDescription = nullptr, OSDictionary* properties = nullptr) override;
    void stop(IOService* provider) override;
    bool terminate(IOOptionBits options = 0) override;

    // Only while the stream is available: zeroes the sample buffer and the mix buffer by their
    // recorded sizes (an output stream records its sample buffer, the send record, with size 0).
    void clearSampleBuffer() override;

    // The starting channel and its property change only when `id` differs.
    void resetStartingChannelID(uint32_t id);

protected:
    void free() override;
};
