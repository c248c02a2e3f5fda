#include "WavReader.h"

#include <sndfile.h>

#include <algorithm>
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
constexpr uint64_t kFloatBlockFrames = 4096;
constexpr sf_count_t kCountBlockFrames = 4096;

// Codings whose samples libsndfile decodes as floats. They are read as floats: read as integers,
// libsndfile would scale them by the file's own peak (SFC_SET_SCALE_FLOAT_INT_READ), or else
// round them to -1, 0 and 1.
bool float_coded(SNDFILE* file)
{
    SF_INFO info {};
    sf_command(file, SFC_GET_CURRENT_SF_INFO, &info, sizeof info);
    switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_VORBIS:
    case SF_FORMAT_OPUS:
    case SF_FORMAT_MPEG_LAYER_I:
    case SF_FORMAT_MPEG_LAYER_II:
    case SF_FORMAT_MPEG_LAYER_III:
        return true;
    default:
        return false;
    }
}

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

// A stream header may give no length: a FLAC file from a streaming encoder, whose total is only
// known once it ends (libsndfile then claims SF_COUNT_MAX frames). Such a file is counted by
// reading it through once, and read again from its start: played for a claimed length, it would
// go on in silence for ever after its audio. -1 when it cannot be read again from its start.
sf_count_t counted_frames(SNDFILE* file, int channels)
{
    std::vector<int> block(size_t(kCountBlockFrames) * size_t(channels));
    sf_count_t frames = 0;
    for (sf_count_t got; (got = sf_readf_int(file, block.data(), kCountBlockFrames)) > 0;)
        frames += got;
    return sf_seek(file, 0, SEEK_SET) == 0 ? frames : -1;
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
    else if (info.frames == SF_COUNT_MAX && (info.frames = counted_frames(file, info.channels)) < 0)
        wrong = path + " cannot be read again from its start: " + sf_strerror(file);
    else if (info.frames <= 0)
        wrong = path + " holds no audio";
    if (!wrong.empty()) {
        sf_close(file);
        *error = wrong;
        return nullptr;
    }
    collect_size_warnings(file, path, warnings);
    return std::unique_ptr<WavReader>(
        new WavReader(path, file, uint32_t(info.samplerate), uint32_t(info.channels), uint64_t(info.frames)));
}

WavReader::WavReader(const std::string& path, SNDFILE* file, uint32_t rate, uint32_t channels, uint64_t frames)
    : m_path(path)
    , m_file(file)
    , m_rate(rate)
    , m_channels(channels)
    , m_frames(frames)
    , m_floating(float_coded(file))
{
    // Float samples as the file holds them: full scale is +-1.0, nothing beyond it is scaled down.
    sf_command(m_file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
}

WavReader::~WavReader()
{
    sf_close(m_file);
}

uint64_t WavReader::read(int32_t* samples, uint64_t frames)
{
    if (m_floating)
        return read_floats(samples, frames);
    // libsndfile hands out integers left-aligned in 32 bits.
    const sf_count_t got = sf_readf_int(m_file, samples, sf_count_t(frames));
    if (got < 0 || (uint64_t(got) < frames && sf_error(m_file) != SF_ERR_NO_ERROR)) {
        m_error = "reading " + m_path + " failed: " + sf_strerror(m_file);
        return got < 0 ? 0 : uint64_t(got);
    }
    for (size_t i = 0; i < size_t(got) * m_channels; ++i)
        samples[i] = IntegerTo24(samples[i], &m_narrowing);
    return uint64_t(got);
}

uint64_t WavReader::read_floats(int32_t* samples, uint64_t frames)
{
    uint64_t done = 0;
    while (done < frames) {
        const uint64_t want = std::min(frames - done, kFloatBlockFrames);
        m_floats.resize(size_t(want) * m_channels);
        const sf_count_t got = sf_readf_double(m_file, m_floats.data(), sf_count_t(want));
        for (size_t i = 0; got > 0 && i < size_t(got) * m_channels; ++i)
            samples[size_t(done) * m_channels + i] = FloatTo24(m_floats[i], &m_narrowing);
        done += got > 0 ? uint64_t(got) : 0;
        if (got < 0 || uint64_t(got) < want) {
            if (got < 0 || sf_error(m_file) != SF_ERR_NO_ERROR)
                m_error = "reading " + m_path + " failed: " + sf_strerror(m_file);
            break;
        }
    }
    return done;
}

} // namespace zelkfw_audio
