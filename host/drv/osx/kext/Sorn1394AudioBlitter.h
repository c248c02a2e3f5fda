#pragma once

// Vector sample conversions between the Core Audio engine's 32-bit floats and the bus's 24-bit
// samples (part of AudioFloatLib).
//
// Context: called by the audio family's I/O threads through the engine's conversion hooks. They
// take no lock, allocate nothing and log nothing. Source and destination must not overlap: the
// last four values of an odd-sized run are converted a second time from the source.

#include <cstdint>

// destination[i] = source[i] * 2^-31 for i < count: a 24-bit sample in the top bits of the integer
// becomes a float in [-1, 1).
void NativeInt32ToFloat32_X86(const int32_t* source, float* destination, uint32_t count);

// Each float becomes a signed 24-bit integer, clamped to -8,388,608..8,388,607, stored as a 32-bit
// two's-complement value with its four bytes reversed (a big-endian quadlet whose top byte is the
// sign extension). A NaN becomes 0 (silence).
//  - count >= 4 (and a 4-byte aligned source): floor(x * 2^23 + 0.5) after clamping, that is,
//    round to nearest with halves upward, four samples at a time with the processor rounding
//    toward minus infinity for the call;
//  - count < 4: x * 2^23, clamped and truncated toward zero.
void Float32ToSwapInt24_In_32_X86(const float* source, int32_t* destination, uint32_t count);

// One sample by the truncating rule of the short path, already byte-reversed.
int32_t Float32ToSwapInt24Truncated(float sample);
