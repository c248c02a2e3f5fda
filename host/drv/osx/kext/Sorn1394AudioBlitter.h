#pragma once

// Vector sample conversions between the Core Audio engine's 32-bit floats and the bus's 24-bit
// samples (part of AudioFloatLib).
//
// Context: called by the audio family's I/O threads through the engine's conversion hooks. They
// take no lock, allocate nothing and log nothing. Source and destination must not overlap: the
// last values of an odd-sized run are converted a second time from the source.
//
// Each conversion has several code paths that give the same bytes: scalar (plain C++, the only one
// off x86; it works on the compiler's generic four-lane vectors, so each target converts with its
// own vector instructions), SSE2 (four values per instruction sequence, the x86-64 baseline), AVX2
// with FMA (eight) and AVX-512 (sixteen, float to quadlets only). The widest one the processor runs is chosen at the first conversion. Every vector path
// converts an unaligned first vector, an aligned middle, and the last vector again for a remainder.

#include <cstdint>

// destination[i] = source[i] * 2^-31 for i < count: a 24-bit sample in the top bits of the integer
// becomes a float in [-1, 1).
void NativeInt32ToFloat32_X86(const int32_t* source, float* destination, uint32_t count);

// Each float becomes a signed 24-bit integer, clamped to -8,388,608..8,388,607, stored as a 32-bit
// two's-complement value with its four bytes reversed (a big-endian quadlet whose top byte is the
// sign extension). A NaN becomes 0 (silence).
//  - count >= 4 (and a 4-byte aligned source): floor(x * 2^23 + 0.5) after clamping, that is,
//    round to nearest with halves upward, a vector at a time with the processor rounding toward
//    minus infinity for the call;
//  - count < 4: x * 2^23, clamped and truncated toward zero.
void Float32ToSwapInt24_In_32_X86(const float* source, int32_t* destination, uint32_t count);

// One sample by the truncating rule of the short path, already byte-reversed.
int32_t Float32ToSwapInt24Truncated(float sample);

// Every sample by that truncating rule, on the vector paths for any count (the rounding mode does
// not matter): clipOutputSamples converts whole packets of short frames with it.
void Float32ToSwapInt24Truncated_In_32_X86(const float* source, int32_t* destination, uint32_t count);

// Many Float32ToSwapInt24_In_32_X86 calls under one change of the rounding mode: clipOutputSamples
// converts its frames in many short runs, and setting and restoring the mode costs more than one.
// The mode is set toward minus infinity while the object lives and restored when it goes; meanwhile
// the thread does no other floating-point work. convert() gives the same bytes as the function.
class SwapInt24Converter {
public:
    SwapInt24Converter();
    ~SwapInt24Converter();
    SwapInt24Converter(const SwapInt24Converter&) = delete;
    SwapInt24Converter& operator=(const SwapInt24Converter&) = delete;

    void convert(const float* source, int32_t* destination, uint32_t count) const;

private:
    unsigned int m_saved_csr;
};

// The conversion code paths, narrowest first.
enum class AudioFloatPath : uint32_t {
    kScalar,
    kSSE2,
    kAVX2,
    kAVX512,   // float to quadlets only; the other direction as kAVX2
};

// The widest path this processor runs.
AudioFloatPath AudioFloatBestPath();
// The path the conversions use now.
AudioFloatPath AudioFloatActivePath();
// Makes later conversions use `path`, for tests and benchmarks that compare the paths; false (and
// nothing changed) when the processor cannot run it. Not for use while conversions run.
bool AudioFloatUsePath(AudioFloatPath path);
