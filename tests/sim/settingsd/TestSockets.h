#pragma once

// Host-side socket helpers for the settings daemon tests, kept apart from the kernel socket
// declarations (which define their own local address layout).

#include <string>

namespace settingsd_test {

// A fresh folder under /tmp, removed with its contents at the end of the scope.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Connects and closes without data, as the driver's wake-up does. 0 or the host's errno.
int connect_once(const std::string& path);

// Leaves a socket file at `path` with nobody listening, as a listener that died does.
bool leave_stale_socket(const std::string& path);

} // namespace settingsd_test
