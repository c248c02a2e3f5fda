#include "Wav.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace zelkfw_audio {

namespace {

constexpr uint16_t kFormatPCM = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t Le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

void Put16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

} // namespace

std::string ReadWav(const std::string& path, WavAudio* audio)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot open " + path;
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        return path + ": not a RIFF/WAVE file";

    uint16_t format = 0, channels = 0, bits = 0, blockAlign = 0;
    uint32_t rate = 0;
    bool haveFormat = false;
    const uint8_t* data = nullptr;
    size_t dataBytes = 0;
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint8_t* chunk = file.data() + at;
        const size_t size = Le32(chunk + 4);
        const size_t body = at + 8;
        const size_t available = file.size() - body;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > available)
                return path + ": bad format chunk";
            format = Le16(chunk + 8);
            channels = Le16(chunk + 10);
            rate = Le32(chunk + 12);
            blockAlign = Le16(chunk + 20);
            bits = Le16(chunk + 22);
            if (format == kFormatExtensible) {
                // The sub format's first two bytes name the coding; PCM is 1.
                if (size < 40)
                    return path + ": bad extensible format chunk";
                format = Le16(chunk + 8 + 24);
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataBytes = size <= available ? size : available; // a stream cut short keeps what it has
            break;
        }
        at = body + size + (size & 1);
    }
    if (!haveFormat)
        return path + ": no format chunk";
    if (format != kFormatPCM)
        return path + ": only integer PCM is supported";
    if (bits != 16 && bits != 24 && bits != 32)
        return path + ": " + std::to_string(bits) + "-bit samples are not supported (16, 24 or 32)";
    if (channels == 0 || rate == 0 || blockAlign != channels * (bits / 8))
        return path + ": inconsistent format";
    if (!data)
        return path + ": no data chunk";

    const size_t bytes = bits / 8;
    const size_t count = dataBytes / blockAlign * channels;
    audio->rate = rate;
    audio->channels = channels;
    audio->samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = data + i * bytes;
        int32_t sample = 0;
        switch (bits) {
        case 16:
            sample = int32_t(int16_t(Le16(p))) * 256;
            break;
        case 24:
            sample = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
            break;
        default:
            sample = int32_t(Le32(p)) >> 8;
            break;
        }
        audio->samples[i] = sample;
    }
    return {};
}

std::string WriteWav(const std::string& path, const WavAudio& audio, uint32_t bits)
{
    if (audio.channels == 0 || audio.rate == 0)
        return "nothing to write";
    if (bits != 16 && bits != 24 && bits != 32)
        return std::to_string(bits) + "-bit samples are not supported";
    const uint32_t bytes = bits / 8;
    const uint32_t dataBytes = uint32_t(audio.samples.size() * bytes);
    std::vector<uint8_t> out;
    out.reserve(44 + dataBytes);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    Put32(out, 36 + dataBytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(out, 16);
    Put16(out, kFormatPCM);
    Put16(out, uint16_t(audio.channels));
    Put32(out, audio.rate);
    Put32(out, audio.rate * audio.channels * bytes);
    Put16(out, uint16_t(audio.channels * bytes));
    Put16(out, uint16_t(bits));
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    Put32(out, dataBytes);
    for (int32_t sample : audio.samples) {
        // Left-aligned in the container, least significant byte first.
        const uint32_t v = uint32_t(sample) << 8;
        for (uint32_t b = 4 - bytes; b < 4; ++b)
            out.push_back(uint8_t(v >> (8 * b)));
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size())))
        return "cannot write " + path;
    return {};
}

} // namespace zelkfw_audio
