/*
 * Turns a result code into words by a linear search of a fixed table of known codes, followed by
 * the code in hex; a code not in the table comes back as "error" and its hex number alone.
 */
#include "EngineResultText.h"

#include <cstdio>

namespace zelkfw_audio {

namespace {

struct Meaning {
    uint32_t code;
    const char* text;
};

// The platform's public numbers.
constexpr Meaning kMeanings[] = {
    { 0xE00002BC, "the call failed" },
    { 0xE00002BD, "out of memory" },
    { 0xE00002BE, "out of resources" },
    { 0xE00002BF, "the kernel host sent a malformed reply" },
    { 0xE00002C0, "the device has left (it was unplugged, or the kernel host stopped)" },
    { 0xE00002C2, "the engine refused the request" },
    { 0xE00002C5, "another client holds the device" },
    { 0xE00002C7, "the engine does not support this" },
    { 0xE00002CD, "the engine is not open" },
    { 0xE00002D6, "the engine did not answer in time" },
    { 0xE00002D7, "the engine is not running" },
    { 0xE00002D8, "the engine is not ready" },
    { 0xE00002D9, "the device is going away" },
    { 0xE00002EB, "the request was aborted" },
    { 0xE00002EE, "the I/O came too late" },
    { 0xE00002EF, "the I/O came too early" },
    { 0xE00002F0, "no audio engine is there (is a mixer plugged in?)" },
};

} // namespace

std::string DescribeResult(int32_t code)
{
    char number[16];
    // The signed code is printed through uint32_t, so a negative int32_t shows as eight hex
    // digits: -1 gives 0xFFFFFFFF, 10 characters plus the terminator in 16 bytes.
    std::snprintf(number, sizeof number, "0x%08X", uint32_t(code));
    for (const Meaning& meaning : kMeanings)
        if (meaning.code == uint32_t(code))
            return std::string(meaning.text) + " (" + number + ")";
    // A code missing from the table still carries its number, so the text is never empty.
    return std::string("error ") + number;
}

} // namespace zelkfw_audio
