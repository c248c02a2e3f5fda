/*
 * Reads the mount point column of /proc/self/mountinfo into a list, undoing its octal escapes. The
 * list answers two questions: whether a path is a mount point or lies on another device, and which
 * mount points lie below a folder. A table that cannot be read leaves the list empty, so only the
 * device test remains.
 */
#include "MountPoints.h"

#include <zelk/files/GuardedFile.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

namespace zelk::uninstaller {

namespace {

bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}

// The mount table writes a blank, tab, line feed or backslash in a path as \ and three octal
// digits.
std::string unescapedMountPath(const std::string& field)
{
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2])
            && isOctal(field[i + 3])) {
            // For example "\040" gives 0*64 + 4*8 + 0 = 32, a blank; a backslash not followed by
            // three octal digits is copied as it stands.
            path += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

} // namespace

MountPoints MountPoints::current()
{
    MountPoints mounts;
    // Each line: id, parent id, major:minor, root in its file system, mount point, ...
    std::istringstream table(zelk::files::read_file("/proc/self/mountinfo", zelk::files::kMountTableMaxBytes).bytes);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // Lines with fewer than five fields are skipped; the fifth field is the mount point.
        if (fields >> id >> parent >> device >> root >> point)
            mounts.m_points.push_back(unescapedMountPath(point));
    }
    return mounts;
}

bool MountPoints::isMountPoint(const std::string& path, dev_t device) const
{
    struct stat info {};
    // A differing device settles it at once; if lstat fails, the answer comes from the table,
    // which matches exact strings only.
    if (lstat(path.c_str(), &info) == 0 && info.st_dev != device)
        return true;
    return std::find(m_points.begin(), m_points.end(), path) != m_points.end();
}

std::vector<std::string> MountPoints::below(const std::string& folder) const
{
    // The root keeps "/" as its prefix, so "/a" is below "/"; otherwise "/a/bc" is below "/a" but
    // "/ab" is not.
    const std::string prefix = folder == "/" ? folder : folder + "/";
    std::vector<std::string> found;
    for (const std::string& point : m_points) {
        if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0)
            found.push_back(point);
    }
    return found;
}

} // namespace zelk::uninstaller
