#pragma once
// The volume the uninstaller works on: "/" normally, a sandbox folder for tests.

#include <optional>
#include <string>

namespace zelk::uninstaller {

class InstallRoot {
public:
    // From ZELK_INSTALL_ROOT, "/" when it is unset. Fails, with the reason in `error`, when it
    // is set but empty, not absolute, or not an existing folder: a mistaken setting must never
    // fall back to the system root.
    static std::optional<InstallRoot> fromEnvironment(std::string& error);
    static std::optional<InstallRoot> at(const std::string& path, std::string& error);

    // The resolved folder (no symbolic links, no trailing "/"), "/" for the system root.
    const std::string& path() const { return m_path; }
    bool isSystemRoot() const { return m_path == "/"; }

    // The host path of an absolute path of the volume: the root followed by the path.
    std::string hostPath(const std::string& volumePath) const;

    // True when `hostPath` lies strictly below the root (the root itself is never inside).
    bool containsStrictly(const std::string& hostPath) const;

private:
    explicit InstallRoot(std::string path) : m_path(std::move(path)) { }

    std::string m_path;
};

} // namespace zelk::uninstaller
