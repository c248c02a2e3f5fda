/*
 * Resolves the install root, taken from ZELK_INSTALL_ROOT or "/", into a real folder path with
 * links removed. It then maps volume paths under that root and tests whether host paths lie
 * strictly inside it.
 */
#include "InstallRoot.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace zelk::uninstaller {

std::optional<InstallRoot> InstallRoot::fromEnvironment(std::string& error)
{
    const char* setting = std::getenv("ZELK_INSTALL_ROOT");
    // A variable that is set but empty still reaches at() and is refused there; only an unset one
    // becomes "/".
    return at(setting ? setting : "/", error);
}

std::optional<InstallRoot> InstallRoot::at(const std::string& path, std::string& error)
{
    if (path.empty() || path[0] != '/') {
        error = "the install root \"" + path + "\" is not an absolute path";
        return std::nullopt;
    }
    char resolved[PATH_MAX];
    struct stat info {};
    if (realpath(path.c_str(), resolved) == nullptr || stat(resolved, &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "the install root \"" + path + "\" is not an existing folder";
        return std::nullopt;
    }
    return InstallRoot(resolved);
}

std::string InstallRoot::hostPath(const std::string& volumePath) const
{
    // For the system root a volume path is already a host path; otherwise "/opt/x" under root
    // "/tmp/r" becomes "/tmp/r/opt/x".
    return isSystemRoot() ? volumePath : m_path + volumePath;
}

bool InstallRoot::containsStrictly(const std::string& hostPath) const
{
    if (isSystemRoot())
        return hostPath.size() > 1 && hostPath[0] == '/';
    // Needs the root as prefix, a "/" right after it and one more character, so "/tmp/rx" and
    // "/tmp/r/" are not inside "/tmp/r".
    return hostPath.size() > m_path.size() + 1 && hostPath.compare(0, m_path.size(), m_path) == 0
        && hostPath[m_path.size()] == '/';
}

} // namespace zelk::uninstaller
