/*
 * Finds the running program through the /proc/self/exe link and builds paths relative to its
 * folder, resolved by realpath when they exist and left unresolved otherwise.
 */
#include <zelk/platform/ProgramFolder.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace zelk::platform {

namespace {

// The program's path as the system names it, or empty.
std::string programLink()
{
    char program[PATH_MAX];
    // readlink adds no terminator, so the returned length bounds the string; an empty or relative
    // result is refused.
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0 || program[0] != '/')
        return {};
    return std::string(program, size_t(length));
}

} // namespace

std::string programPath()
{
    const std::string path = programLink();
    char resolved[PATH_MAX];
    return !path.empty() && ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string besideProgram(const std::string& relative)
{
    const std::string path = programLink();
    if (path.empty())
        return {};
    // For /opt/z/bin/tool and "../libexec/zelkfw" this gives /opt/z/bin/../libexec/zelkfw, which
    // realpath resolves to /opt/z/libexec/zelkfw when it exists.
    const std::string beside = path.substr(0, path.find_last_of('/')) + "/" + relative;
    char resolved[PATH_MAX];
    return ::realpath(beside.c_str(), resolved) != nullptr ? std::string(resolved) : beside;
}

} // namespace zelk::platform
