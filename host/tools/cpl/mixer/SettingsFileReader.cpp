#include "SettingsFileReader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mixer {

namespace {

juce::String kindOf (mode_t mode)
{
    if (S_ISDIR (mode))
        return "a folder";
    if (S_ISFIFO (mode))
        return "a FIFO";
    if (S_ISSOCK (mode))
        return "a socket";
    if (S_ISCHR (mode) || S_ISBLK (mode))
        return "a device";
    return "no regular file";
}

} // namespace

bool somethingAt (const juce::File& file)
{
    struct stat status {};
    return file != juce::File() && ::lstat (file.getFullPathName().toRawUTF8(), &status) == 0;
}

SettingsFileRead readSettingsFile (const juce::File& file, size_t maxBytes, juce::MemoryBlock& data, juce::String& error)
{
    data.reset();
    const auto path = file.getFullPathName();
    struct stat status {};
    if (file == juce::File() || ::stat (path.toRawUTF8(), &status) != 0) {
        if (somethingAt (file)) {
            error = "it is a link to nothing";
            return SettingsFileRead::refused;
        }
        return SettingsFileRead::absent;
    }
    // Nothing but a regular file is opened: opening a device can act on it, a FIFO can block.
    if (! S_ISREG (status.st_mode)) {
        error = "it is " + kindOf (status.st_mode);
        return SettingsFileRead::refused;
    }
    // Non-blocking, so that a FIFO put there between the look and the opening cannot hold the
    // program; what was opened is checked again.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = "it cannot be opened (" + juce::String (std::strerror (errno)) + ")";
        return SettingsFileRead::refused;
    }
    auto refuse = [&] (const juce::String& why) {
        ::close (fd);
        error = why;
        data.reset();
        return SettingsFileRead::refused;
    };
    if (::fstat (fd, &status) != 0 || ! S_ISREG (status.st_mode))
        return refuse ("it is " + kindOf (status.st_mode));
    if (size_t (status.st_size) > maxBytes)
        return refuse ("it is larger than " + juce::String (juce::int64 (maxBytes)) + " bytes");

    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read (fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return refuse ("it cannot be read (" + juce::String (std::strerror (errno)) + ")");
        if (got == 0)
            break;
        if (data.getSize() + size_t (got) > maxBytes)
            return refuse ("it is larger than " + juce::String (juce::int64 (maxBytes)) + " bytes");
        data.append (buffer, size_t (got));
    }
    ::close (fd);
    return SettingsFileRead::read;
}

} // namespace mixer
