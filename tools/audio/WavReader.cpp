#include "WavReader.h"

#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <zelk/files/GuardedFile.h>

namespace zelkfw_audio {

namespace {

// The driver's streams carry at most this many channels a direction; a file with more is not a
// recording of anything the package plays.
constexpr int kMaxChannels = 1024;
constexpr int kMaxRate = 768000;

// libsndfile notes a chunk whose declared size the file does not hold as "data : N (should be M)".
void collect_size_warnings(SNDFILE* file, const std::string& path, std::vector<std::string>* warnings)
{
    char log[8192] = {};
    sf_command(file, SFC_GET_LOG_INFO, log, sizeof log);
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t should = line.find("(should be ");
        if (line.rfind("data", 0) != 0 || should == std::string::npos)
            continue;
        const size_t colon = line.find(':');
        const std::string declared = line.substr(colon + 2, line.find(' ', colon + 2) - colon - 2);
        const std::string held = line.substr(should + 11, line.find(')', should) - should - 11);
        warnings->push_back(path + " declares " + declared + " bytes of audio but holds " + held
                            + " (cut short?); playing what it holds");
    }
}

} // namespace

std::unique_ptr<WavReader> WavReader::open(const std::string& path, std::string* error,
                                           std::vector<std::string>* warnings)
{
    // libsndfile is handed the guarded descriptor: a folder, a FIFO or a device is refused
    // before it is opened, and what is read is the file that was checked.
    zelk::files::Opened opened = zelk::files::open_file(path, zelk::files::kSoundMaxBytes);
    if (opened.outcome == zelk::files::Outcome::absent) {
        *error = "cannot open " + path + ": " + std::strerror(ENOENT);
        return nullptr;
    }
    if (opened.outcome == zelk::files::Outcome::refused) {
        *error = zelk::files::refusal(path, opened.error);
        return nullptr;
    }
    SF_INFO info {};
    // Closed by libsndfile: at sf_close, or at once when it cannot open the file.
    SNDFILE* file = sf_open_fd(opened.fd, SFM_READ, &info, SF_TRUE);
    if (!file) {
        const std::string why = sf_strerror(nullptr);
        *error = path + " cannot be read as a sound file: " + why;
        return nullptr;
    }
    std::string wrong;
    if (info.channels < 1 || info.channels > kMaxChannels)
        wrong = path + " has " + std::to_string(info.channels) + " channels (1 to " + std::to_string(kMaxChannels)
            + " can be played)";
    else if (info.samplerate < 1 || info.samplerate > kMaxRate)
        wrong = path + " has a sample rate of " + std::to_string(info.samplerate) + " Hz";
    else if (info.frames <= 0)
        wrong = path + " holds no audio";
    if (!wrong.empty()) {
        sf_close(file);
        *error = wrong;
        return nullptr;
    }
    collect_size_warnings(file, path, warnings);
    // Float files scaled so that full scale reads as the integer full scale.
    sf_command(file, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    return std::unique_ptr<WavReader>(
        new WavReader(path, file, uint32_t(info.samplerate), uint32_t(info.channels), uint64_t(info.frames)));
}

WavReader::WavReader(const std::string& path, SNDFILE* file, uint32_t rate, uint32_t channels, uint64_t frames)
    : m_path(path)
    , m_file(file)
    , m_rate(rate)
    , m_channels(channels)
    , m_frames(frames)
{
}

WavReader::~WavReader()
{
    sf_close(m_file);
}

uint64_t WavReader::read(int32_t* samples, uint64_t frames)
{
    // libsndfile hands out integers left-aligned in 32 bits.
    const sf_count_t got = sf_readf_int(m_file, samples, sf_count_t(frames));
    if (got < 0 || (uint64_t(got) < frames && sf_error(m_file) != SF_ERR_NO_ERROR)) {
        m_error = "reading " + m_path + " failed: " + sf_strerror(m_file);
        return got < 0 ? 0 : uint64_t(got);
    }
    for (size_t i = 0; i < size_t(got) * m_channels; ++i)
        samples[i] >>= 8;
    return uint64_t(got);
}

} // namespace zelkfw_audio
