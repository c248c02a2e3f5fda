#include <zelk/platform/HostTool.h>

#include <zelk/platform/ProgramFolder.h>

namespace zelk::platform {

std::string hostToolDirectory()
{
    return besideProgram(ZELK_TOOL_DIR_BESIDE_PROGRAM);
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
