#include "zelk/files/GuardedWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::files {

namespace {

constexpr int kMostLinks = 40;      // as the system follows them
constexpr int kMostNameTries = 100; // a temporary name taken that often is not chance
constexpr size_t kMostBaseInTemporary = 200; // the temporary's name stays within NAME_MAX

std::string because(const char* what, int error)
{
    return std::string(what) + " (" + std::strerror(error) + ")";
}

std::string kind_of(mode_t mode)
{
    if (S_ISDIR(mode))
        return "it is a folder";
    if (S_ISFIFO(mode))
        return "it is a FIFO";
    if (S_ISSOCK(mode))
        return "it is a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "it is a device";
    return "it is no regular file";
}

std::string folder_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The path that `path` names after following every symbolic link at its end: the file itself
// is replaced there, the links stay. A link to nothing names the file it would make.
bool follow_links(const std::string& path, std::string& target, std::string& error)
{
    target = path;
    for (int hop = 0; hop <= kMostLinks; ++hop) {
        struct stat status {};
        if (::lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return true;
        std::string points(size_t(PATH_MAX), '\0');
        const ssize_t length = ::readlink(target.c_str(), points.data(), points.size());
        if (length < 0) {
            error = because("its link cannot be read", errno);
            return false;
        }
        points.resize(size_t(length));
        target = points.front() == '/' ? points : folder_of(target) + "/" + points;
    }
    error = "it is a link through too many links";
    return false;
}

// Takes a file-size limit's signal as a failed write with EFBIG while it lives, on this thread.
class FileSizeSignalHeld {
public:
    FileSizeSignalHeld()
    {
        sigemptyset(&m_signal);
        sigaddset(&m_signal, SIGXFSZ);
        m_held = ::pthread_sigmask(SIG_BLOCK, &m_signal, &m_before) == 0;
    }
    ~FileSizeSignalHeld()
    {
        if (!m_held)
            return;
        // A signal raised by a write here is taken before it could end the program.
        if (!sigismember(&m_before, SIGXFSZ)) {
            sigset_t pending;
            const struct timespec now {};
            while (::sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) && ::sigtimedwait(&m_signal, nullptr, &now) == SIGXFSZ) { }
        }
        ::pthread_sigmask(SIG_SETMASK, &m_before, nullptr);
    }
    FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
    FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

private:
    sigset_t m_signal {};
    sigset_t m_before {};
    bool m_held = false;
};

// A temporary beside the file NAME is ".NAME.PID-N-RANDOM.tmp": what comes before PID.
std::string temporary_prefix(const std::string& base)
{
    return "." + base.substr(0, std::min(base.size(), kMostBaseInTemporary)) + ".";
}

// The process that made `name` when it is a temporary of a save of `base` ("PID-N-RANDOM.tmp"
// after its start), else 0.
pid_t maker_of(const std::string& name, const std::string& base)
{
    const std::string start = temporary_prefix(base);
    static const std::string end = ".tmp";
    if (name.size() <= start.size() + end.size() || name.compare(0, start.size(), start) != 0
        || name.compare(name.size() - end.size(), end.size(), end) != 0)
        return 0;
    const std::string numbers = name.substr(start.size(), name.size() - start.size() - end.size());
    size_t parts = 0;
    for (size_t at = 0; at <= numbers.size(); ++parts) {
        const size_t dash = std::min(numbers.find('-', at), numbers.size());
        if (dash == at || !std::all_of(numbers.begin() + long(at), numbers.begin() + long(dash), [](char c) { return c >= '0' && c <= '9'; }))
            return 0;
        at = dash + 1;
    }
    const size_t pid_digits = numbers.find('-');
    if (parts != 3 || pid_digits > 9)
        return 0;
    return pid_t(std::stol(numbers.substr(0, pid_digits)));
}

// Removes the temporaries of earlier saves of `target` that never finished: only a regular file
// whose maker is gone (a save cut by kill -9 or a power cut); one of a live process, this one's
// too, may be a save going on.
void remove_unfinished_temporaries(const std::string& target)
{
    const size_t slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t maker = maker_of(entry->d_name, base);
        struct stat status {};
        if (maker != 0 && ::kill(maker, 0) != 0 && errno == ESRCH && ::lstat((folder + entry->d_name).c_str(), &status) == 0
            && S_ISREG(status.st_mode))
            (void)::unlink((folder + entry->d_name).c_str());
    }
    ::closedir(dir);
}

// Makes a file of a name not used before beside `target`: O_EXCL, so nothing that stands there
// (a link someone put in the way) is ever opened.
int make_temporary(const std::string& target, std::string& temporary, std::string& error)
{
    static std::atomic<unsigned> made { 0 };
    const size_t slash = target.rfind('/');
    const std::string start = temporary_prefix(slash == std::string::npos ? target : target.substr(slash + 1)) + std::to_string(::getpid()) + "-";
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    remove_unfinished_temporaries(target);
    for (int tried = 0; tried < kMostNameTries; ++tried) {
        uint64_t chance = 0;
        if (::getrandom(&chance, sizeof chance, GRND_NONBLOCK) != sizeof chance)
            chance = uint64_t(::time(nullptr)) ^ (uint64_t(made.load()) << 32);
        temporary = folder + start + std::to_string(made++) + "-" + std::to_string(chance % 1000000) + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST) {
            error = because("a temporary file cannot be made beside it", errno);
            return -1;
        }
    }
    error = "no free temporary name beside it";
    return -1;
}

bool write_all(int fd, const std::string& bytes, std::string& error)
{
    FileSizeSignalHeld held;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0) {
            error = because("it cannot be written", errno);
            return false;
        }
        // A short write is followed by one that says why, or that goes on.
        done += size_t(wrote);
    }
    return true;
}

} // namespace

std::string make_folders(const std::string& folder, mode_t mode)
{
    for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        struct stat status {};
        if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return because(("the folder " + part + " cannot be made").c_str(), errno);
        if (!part.empty() && ::stat(part.c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
            return "the folder " + part + " " + kind_of(status.st_mode).substr(3);
        if (slash == std::string::npos)
            return {};
    }
}

std::string not_saved(const std::string& path, const std::string& error)
{
    return path + " not saved (" + error + ")";
}

std::string write_file(const std::string& path, const std::function<std::string()>& make)
{
    if (path.empty())
        return "it has no name";
    std::string target;
    std::string error;
    if (!follow_links(path, target, error))
        return error;
    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0;
    if (!replacing && errno != ENOENT)
        return because("it cannot be looked at", errno);
    // Never opened: a FIFO could block, a device could act.
    if (replacing && !S_ISREG(old.st_mode))
        return kind_of(old.st_mode);
    // A file its user cannot write is one they keep as it is: it is not replaced under them.
    if (replacing && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM))
        return "it is read-only";

    std::string temporary;
    const int fd = make_temporary(target, temporary, error);
    if (fd < 0)
        return error;
    auto fail = [&](std::string why) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return why;
    };
    if (replacing) {
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            return fail(because("its permissions cannot be kept", errno));
        // A file of another user's, written by root, stays theirs.
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return fail(because("its owner cannot be kept", errno));
    }
    std::string bytes;
    try {
        bytes = make();
    } catch (...) {
        fail({});
        throw;
    }
    if (!write_all(fd, bytes, error))
        return fail(error);
    if (::fsync(fd) != 0)
        return fail(because("it cannot be synced", errno));
    if (::close(fd) != 0) {
        ::unlink(temporary.c_str());
        return because("it cannot be closed", errno);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int renaming = errno;
        ::unlink(temporary.c_str());
        return because("it cannot be replaced", renaming);
    }
    // The rename is on disk with its folder. The file is replaced whatever comes of this: a
    // folder that cannot be synced (a file system without it) does not undo it.
    const int folder = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return {};
}

std::string write_file(const std::string& path, const std::string& bytes)
{
    return write_file(path, [&bytes] { return bytes; });
}

Appending open_for_appending(const std::string& path, mode_t mode)
{
    Appending appending;
    struct stat status {};
    if (path.empty()) {
        appending.error = "it has no name";
        return appending;
    }
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        appending.error = kind_of(status.st_mode);
        return appending;
    }
    // Non-blocking, so that a FIFO put there in between cannot hold the program either.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        appending.error = because("it cannot be opened", errno);
        return appending;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        appending.error = kind_of(status.st_mode);
    } else if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        appending.error = because("it cannot be opened", errno);
    } else {
        appending.fd = fd;
        return appending;
    }
    ::close(fd);
    return appending;
}

} // namespace zelk::files
