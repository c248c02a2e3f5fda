#pragma once
// A private temporary folder holding a simulated volume ("root") for one uninstaller run, and
// room beside it for things that must survive. Everything a test makes, and everything the
// uninstaller may touch, lies inside this folder; the destructor deletes it without following
// symbolic links.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zelk::test {

struct ShownAlert {
    std::string title;
    std::string message;
    std::string buttons; // "Yes|No", "OK"
    int hit = 0;
};

struct UninstallerRun {
    // ZELK_ALERT_ANSWERS; none leaves it unset, so that the alert asks a terminal (the run has none).
    std::optional<std::string> answers = "Yes";
    std::string authorization = "user"; // ZELK_AUTHORIZATION
    std::string systemVersion = "10.6.8";
    // ZELK_INSTALL_ROOT when not empty, else the sandbox's root(). The run's working folder is
    // directory(), so a relative one names a place inside the sandbox too.
    std::string installRoot = {};
    // The uninstaller that runs: the build's when empty, else one installUninstaller() put in place.
    std::string program = {};
    std::optional<std::string> toolTimeLimit = {}; // ZELK_TOOL_TIME_LIMIT
    int descriptor9 = -1; // when not -1, the run's descriptor 9 (passed on to its helpers)
};

// How a started run ended.
struct RunEnd {
    bool ended = false; // false: still running at the limit (then killed)
    int status = -1;    // the exit status, or -1
    int signal = 0;     // the signal that ended it, or 0
};

// The receipt's lines for what installUninstaller() puts in place.
extern const std::vector<std::string> installedUninstallerPaths;

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& directory() const { return m_directory; }
    const std::string& root() const { return m_root; }

    // Paths relative to directory(); parents are made as needed.
    void makeFile(const std::string& path);
    void makeFolder(const std::string& path);
    void makeSymlink(const std::string& path, const std::string& target);
    bool exists(const std::string& path) const; // lstat: a link counts, not its target

    // Every path below directory() except the run's own output files, sorted.
    std::vector<std::string> snapshot() const;

    // Copies the build's uninstaller into root()/bin and, when `withHelpers`, its helpers into
    // root()/libexec/zelkfw, as an install puts them; the program's path. The paths a receipt
    // lists for them are in installedUninstallerPaths.
    std::string installUninstaller(bool withHelpers = true);

    // Runs the uninstaller on root() and waits for it; its exit status.
    int run(const UninstallerRun& settings = {});
    // Starts it, in a session of its own; its process id, or -1.
    pid_t start(const UninstallerRun& settings = {});
    // Waits for a started run at most `limitSeconds`; one still running then is killed.
    RunEnd finish(pid_t pid, double limitSeconds = 600);
    std::vector<ShownAlert> alerts() const;
    std::string trace() const; // the run's standard error

private:
    std::string m_directory;
    std::string m_root;
};

} // namespace zelk::test
