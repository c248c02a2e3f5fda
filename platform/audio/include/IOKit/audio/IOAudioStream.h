#pragma once
// One stream of an engine: a direction, the channels it carries (starting at a channel number of
// the engine), the formats it offers and the one it has, and the buffers the hardware side and
// the family share:
//  * sample buffer: what the hardware reads (output) or writes (input), laid out as the driver
//    pleases; the family never reads it by the format, it only passes it to the driver's hooks;
//  * mix buffer (output): interleaved 32-bit floats, numSampleFramesPerBuffer frames, into which
//    the family mixes the clients' output before the driver clips it.
//
// Threads: configuration (buffers, formats, availability) from the driver's work loop while the
// engine is paused or not running; setFormat under the engine's gate; the I/O calls
// (processOutputSamples, readInputSamples) on the family's I/O threads, under the stream's I/O
// lock (taken inside).

#include <IOKit/IOService.h>
#include <IOKit/audio/IOAudioTypes.h>

#include <cstdint>
#include <mutex>
#include <vector>

class IOAudioEngine;

class IOAudioStream : public IOService {
    OSDeclareDefaultStructors(IOAudioStream);

public:
    // `startChannelID` is the engine channel number of the stream's first channel (from 1).
    // False without an engine.
    virtual bool initWithAudioEngine(IOAudioEngine* engine, IOAudioStreamDirection direction,
                                     UInt32 startChannelID, const char* streamDescription = nullptr,
                                     OSDictionary* properties = nullptr);
    void stop(IOService* provider) override;
    bool terminate(IOOptionBits options = 0) override;

    IOAudioEngine* getAudioEngine() const { return audioEngine; }
    IOAudioStreamDirection getDirection() const { return direction; }
    UInt32 getStartingChannelID() const { return startingChannelID; }
    // Unique within its engine, given by addAudioStream (0 before).
    UInt32 getStreamID() const { return streamID; }
    virtual void setTerminalType(UInt32 terminalType);
    UInt32 getTerminalType() const { return terminalType; }

    // ---- buffers ------------------------------------------------------------------------------
    // The stream does not own either buffer. A size of 0 means "not checked, never cleared"; a
    // mix buffer takes output only with its size given (the stream keeps a tag per frame).
    virtual void setSampleBuffer(void* buffer, UInt32 size);
    void* getSampleBuffer() const { return sampleBuffer; }
    UInt32 getSampleBufferSize() const { return sampleBufferSize; }
    virtual void setMixBuffer(void* mixBuffer, UInt32 size);
    void* getMixBuffer() const { return mixBuffer; }
    UInt32 getMixBufferSize() const { return mixBufferSize; }
    // Zeroes the sample buffer and the mix buffer by their recorded sizes.
    virtual void clearSampleBuffer();

    // ---- formats ------------------------------------------------------------------------------
    // Offers `format` for rates minRate..maxRate (I/O functions are not kept).
    virtual void addAvailableFormat(const IOAudioStreamFormat* format, const IOAudioSampleRate* minRate,
                                    const IOAudioSampleRate* maxRate, const AudioIOFunction* ioFunctionList = nullptr,
                                    UInt32 numFunctions = 0);
    virtual void clearAvailableFormats();
    UInt32 getNumAvailableFormats() const;
    // True when an offered format has every field equal to `format` and, when `rate` is given,
    // covers that rate.
    bool validateFormat(const IOAudioStreamFormat* format, const IOAudioSampleRate* rate) const;
    // Changes the format (and the engine's rate when `newSampleRate` is given), under the
    // engine's gate: validated against the offered formats (kIOReturnBadArgument); with
    // callDriver the engine is paused around its performFormatChange, whose failure leaves
    // everything unchanged; then the format is stored, channel numbers are refreshed when the
    // channel count changed, the engine's rate is set and the clients are told.
    virtual IOReturn setFormat(const IOAudioStreamFormat* newFormat, bool callDriver = true);
    virtual IOReturn setFormat(const IOAudioStreamFormat* newFormat, const IOAudioSampleRate* newSampleRate,
                               bool callDriver = true);
    // The current format (all zero before the first setFormat).
    const IOAudioStreamFormat* getFormat() const { return &format; }

    virtual void setStreamAvailable(bool available);
    bool getStreamAvailable() const { return streamAvailable; }

    // ---- I/O (family I/O threads) --------------------------------------------------------------
    void lockStreamForIO() { m_ioLock.lock(); }
    void unlockStreamForIO() { m_ioLock.unlock(); }
    // Output: the client's interleaved floats for frames first .. first + count - 1 of loop
    // `loopCount` of the ring (wrapping at its end into the next loop) go into the mix buffer,
    // then the engine clips each piece. The mix buffer knows which loop of which engine run each
    // of its frames holds: the first output for a frame replaces what an earlier loop left there,
    // later output for the same frame adds to it. So no client is ever mixed onto an earlier
    // loop's samples, whether or not the erase head came by in time. kIOReturnOffline when the
    // engine is not running, kIOReturnNotReady without a mix buffer or format; otherwise the
    // first clip failure.
    IOReturn processOutputSamples(const float* clientBuffer, UInt32 firstSampleFrame, UInt32 loopCount,
                                  UInt32 numSampleFrames);
    // Input: the engine converts frames first .. first + count - 1 (wrapping) into the client's
    // buffer. kIOReturnOffline when the engine is not running.
    IOReturn readInputSamples(float* clientBuffer, UInt32 firstSampleFrame, UInt32 numSampleFrames);

protected:
    void free() override;
    static IOReturn setFormatAction(OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3);

    IOAudioEngine* audioEngine = nullptr; // not retained: the engine holds its streams
    IOAudioStreamDirection direction = kIOAudioStreamDirectionOutput;
    UInt32 startingChannelID = 0;
    UInt32 streamID = 0;
    UInt32 terminalType = 0;
    void* sampleBuffer = nullptr;
    UInt32 sampleBufferSize = 0;
    void* mixBuffer = nullptr;
    UInt32 mixBufferSize = 0;
    IOAudioStreamFormat format{};
    bool streamAvailable = true;

private:
    friend class IOAudioEngine;

    struct AvailableFormat {
        IOAudioStreamFormat format;
        IOAudioSampleRate minRate;
        IOAudioSampleRate maxRate;
    };
    // Sizes the mix buffer's frame tags for its size and the format's channels (I/O lock held).
    void sizeMixFrameTags();

    mutable std::mutex m_formatsLock;
    std::vector<AvailableFormat> m_availableFormats;
    std::mutex m_ioLock;
    // For each frame of the mix buffer, the engine run and loop whose output it holds (run count
    // << 32 | loop count; 0: none since the buffer or the format was set). I/O lock.
    std::vector<uint64_t> m_mixFrameTags;
};
