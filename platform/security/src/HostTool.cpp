#include <zelk/platform/HostTool.h>

#include <cstdlib>
#include <unistd.h>

namespace zelk::platform {

namespace {

std::string programDirectory()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    const std::string program(path, size_t(length));
    return program.substr(0, program.find_last_of('/'));
}

} // namespace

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
            if (const char* directory = std::getenv("ZELK_TOOL_DIR"))
                return std::string(directory) + "/" + tool.name;
            // Installed (or in the build tree's bin): beside the program, else where it was built.
            const std::string beside = programDirectory() + "/" ZELK_TOOL_DIR_BESIDE_PROGRAM "/" + tool.name;
            if (::access(beside.c_str(), X_OK) == 0)
                return beside;
            return std::string(ZELK_DEFAULT_TOOL_DIR) + "/" + tool.name;
        }
    }
    return platformPath;
}

} // namespace zelk::platform
