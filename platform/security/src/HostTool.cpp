#include <zelk/platform/HostTool.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace zelk::platform {

namespace {

// Empty when the program's own path cannot be read.
std::string programDirectory()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0 || path[0] != '/')
        return {};
    const std::string program(path, size_t(length));
    return program.substr(0, program.find_last_of('/'));
}

} // namespace

std::string hostToolDirectory()
{
    const std::string program = programDirectory();
    if (program.empty())
        return {};
    const std::string beside = program + "/" ZELK_TOOL_DIR_BESIDE_PROGRAM;
    char resolved[PATH_MAX];
    return ::realpath(beside.c_str(), resolved) != nullptr ? std::string(resolved) : beside;
}

std::string hostToolPath(const std::string& platformPath)
{
    static const struct {
        const char* platformPath;
        const char* name;
    } s_simulatedTools[] = {
        {"/usr/bin/lsbom", "lsbom"},
        {"/usr/sbin/pkgutil", "pkgutil"},
    };
    for (const auto& tool : s_simulatedTools) {
        if (platformPath == tool.platformPath) {
            // Without its own location the program has no tools of its own: the platform path,
            // which does not exist here, makes the tool missing rather than a guess.
            const std::string directory = hostToolDirectory();
            return directory.empty() ? platformPath : directory + "/" + tool.name;
        }
    }
    return platformPath;
}

} // namespace zelk::platform
