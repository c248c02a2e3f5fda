#include "zelk/files/KeptAside.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zelk::files {

namespace {

constexpr int kMostKept = 1000;

// Renames `from` to `to` unless something stands at `to`: false with EEXIST then.
bool rename_without_replacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a second link cannot replace anything either.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    return ::unlink(from.c_str()) == 0;
}

} // namespace

std::string keep_aside(const std::string& path, const std::string& suffix, std::string* error)
{
    for (int number = 0; number < kMostKept; ++number) {
        const std::string aside = path + suffix + (number == 0 ? std::string() : "." + std::to_string(number));
        if (rename_without_replacing(path, aside))
            return aside;
        if (errno != EEXIST) {
            if (error)
                *error = "it cannot be renamed to " + aside + " (" + std::strerror(errno) + ")";
            return {};
        }
    }
    if (error)
        *error = "every name up to " + path + suffix + "." + std::to_string(kMostKept - 1) + " is taken";
    return {};
}

} // namespace zelk::files
