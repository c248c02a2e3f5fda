/*
 * Reads or writes a whole sound file at once through WavReader and WavWriter, holding every frame
 * in memory as a WavAudio.
 */
#include "Wav.h"

#include "WavReader.h"
#include "WavWriter.h"

namespace zelkfw_audio {

std::string ReadWav(const std::string& path, WavAudio* audio)
{
    std::string error;
    std::vector<std::string> warnings;
    std::unique_ptr<WavReader> reader = WavReader::open(path, &error, &warnings);
    if (!reader)
        return error;
    audio->rate = reader->rate();
    audio->channels = reader->channels();
    // Sized for the declared length, then cut to what was actually read, so a file that ends early
    // gives fewer samples along with the reader's error text.
    audio->samples.resize(size_t(reader->frames()) * reader->channels());
    const uint64_t read = reader->read(audio->samples.data(), reader->frames());
    audio->samples.resize(size_t(read) * reader->channels());
    // Empty unless a read failed; warnings about declared sizes are gathered but not returned.
    return reader->error();
}

std::string WriteWav(const std::string& path, const WavAudio& audio, uint32_t bits)
{
    std::string error;
    std::unique_ptr<WavWriter> writer = WavWriter::create(path, audio.rate, audio.channels, bits, &error);
    if (!writer)
        return error;
    if (std::string written = writer->write(audio.samples.data(), audio.frames()); !written.empty())
        return written;
    // The result of close() is returned, so a failure at closing is reported as well.
    return writer->close();
}

} // namespace zelkfw_audio
