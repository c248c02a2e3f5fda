#include <zelk/platform/ProgramFolder.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace zelk::platform {

std::string besideProgram(const std::string& relative)
{
    char program[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    if (length <= 0 || program[0] != '/')
        return {};
    const std::string path(program, size_t(length));
    const std::string beside = path.substr(0, path.find_last_of('/')) + "/" + relative;
    char resolved[PATH_MAX];
    return ::realpath(beside.c_str(), resolved) != nullptr ? std::string(resolved) : beside;
}

} // namespace zelk::platform
