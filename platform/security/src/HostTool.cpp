#include <zelk/platform/HostTool.h>

#include <cstdlib>

namespace zelk::platform {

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
            const char* directory = std::getenv("ZELK_TOOL_DIR");
            return std::string(directory ? directory : ZELK_DEFAULT_TOOL_DIR) + "/" + tool.name;
        }
    }
    return platformPath;
}

} // namespace zelk::platform
