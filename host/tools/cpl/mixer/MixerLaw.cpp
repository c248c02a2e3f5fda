/*
 * Turns the mixer model into device coefficients and applies control messages to it.
 * parseControlMessage splits a "<control>:MM+CC=<value>" text into a ControlMessage, applyControl
 * changes the addressed mixer and channel and says when mutes and solos changed, and computeRows
 * derives a mixer's two coefficient rows from its gains, pans and mutes. Solo works through three
 * masks on MixerState: mutes is what is silenced, wasMuted the mutes set by mute messages, solos
 * the soloed channels; mutes is rebuilt from wasMuted when the last solo goes.
 */
#include "MixerLaw.h"

#include <cstdlib>

namespace mixer {

uint32 toCoefficient(float gain)
{
    const float scaled = gain * float(kUnity);
    if (! (scaled > 0.0f))
        return 0;
    if (scaled > 65535.0f)
        return 65535;
    return uint32(scaled);
}

float meterFactor(const MixerState& mixer, int channel)
{
    // channel must be 0..31 for the shift to be defined.
    if (mixer.mutes & (1u << channel))
        return 0.0f;
    return mixer.channels[channel].gainCoefficient * 0.5f;
}

void computeRows(MixerModel& model, int m)
{
    if (m < 0 || m >= kMixersWithRows)
        return;
    const MixerState& mixer = model.mixers[m];
    uint32* left = model.coefficientRows[m][0];
    uint32* right = model.coefficientRows[m][1];
    const int channels = mixer.numChannels < kRowInputs ? mixer.numChannels : kRowInputs;
    for (int i = 0; i < channels; ++i) {
        if (mixer.master.muting != 0 || (mixer.mutes & (1u << i)) != 0) {
            left[i] = right[i] = 0;
            continue;
        }
        const MixerChannelState& channel = mixer.channels[i];
        // Both gains at fader position 101 (0 dB, coefficient 1.0) give g = 1.0 and 16384 in each
        // row.
        const float g = channel.gainCoefficient * mixer.master.gainCoefficient;
        // a falls from 1 at centre to 0 at ±50: pan -25 gives a = 0.5, so l = 0.5 g and r = g. A
        // pan beyond ±50 would make a negative, which toCoefficient turns into 0.
        const float a = 1.0f - float(std::abs(channel.pan)) / 50.0f;
        float l = g;
        float r = g;
        if (channel.pan < 0)
            l = a * g;
        else if (channel.pan > 0)
            r = a * g;
        left[i] = toCoefficient(l);
        right[i] = toCoefficient(r);
    }
}

namespace {

// strtol skips leading spaces and stops at the first non-digit, so "07+" in a two-character part
// gives 7; a part with no digits fails, and the ±1000000 bound keeps the cast to int from
// overflowing.
bool parseInt(const std::string& text, std::size_t from, std::size_t length, int& out)
{
    if (from >= text.size())
        return false;
    const std::string part = text.substr(from, length);
    if (part.empty())
        return false;
    char* end = nullptr;
    const long value = std::strtol(part.c_str(), &end, 10);
    if (end == part.c_str())
        return false;
    if (value < -1000000 || value > 1000000)
        return false;
    out = int(value);
    return true;
}

} // namespace

bool parseControlMessage(const std::string& text, ControlMessage& message)
{
    // Each mark is its first occurrence; their order is not checked. E.g. "gain:01+03=100" gives
    // control "gain", mixer 1, channel 3, value 100.
    const auto colon = text.find(':');
    const auto plus = text.find('+');
    const auto equals = text.find('=');
    if (colon == std::string::npos || plus == std::string::npos || equals == std::string::npos)
        return false;
    message.control = text.substr(0, colon);
    if (! parseInt(text, colon + 1, 2, message.mixer) || ! parseInt(text, plus + 1, 2, message.channel))
        return false;
    // E.g. "=ff" has no decimal digits and reads as 255.
    if (! parseInt(text, equals + 1, std::string::npos, message.value)) {
        // Buttons send "%x": the value may be hexadecimal; anything else reads as 0.
        message.value = int(std::strtol(text.c_str() + equals + 1, nullptr, 16));
    }
    // Checked after parsing, so message may hold values from a rejected text.
    return message.mixer >= 0 && message.mixer < kMaxMixers && message.channel >= 0
        && message.channel < kMaxChannels;
}

void applyDirectOut(MixerModel& model, int m)
{
    if (m < 0 || m >= kMaxMixers)
        return;
    const MixerState& mixer = model.mixers[m];
    for (int r = 0; r < kRateModeCount; ++r) {
        RateModeConfig& mode = model.modes[r];
        // Each rate mode keeps this mixer's own router indexes; the active entry is copied from
        // diroutRoutes or from routes, so switching off restores the described route.
        for (int k : mixer.diroutPairs[r]) {
            if (k < 0 || k >= kMaxRoutes)
                continue;
            mode.activeRouter.entries[k] = mixer.directOut ? mode.diroutRoutes.entries[k] : mode.routes.entries[k];
        }
    }
}

Notify applyControl(MixerModel& model, const ControlMessage& message)
{
    if (message.mixer < 0 || message.mixer >= kMaxMixers || message.channel < 0 || message.channel >= kMaxChannels)
        return Notify::none;
    MixerState& mixer = model.mixers[message.mixer];
    MixerChannelState& channel = mixer.channels[message.channel];
    // message.channel is below 32 here, so the shift is defined.
    const uint32 mask = 1u << message.channel;
    const bool on = message.value != 0;
    const auto gainOf = [](int value) { return value < 0 ? 0 : (value > kMaxGainIndex ? kMaxGainIndex : value); };

    if (message.control == "gain") {
        channel.gainIndex = gainOf(message.value);
        channel.gainCoefficient = gainCoefficientOf(channel.gainIndex);
    } else if (message.control == "master_gain") {
        mixer.master.gainIndex = gainOf(message.value);
        mixer.master.gainCoefficient = gainCoefficientOf(mixer.master.gainIndex);
    } else if (message.control == "pan") {
        channel.pan = message.value < -kMaxPan ? -kMaxPan : (message.value > kMaxPan ? kMaxPan : message.value);
    } else if (message.control == "master_mute") {
        mixer.master.muting = on ? 1 : 0;
    } else if (message.control == "mute") {
        // Muting adds the channel to both mutes and wasMuted. If it was the only soloed channel,
        // solo mode ends and mutes returns to wasMuted; if one of several, it only leaves solos.
        if (on) {
            mixer.mutes |= mask;
            mixer.wasMuted |= mask;
            if (mixer.solos == 0)
                return Notify::none;
            if (mixer.solos == mask) {
                mixer.solos = 0;
                mixer.mutes = mixer.wasMuted;
                return Notify::mutesAndSolos;
            }
            if (mixer.solos & mask) {
                mixer.solos &= ~mask;
                return Notify::mutesAndSolos;
            }
            return Notify::none;
        }
        // Unmuting while a solo is active also solos the channel so it is heard: solos 0b01,
        // unmute channel 1, solos 0b11.
        mixer.mutes &= ~mask;
        mixer.wasMuted &= ~mask;
        if (mixer.solos == 0)
            return Notify::none;
        mixer.solos |= mask;
        return Notify::mutesAndSolos;
    } else if (message.control == "solo") {
        if (on) {
            // The first solo mutes every other channel, all 32 bits: solo channel 2 gives mutes
            // with every bit but bit 2 set and solos 0b100. Later solos only unmute their own
            // channel.
            if (mixer.solos == 0)
                mixer.mutes = ~mask;
            else
                mixer.mutes &= ~mask;
            mixer.solos |= mask;
        } else if (mixer.solos == mask) {
            mixer.solos = 0;
            mixer.mutes = mixer.wasMuted;
        } else {
            mixer.solos &= ~mask;
            if (mixer.wasMuted & mask)
                mixer.mutes |= mask;
        }
        return Notify::mutesAndSolos;
    } else if (message.control == "dirout") {
        mixer.directOut = on ? 1 : 0;
        applyDirectOut(model, message.mixer);
    }
    return Notify::none;
}

} // namespace mixer
