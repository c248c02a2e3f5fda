#include "zelk/files/GuardedFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::files {

namespace {

std::string kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "no regular file";
}

std::string larger_than(uint64_t max_bytes)
{
    return "it is larger than " + std::to_string(max_bytes) + " bytes";
}

// Opens what stands at `path` when it is a regular file of at most `max_bytes`.
Opened open_checked(const std::string& path, uint64_t max_bytes)
{
    Opened opened;
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0) {
        // A link to nothing names a file not made yet: there is nothing to read, as at a path
        // with nothing at it, and a save makes the file where the link points.
        const int error = errno;
        if (error != ENOENT && something_at(path)) {
            opened.outcome = Outcome::refused;
            opened.error = "it cannot be looked at (" + std::string(std::strerror(error)) + ")";
        }
        return opened;
    }
    opened.outcome = Outcome::refused;
    // Nothing but a regular file is opened: opening a device can act on it, a FIFO can block.
    if (!S_ISREG(status.st_mode)) {
        opened.error = "it is " + kind_of(status.st_mode);
        return opened;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        opened.error = "it cannot be opened (" + std::string(std::strerror(errno)) + ")";
        return opened;
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        opened.error = "it is " + kind_of(status.st_mode);
    } else if (uint64_t(status.st_size) > max_bytes) {
        opened.error = larger_than(max_bytes);
    } else {
        opened.outcome = Outcome::read;
        opened.fd = fd;
        opened.size = uint64_t(status.st_size);
        return opened;
    }
    ::close(fd);
    return opened;
}

} // namespace

bool something_at(const std::string& path)
{
    struct stat status {};
    return !path.empty() && ::lstat(path.c_str(), &status) == 0;
}

std::string refusal(const std::string& path, const std::string& error)
{
    return path + " refused (" + error + ")";
}

std::string read_fact(const std::string& path, char end)
{
    std::string text = read_file(path, kSystemFactMaxBytes).bytes;
    text.resize(std::min(text.size(), text.find(end)));
    return text;
}

Contents read_file(const std::string& path, size_t max_bytes)
{
    Contents contents;
    Opened opened = open_checked(path, max_bytes);
    contents.outcome = opened.outcome;
    contents.error = opened.error;
    if (opened.outcome != Outcome::read)
        return contents;
    auto refuse = [&](std::string why) {
        ::close(opened.fd);
        contents.outcome = Outcome::refused;
        contents.bytes.clear();
        contents.error = std::move(why);
        return contents;
    };
    contents.bytes.reserve(size_t(opened.size));
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(opened.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return refuse("it cannot be read (" + std::string(std::strerror(errno)) + ")");
        if (got == 0)
            break;
        // The size was looked at once; a file that grows meanwhile is still read no further.
        if (contents.bytes.size() + size_t(got) > max_bytes)
            return refuse(larger_than(max_bytes));
        contents.bytes.append(buffer, size_t(got));
    }
    ::close(opened.fd);
    return contents;
}

Opened open_file(const std::string& path, uint64_t max_bytes)
{
    Opened opened = open_checked(path, max_bytes);
    if (opened.outcome == Outcome::read) {
        const int flags = ::fcntl(opened.fd, F_GETFL);
        if (flags < 0 || ::fcntl(opened.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            opened.error = "it cannot be read (" + std::string(std::strerror(errno)) + ")";
            ::close(opened.fd);
            opened.fd = -1;
            opened.outcome = Outcome::refused;
        }
    }
    return opened;
}

} // namespace zelk::files
