/*
 * Splits backslash-separated name fields from the device into fixed, terminated name arrays,
 * rebuilds such a field from names, and orders the five device slots by priority and GUID.
 */
#include "SornDeviceNames.h"

#include <cstring>

bool SornSplitChannelNames(const char* field, uint32_t audio_channels, SornChannelNames& names)
{
    // Zeroing first leaves every name not reached empty and terminated, so a name cut off by the
    // field's end needs no explicit NUL.
    std::memset(names, 0, sizeof(names));
    // Caps the split at the array size; for example, 100 channels asks for only 64 names.
    uint32_t wanted = audio_channels < kSORN_MAX_CHANNEL_NAMES ? audio_channels : kSORN_MAX_CHANNEL_NAMES;
    uint32_t name = 0;
    uint32_t length = 0;
    for (uint32_t i = 0; i < kSORN_STREAM_NAMES_BYTES && name < wanted; ++i) {
        char c = field[i];
        if (c == '\\') {
            names[name][length] = '\0';
            ++name;
            length = 0;
            continue;
        }
        // Only the terminator's byte is left, so the split stops here.
        if (length == kSORN_CHANNEL_NAME_BYTES - 1) {
            // A 32nd character: the name stays cut at 31 and the entry fails.
            names[name][length] = '\0';
            return false;
        }
        names[name][length++] = c;
    }
    return true;
}

void SornParseClockSourceNames(const char* field, SornClockSourceNames& names)
{
    uint32_t name = 0;
    uint32_t length = 0;
    for (uint32_t i = 0; i < kSORN_GLOBAL_CLOCK_SOURCE_NAMES_BYTES && name < kSornSyncSourceCount; ++i) {
        char c = field[i];
        if (c == '\\') {
            names[name][length] = '\0';
            ++name;
            length = 0;
            continue;
        }
        // Characters past the cap are dropped, but the scan goes on to find the next backslash.
        if (length < kSornClockSourceNameBytes - 1)
            names[name][length++] = c;
        // Terminating after every character keeps the entry a valid text even if no backslash ever
        // comes.
        names[name][length] = '\0';
    }
}

void SornBuildClockSourceNames(const SornClockSourceNames& names, char (&field)[kSORN_GLOBAL_CLOCK_SOURCE_NAMES_BYTES])
{
    std::memset(field, 0, sizeof(field));
    size_t used = 0;
    auto append = [&](const char* text, size_t n) {
        for (size_t i = 0; i < n && used < sizeof(field); ++i)
            field[used++] = text[i];
    };
    for (uint32_t n = 0; n < kSornSyncSourceCount; ++n) {
        // strnlen bounds the read in case a stored name fills its whole array.
        append(names[n], strnlen(names[n], kSornClockSourceNameBytes));
        append("\\", 1);
    }
    // Once the field holds 256 bytes, this and any earlier append write nothing.
    append("\\", 1);
}

void SornSortDeviceOrder(const SornOrderKey (&keys)[5], uint32_t (&order)[5])
{
    for (uint32_t i = 0; i < 5; ++i)
        order[i] = i;
    // This returns true when slot a belongs after slot b. Equal priorities fall back to the GUID.
    auto after = [&](uint32_t a, uint32_t b) {
        if (keys[a].priority != keys[b].priority)
            return keys[a].priority > keys[b].priority;
        return keys[a].guid > keys[b].guid;
    };
    // Four passes are enough for five entries, since each pass settles the largest remaining one
    // at the end.
    for (int pass = 0; pass < 4; ++pass) {
        bool swapped = false;
        for (uint32_t i = 0; i + 1 < 5; ++i) {
            if (after(order[i], order[i + 1])) {
                uint32_t t = order[i];
                order[i] = order[i + 1];
                order[i + 1] = t;
                swapped = true;
            }
        }
        if (!swapped)
            break;
    }
}
