// The conversion code paths a test runs each case on: their names for failure messages, and
// those this processor can run.

#pragma once

#include "Sorn1394AudioBlitter.h"

#include <vector>

inline const char* AudioFloatPathName(AudioFloatPath path)
{
    switch (path) {
    case AudioFloatPath::kScalar:
        return "scalar";
    case AudioFloatPath::kSSE2:
        return "SSE2";
    case AudioFloatPath::kAVX2:
        return "AVX2";
    case AudioFloatPath::kAVX512:
        return "AVX-512";
    }
    return "?";
}

// Every path this processor supports; the active path is left as it was.
inline std::vector<AudioFloatPath> SupportedAudioFloatPaths()
{
    std::vector<AudioFloatPath> paths;
    const AudioFloatPath saved = AudioFloatActivePath();
    for (AudioFloatPath p : { AudioFloatPath::kScalar, AudioFloatPath::kSSE2, AudioFloatPath::kAVX2, AudioFloatPath::kAVX512 })
        if (AudioFloatUsePath(p))
            paths.push_back(p);
    AudioFloatUsePath(saved);
    return paths;
}
