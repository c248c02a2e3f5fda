#pragma once
// A WAV file's bytes made by hand, for tests: integer or float PCM of any width, each sample as
// given, so that a file can hold what no writer would write (float samples beyond full scale,
// not numbers, 32-bit samples with their low bits set).

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testing_support {

enum class WavCoding : uint16_t {
    kInteger = 1, // 8 bits: unsigned, each sample the byte itself; wider: signed
    kFloat = 3,   // 32 or 64 bits, full scale +-1.0
};

inline std::string LittleEndian(uint64_t value, unsigned bytes)
{
    std::string out;
    for (unsigned i = 0; i < bytes; ++i)
        out += char(value >> (8 * i));
    return out;
}

inline std::string WavBytes(WavCoding coding, uint16_t bits, uint16_t channels, uint32_t rate,
                            const std::vector<double>& samples)
{
    std::string data;
    for (double sample : samples) {
        uint64_t word = 0;
        if (coding == WavCoding::kFloat && bits == 32) {
            const float narrow = float(sample);
            uint32_t word32 = 0;
            std::memcpy(&word32, &narrow, sizeof word32);
            word = word32;
        } else if (coding == WavCoding::kFloat) {
            std::memcpy(&word, &sample, sizeof word);
        } else {
            word = uint64_t(int64_t(sample));
        }
        data += LittleEndian(word, bits / 8u);
    }
    const uint32_t block = channels * bits / 8u;
    return "RIFF" + LittleEndian(36 + data.size(), 4) + "WAVEfmt " + LittleEndian(16, 4)
        + LittleEndian(uint16_t(coding), 2) + LittleEndian(channels, 2) + LittleEndian(rate, 4)
        + LittleEndian(rate * block, 4) + LittleEndian(block, 2) + LittleEndian(bits, 2) + "data"
        + LittleEndian(data.size(), 4) + data;
}

} // namespace testing_support
