#include "UnusualSoundFiles.h"

#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace testing_support {

namespace {

std::string LittleEndian(uint64_t value, unsigned bytes)
{
    std::string out;
    for (unsigned i = 0; i < bytes; ++i)
        out += char(value >> (8 * i));
    return out;
}

std::string failed(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

std::string WriteFlacWithoutLength(const std::string& path, const zelkfw_audio::WavAudio& audio)
{
    SF_INFO info {};
    info.samplerate = int(audio.rate);
    info.channels = int(audio.channels);
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return std::string("cannot write ") + path + ": " + sf_strerror(nullptr);
    // 24-bit values, left-aligned for libsndfile.
    std::vector<int> samples(audio.samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int(uint32_t(audio.samples[i]) << 8);
    const sf_count_t written = sf_writef_int(file, samples.data(), sf_count_t(audio.frames()));
    sf_close(file);
    if (written != sf_count_t(audio.frames()))
        return "cannot write the audio of " + path;

    // "fLaC", the STREAMINFO block's 4-byte header, then STREAMINFO: block sizes (4 bytes), frame
    // sizes (6), then 20 bits of rate, 3 of channels, 5 of sample size and 36 of total samples,
    // then the 16-byte checksum.
    constexpr off_t kTotalAt = 4 + 4 + 10 + 3;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return failed("cannot open " + path);
    unsigned char tail[5 + 16] = {};
    bool done = ::pread(fd, tail, 1, kTotalAt) == 1;
    tail[0] &= 0xF0; // the low 4 bits are the total's top bits; the rest stay zero
    done = done && ::pwrite(fd, tail, sizeof tail, kTotalAt) == ssize_t(sizeof tail);
    ::close(fd);
    return done ? std::string() : failed("cannot change " + path);
}

std::string WriteSparseRf64(const std::string& path, uint64_t data_bytes)
{
    constexpr uint32_t kRate = 48000;
    constexpr uint16_t kChannels = 2;
    constexpr uint16_t kBits = 16;
    constexpr uint16_t kBlock = kChannels * kBits / 8;
    const std::string format = LittleEndian(1, 2) + LittleEndian(kChannels, 2) + LittleEndian(kRate, 4)
        + LittleEndian(kRate * kBlock, 4) + LittleEndian(kBlock, 2) + LittleEndian(kBits, 2);
    // RF64 keeps the 64-bit sizes in "ds64"; the 32-bit ones say 0xFFFFFFFF.
    const uint64_t header_bytes = 12 + 8 + 28 + 8 + format.size() + 8;
    const std::string header = "RF64" + LittleEndian(0xFFFFFFFFu, 4) + "WAVE" + "ds64" + LittleEndian(28, 4)
        + LittleEndian(header_bytes - 8 + data_bytes, 8) + LittleEndian(data_bytes, 8)
        + LittleEndian(data_bytes / kBlock, 8) + LittleEndian(0, 4) + "fmt " + LittleEndian(format.size(), 4)
        + format + "data" + LittleEndian(0xFFFFFFFFu, 4);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return failed("cannot create " + path);
    bool done = ::write(fd, header.data(), header.size()) == ssize_t(header.size())
        && ::ftruncate(fd, off_t(header.size() + data_bytes)) == 0;
    done = ::close(fd) == 0 && done;
    return done ? std::string() : failed("cannot write " + path);
}

} // namespace testing_support
