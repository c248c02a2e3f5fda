#include "WavWriter.h"

#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelkfw_audio {

namespace {

// A RIFF file's sizes are 32-bit: what is left for audio after the header.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 64;

std::string folder_of(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string WavWriter::check_writable(const std::string& path)
{
    if (path.empty())
        return "no file name given";
    struct stat status {};
    if (path == "-") {
        // The header is completed last, by seeking back: standard output must be a file.
        if (::fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode))
            return "cannot write the recording to standard output: it is not a file (a WAV file's header is "
                   "written last, which a pipe or a terminal cannot take)";
        // The header goes back to the file's start: a file opened for appending (>>) would get it
        // at its end, and one not at its start would keep an old header describing old data.
        const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        if (flags < 0 || (flags & O_APPEND) != 0)
            return "cannot write the recording to standard output: it is opened for appending (>>), and a WAV "
                   "file's header, written last, must go to the file's start; write it with > or name the file";
        if (::lseek(STDOUT_FILENO, 0, SEEK_CUR) != 0)
            return "cannot write the recording to standard output: it is not at the start of its file, where a "
                   "WAV file's header, written last, must go; write it with > or name the file";
        return {};
    }
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode))
            return path + " is a directory";
        if (!S_ISREG(status.st_mode))
            return path + " is not a regular file";
        if (::access(path.c_str(), W_OK) != 0)
            return "cannot write " + path + ": " + std::strerror(errno);
        return {};
    }
    if (errno != ENOENT)
        return "cannot write " + path + ": " + std::strerror(errno);
    const std::string folder = folder_of(path);
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return "cannot write " + path + ": the folder " + folder + " does not exist";
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return "cannot write " + path + ": " + std::strerror(errno);
    return {};
}

uint64_t WavWriter::max_frames(uint32_t channels, uint32_t bits)
{
    return channels && bits ? kMaxDataBytes / (uint64_t(channels) * (bits / 8)) : 0;
}

std::unique_ptr<WavWriter> WavWriter::create(const std::string& path, uint32_t rate, uint32_t channels,
                                             uint32_t bits, std::string* error)
{
    const int subformat = bits == 16 ? SF_FORMAT_PCM_16 : bits == 24 ? SF_FORMAT_PCM_24 : bits == 32 ? SF_FORMAT_PCM_32 : 0;
    if (!subformat) {
        *error = std::to_string(bits) + "-bit samples are not supported (16, 24 or 32)";
        return nullptr;
    }
    if (channels == 0 || rate == 0) {
        *error = "nothing to write";
        return nullptr;
    }
    SF_INFO info {};
    info.samplerate = int(rate);
    info.channels = int(channels);
    info.format = SF_FORMAT_WAV | subformat;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        *error = "cannot write " + path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    std::unique_ptr<WavWriter> writer(new WavWriter(path, file, channels, bits));
    // The header is written: the audio starts where the file ends now.
    struct stat status {};
    if (path == "-")
        writer->m_data_offset = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    else if (::stat(path.c_str(), &status) == 0)
        writer->m_data_offset = status.st_size;
    return writer;
}

WavWriter::WavWriter(const std::string& path, SNDFILE* file, uint32_t channels, uint32_t bits)
    : m_path(path)
    , m_file(file)
    , m_channels(channels)
    , m_bits(bits)
    // About every quarter of a second of 48 kHz audio.
    , m_header_frames(12000)
{
}

WavWriter::~WavWriter()
{
    close();
}

std::string WavWriter::write(const int32_t* samples, uint64_t frames)
{
    if (!m_file)
        return "writing " + m_path + " failed: the file is closed";
    if (m_frames + frames > max_frames(m_channels, m_bits))
        return m_path + " is full: a WAV file holds at most " + std::to_string(max_frames(m_channels, m_bits))
            + " frames of " + std::to_string(m_channels) + " channels";
    // libsndfile takes integers left-aligned in 32 bits.
    m_block.resize(size_t(frames) * m_channels);
    for (size_t i = 0; i < m_block.size(); ++i)
        m_block[i] = int(uint32_t(samples[i]) << 8);
    const sf_count_t written = sf_writef_int(m_file, m_block.data(), sf_count_t(frames));
    if (written > 0)
        m_frames += uint64_t(written);
    if (written != sf_count_t(frames)) {
        const std::string why = sf_strerror(m_file);
        drop_partial_frame();
        return "writing " + m_path + " failed: " + why;
    }
    if (m_frames - m_frames_at_header >= m_header_frames) {
        sf_command(m_file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        m_frames_at_header = m_frames;
    }
    return {};
}

void WavWriter::drop_partial_frame()
{
    // A write cut short (a full disk) can leave part of a frame after the last whole one; the
    // header, completed at close() from the file's length, then counts it. Cut the file back to
    // the whole frames, the frames() that were written.
    if (m_data_offset < 0)
        return;
    const off_t end = m_data_offset + off_t(m_frames) * off_t(m_channels) * off_t(m_bits / 8);
    if (m_path == "-")
        (void)::ftruncate(STDOUT_FILENO, end);
    else
        (void)::truncate(m_path.c_str(), end);
}

std::string WavWriter::close()
{
    if (!m_file)
        return {};
    sf_write_sync(m_file);
    const int closed = sf_close(m_file);
    m_file = nullptr;
    if (closed != 0)
        return "closing " + m_path + " failed: " + sf_error_number(closed);
    return {};
}

} // namespace zelkfw_audio
