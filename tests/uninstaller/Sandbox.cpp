/*
 * Gives each uninstaller test a private temporary folder holding a root that the uninstaller sees
 * as its volume. Tests lay out files, folders and links, copy the uninstaller into the root, start
 * it in its own session with every location pointed into the folder, and collect it with finish.
 * Afterwards snapshot lists what is left, alerts parses the alerts the program logged, and trace
 * returns its stderr. The destructor removes the whole folder.
 */
#include "Sandbox.h"

#include <BillOfMaterials.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelk::test {

namespace {

// Both files live in the sandbox folder, not the root, and snapshot leaves them out so that runs
// compare only what the uninstaller touched.
constexpr const char* kAlertLog = "alerts.log";
constexpr const char* kTraceFile = "stderr.txt";

// nftw gives its callback no user pointer, so snapshot points this at its result for the length of
// one walk.
std::vector<std::string>* s_walked = nullptr;

int collect(const char* path, const struct stat*, int, FTW*)
{
    s_walked->push_back(path);
    return 0;
}

int removeEntry(const char* path, const struct stat*, int, FTW*)
{
    ::remove(path); // keep going past a failure, so as much as possible is cleaned up
    return 0;
}

std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[i + 1] == 'n' ? '\n' : text[i + 1];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// The entries installUninstaller(true) leaves under the root, in ./ form relative to it.
const std::vector<std::string> installedUninstallerPaths = {
    "./bin/Zelk-i Control Uninstaller", "./libexec/zelkfw", "./libexec/zelkfw/lsbom", "./libexec/zelkfw/pkgutil"};

// TMPDIR is used when set and not empty, else /tmp; realpath resolves any link in it so the prefix
// checks in start compare against the real folder.
Sandbox::Sandbox()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zelk-uninstaller-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    char resolved[PATH_MAX];
    if (realpath(name.data(), resolved) == nullptr)
        throw std::runtime_error("realpath failed");
    m_directory = resolved;
    m_root = m_directory + "/root";
    mkdir(m_root.c_str(), 0755);
}

Sandbox::~Sandbox()
{
    // Only ever the folder mkdtemp made; FTW_PHYS removes links, never what they point to, and
    // FTW_MOUNT keeps to the sandbox's own file system, should a test's mount still be there.
    if (m_directory.find("/zelk-uninstaller-") != std::string::npos)
        nftw(m_directory.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Paths given to the make helpers and to exists are relative to the sandbox folder, not the root,
// so a file under the root is named root/...
void Sandbox::makeFolder(const std::string& path)
{
    ASSERT_TRUE(sim::makeDirectories(m_directory + "/" + path)) << path;
}

// Parent folders come from everything before the last slash; the file holds a line naming its own
// path, and the exists check confirms it was written.
void Sandbox::makeFile(const std::string& path)
{
    std::string full = m_directory + "/" + path;
    ASSERT_TRUE(sim::makeDirectories(full.substr(0, full.rfind('/')))) << path;
    std::ofstream(full) << "contents of " << path << '\n';
    ASSERT_TRUE(exists(path)) << path;
}

void Sandbox::makeSymlink(const std::string& path, const std::string& target)
{
    std::string full = m_directory + "/" + path;
    ASSERT_TRUE(sim::makeDirectories(full.substr(0, full.rfind('/')))) << path;
    ASSERT_EQ(symlink(target.c_str(), full.c_str()), 0) << path;
}

bool Sandbox::exists(const std::string& path) const
{
    struct stat info {};
    return lstat((m_directory + "/" + path).c_str(), &info) == 0;
}

// Lists the sandbox folder itself and everything in it as absolute paths, sorted so two snapshots
// compare directly; FTW_PHYS lists links without following them.
std::vector<std::string> Sandbox::snapshot() const
{
    std::vector<std::string> paths;
    s_walked = &paths;
    nftw(m_directory.c_str(), collect, 16, FTW_PHYS);
    s_walked = nullptr;
    paths.erase(std::remove_if(paths.begin(), paths.end(), [this](const std::string& path) {
        return path == m_directory + "/" + kAlertLog || path == m_directory + "/" + kTraceFile;
    }), paths.end());
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string Sandbox::installUninstaller(bool withHelpers)
{
    namespace fs = std::filesystem;
    // Overwrites any earlier copy and sets mode 0755 so the program and its helpers can run.
    const auto copy = [](const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                | fs::perms::others_read | fs::perms::others_exec);
    };
    const std::string program = m_root + "/bin/Zelk-i Control Uninstaller";
    copy(ZELK_UNINSTALLER_PATH, program);
    if (withHelpers) {
        for (const char* helper : {"lsbom", "pkgutil"})
            copy(std::string(ZELK_PKGDB_TOOL_DIR) + "/" + helper, m_root + "/libexec/zelkfw/" + helper);
    }
    return program;
}

// -1 comes both from a refused or failed start and from a run that did not exit normally.
int Sandbox::run(const UninstallerRun& settings)
{
    const pid_t pid = start(settings);
    if (pid < 0)
        return -1;
    return finish(pid).status;
}

pid_t Sandbox::start(const UninstallerRun& settings)
{
    // The uninstaller removes with rm -rf: it must see this sandbox as its volume, never "/".
    // It refuses anything outside the root on its own; this is the test's own check of that.
    if (m_root.empty() || m_root == "/" || m_root.rfind(m_directory + "/", 0) != 0
        || m_directory.find("/zelk-uninstaller-") == std::string::npos) {
        ADD_FAILURE() << "refusing to run the uninstaller on " << m_root;
        return -1;
    }
    // An absolute install root given by the test must also lie inside the sandbox folder; an empty
    // one means the sandbox root.
    if (!settings.installRoot.empty() && settings.installRoot[0] == '/'
        && settings.installRoot.rfind(m_directory + "/", 0) != 0) {
        ADD_FAILURE() << "refusing to run the uninstaller on " << settings.installRoot;
        return -1;
    }
    // Home, config, runtime and alert-log locations all point into the sandbox, and PATH holds
    // only the system folders.
    std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + m_directory + "/home",
        "XDG_CONFIG_HOME=" + m_directory + "/config",
        "XDG_RUNTIME_DIR=" + m_directory + "/runtime",
        "ZELK_INSTALL_ROOT=" + (settings.installRoot.empty() ? m_root : settings.installRoot),
        "ZELK_ALERT_LOG=" + m_directory + "/" + kAlertLog,
        "ZELK_AUTHORIZATION=" + settings.authorization,
        "ZELK_SYSTEM_VERSION=" + settings.systemVersion,
    };
    if (settings.answers)
        environment.push_back("ZELK_ALERT_ANSWERS=" + *settings.answers);
    if (settings.toolTimeLimit)
        environment.push_back("ZELK_TOOL_TIME_LIMIT=" + *settings.toolTimeLimit);
    // Sanitizer settings are passed on so an instrumented uninstaller keeps the test process's
    // options.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    // envp points into the strings of environment, which stay alive until posix_spawn returns.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = settings.program.empty() ? std::string(ZELK_UNINSTALLER_PATH) : settings.program;
    char* argv[] = {program.data(), nullptr};

    std::string tracePath = m_directory + "/" + kTraceFile;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (settings.descriptor9 >= 0)
        posix_spawn_file_actions_adddup2(&actions, settings.descriptor9, 9);
    posix_spawn_file_actions_addchdir_np(&actions, m_directory.c_str());
    // A new session has no controlling terminal: no prompt can ever wait for a person.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn reports failure through its return value, not errno; pid means something only
    // when it returns 0.
    int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return -1;
    }
    return pid;
}

RunEnd Sandbox::finish(pid_t pid, double limitSeconds)
{
    // A pidfd is readable once the run ended: one poll with the limit, no sleeping.
    RunEnd end;
    end.ended = true;
    // When pidfd_open fails, the wait below blocks with no limit.
    const int processFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (processFd >= 0) {
        pollfd watched {processFd, POLLIN, 0};
        int ready;
        // poll takes the limit in milliseconds; an interrupted poll is retried.
        while ((ready = poll(&watched, 1, static_cast<int>(limitSeconds * 1000))) < 0 && errno == EINTR) { }
        close(processFd);
        // No ready descriptor means the limit passed; the run is killed and still reaped below.
        if (ready == 0) {
            ADD_FAILURE() << "the uninstaller still ran after " << limitSeconds << " s";
            kill(-pid, SIGKILL); // its session's group: it and what it started there
            end.ended = false;
        }
    }
    int status = 0;
    // Reaping is needed in every case, also after the kill, so no zombie is left.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // status holds the exit code or -1, signal the ending signal or 0.
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

// Each alert is a block of title, message, buttons and hit lines ended by an empty line; only
// blocks so ended are returned, and fields missing from a block keep their defaults.
std::vector<ShownAlert> Sandbox::alerts() const
{
    std::vector<ShownAlert> shown;
    std::ifstream log(m_directory + "/" + kAlertLog);
    ShownAlert alert;
    for (std::string line; std::getline(log, line);) {
        auto value = [&line](const char* key) { return unescape(line.substr(std::string(key).size())); };
        if (line.rfind("title: ", 0) == 0)
            alert.title = value("title: ");
        else if (line.rfind("message: ", 0) == 0)
            alert.message = value("message: ");
        else if (line.rfind("buttons: ", 0) == 0)
            alert.buttons = value("buttons: ");
        else if (line.rfind("hit: ", 0) == 0)
            alert.hit = std::atoi(line.c_str() + 5);
        else if (line.empty())
            shown.push_back(std::exchange(alert, ShownAlert {}));
    }
    return shown;
}

// Returns the whole stderr text of the latest run, which truncates the file, or an empty string
// when no run has made it.
std::string Sandbox::trace() const
{
    std::ifstream file(m_directory + "/" + kTraceFile);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace zelk::test
