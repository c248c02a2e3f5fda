#pragma once

// Host-side socket helpers for the settings daemon tests, kept apart from the kernel socket
// declarations (which define their own local address layout).

#include <string>
#include <vector>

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

// A listener at `path` that never accepts, its queue filled so that the next connect finds no
// room, as a daemon that has stopped taking connections; closed at the end of the scope.
class FullListener {
public:
    explicit FullListener(const std::string& path);
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    bool ok() const { return m_ok; }

private:
    std::vector<int> m_fds; // the listener, then the connections that fill its queue
    bool m_ok = false;
};

} // namespace settingsd_test
