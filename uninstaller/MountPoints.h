#pragma once
// The file systems mounted on this machine, as the uninstaller must see them before it removes a
// folder: a removal stays on the install root's file system and never descends into another
// mount. A device number alone does not tell: a folder bind-mounted from the same file system
// has the same one, so the mount table (/proc/self/mountinfo) is read as well.

#include <string>
#include <sys/types.h>
#include <vector>

namespace zelk::uninstaller {

class MountPoints {
public:
    // The mount points now in the mount table (empty when it cannot be read; the device numbers
    // still tell other file systems).
    static MountPoints current();

    // True when `path` (absolute, resolved) is a mount point, or lies on another device than
    // `device` (the install root's).
    bool isMountPoint(const std::string& path, dev_t device) const;

    // The mount points strictly below `folder` (absolute, resolved), in the table's order.
    std::vector<std::string> below(const std::string& folder) const;

private:
    std::vector<std::string> m_points;
};

} // namespace zelk::uninstaller
