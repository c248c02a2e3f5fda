// A file played and a recording made across a change of the engine's rate: sample for sample
// while the rates agree, interpolated in time once they differ, never a frame out of order.

#include <gtest/gtest.h>

#include "AudioFrames.h"
#include "RateConversion.h"
#include "Wav.h"

namespace {

using zelkfw_audio::MemoryFrameSink;
using zelkfw_audio::MemoryFrameSource;
using zelkfw_audio::PlaybackCursor;
using zelkfw_audio::RecordingWriter;
using zelkfw_audio::ToSample;
using zelkfw_audio::WavAudio;

constexpr float kStep = 1.0f / 8388608.0f; // one 24-bit step

// A mono ramp: frame f holds f * 1000.
WavAudio Ramp(uint32_t rate, uint32_t frames)
{
    WavAudio audio;
    audio.rate = rate;
    audio.channels = 1;
    for (uint32_t f = 0; f < frames; ++f)
        audio.samples.push_back(int32_t(f) * 1000);
    return audio;
}

TEST(PlaybackCursor, CopiesAtTheFilesRateAndInterpolatesAtAnother)
{
    const WavAudio file = Ramp(48000, 8);
    MemoryFrameSource source(file);
    PlaybackCursor cursor(&source, file.rate);
    std::vector<int32_t> out;
    for (int i = 0; i < 3; ++i) {
        out.push_back(ToSample(cursor.sample(0)));
        cursor.advance(48000);
    }
    // The engine now runs twice as fast: half-way frames in between.
    while (!cursor.done()) {
        out.push_back(ToSample(cursor.sample(0)));
        cursor.advance(96000);
    }
    EXPECT_EQ(out, (std::vector<int32_t> { 0, 1000, 2000, 3000, 3500, 4000, 4500, 5000, 5500, 6000, 6500, 7000, 7000 }));
    EXPECT_EQ(cursor.frame(), 8u);
    EXPECT_EQ(cursor.sample(0), 0.0f) << "past the end";
    MemoryFrameSource again(file);
    EXPECT_EQ(PlaybackCursor(&again, file.rate).sample(1), 0.0f) << "a channel the file does not have";
}

TEST(RecordingWriter, WritesSampleForSampleAtItsRateAndResamplesAnother)
{
    WavAudio recording;
    MemoryFrameSink sink(recording, 48000, 1, 0);
    RecordingWriter writer(&sink, 48000, 1, 9);
    for (int f = 0; f < 3; ++f) {
        const float value = float(f * 1000) * kStep;
        writer.push(&value, 48000);
    }
    // At twice the rate every other engine frame falls on a recording frame.
    for (int f = 0; f < 6; ++f) {
        const float value = float(3000 + f * 500) * kStep;
        writer.push(&value, 96000);
    }
    // At half the rate each engine frame makes two, the second half-way to the next.
    writer.restart();
    for (int f = 0; f < 3; ++f) {
        const float value = float(10000 + f * 1000) * kStep;
        writer.push(&value, 24000);
    }
    EXPECT_TRUE(writer.full());
    EXPECT_EQ(writer.flush(), "");
    EXPECT_EQ(recording.samples, (std::vector<int32_t> { 0, 1000, 2000, 3000, 4000, 5000, 10000, 10500, 11000 }));
}

TEST(RecordingWriter, GrowsWhenGivenALongerLengthAndKeepsWhatItHas)
{
    WavAudio recording;
    MemoryFrameSink sink(recording, 48000, 2, 0);
    RecordingWriter writer(&sink, 48000, 2, 1);
    const float frame[2] = { 0.5f, -0.5f };
    writer.push(frame, 48000);
    writer.push(frame, 48000); // full: dropped
    EXPECT_EQ(writer.written(), 1u);
    writer.set_length(0); // never below what is written
    EXPECT_TRUE(writer.full());
    writer.set_length(2);
    writer.push(frame, 48000);
    EXPECT_EQ(writer.flush(), "");
    EXPECT_EQ(recording.samples, (std::vector<int32_t> { 4194304, -4194304, 4194304, -4194304 }));
}

TEST(PlaybackCursor, RewindsToItsMarkWithTheFramesReadSinceThen)
{
    const WavAudio file = Ramp(48000, 5000);
    MemoryFrameSource source(file);
    PlaybackCursor cursor(&source, file.rate);
    for (int i = 0; i < 2000; ++i)
        cursor.advance(48000);
    cursor.mark();
    std::vector<int32_t> first;
    for (int i = 0; i < 1500; ++i) {
        first.push_back(ToSample(cursor.sample(0)));
        cursor.advance(48000);
    }
    cursor.rewind();
    EXPECT_EQ(cursor.frame(), 2000u);
    for (int i = 0; i < 1500; ++i) {
        EXPECT_EQ(ToSample(cursor.sample(0)), first[size_t(i)]);
        EXPECT_EQ(first[size_t(i)], (2000 + i) * 1000);
        cursor.advance(48000);
    }
}

} // namespace
