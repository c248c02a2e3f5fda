#include "ToolRunner.h"

#include <zelk/platform/HostTool.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zelk::uninstaller {

namespace {

using Clock = std::chrono::steady_clock;

// The signals that end the program and, through endRunningTool, the listing tool it runs.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// After a kill, how long the tool's output may stay open (its processes going away).
constexpr auto kKillGrace = std::chrono::seconds(2);

// The process group of the listing tool that runs, or 0.
volatile sig_atomic_t s_runningGroup = 0;

void endRunningTool(int signal)
{
    const pid_t group = s_runningGroup;
    if (group > 0)
        kill(-group, SIGKILL);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal); // delivered, with the default action, when this handler returns
}

sigset_t endingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kEndingSignals)
        sigaddset(&set, signal);
    return set;
}

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
}

std::string seconds(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Waits for `pid` (any child when -1); true when it exited with status 0.
bool reapedSuccessfully(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> splitRecords(const std::string& output, char separator)
{
    std::vector<std::string> records;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find(separator, start);
        if (end == std::string::npos)
            end = output.size();
        records.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return records;
}

} // namespace

ToolRunner::ToolRunner(double timeLimitSeconds)
    : m_timeLimitSeconds(timeLimitSeconds)
{
}

double ToolRunner::timeLimitFromEnvironment()
{
    const char* text = std::getenv("ZELK_TOOL_TIME_LIMIT");
    if (text == nullptr || *text == '\0')
        return kDefaultTimeLimitSeconds;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (*end != '\0' || !std::isfinite(value) || value <= 0 || value > 3600)
        return kDefaultTimeLimitSeconds;
    return value;
}

void ToolRunner::endToolsWithProgram()
{
    for (int signal : kEndingSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = endRunningTool;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

std::string ToolRunner::commandLine(const ToolCommand& command)
{
    std::string line = zelk::platform::hostToolPath(command.path);
    for (const std::string& argument : command.arguments)
        line += " " + argument;
    return line;
}

ToolListing ToolRunner::list(const ToolCommand& command) const
{
    ToolListing listing;
    std::string tool = zelk::platform::hostToolPath(command.path);
    listing.tool = tool;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& argument : command.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        listing.why = std::string("no pipe for its output: ") + std::strerror(errno);
        listing.problem = "could not be started (" + listing.why + ")";
        return listing;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (command.discardErrors)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A group of its own, so that a kill reaches whatever the tool started too. The ending
    // signals wait until the group is known to their handler; the tool starts with the mask
    // this program had.
    const sigset_t ending = endingSignals();
    sigset_t previousMask;
    sigprocmask(SIG_BLOCK, &ending, &previousMask);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &previousMask);
    pid_t pid = 0;
    int spawnError = posix_spawn(&pid, tool.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError == 0)
        s_runningGroup = pid;
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    close(pipeFds[1]);
    if (spawnError != 0) {
        close(pipeFds[0]);
        listing.why = tool + " could not be started: " + std::strerror(spawnError);
        listing.problem = spawnError == ENOENT ? std::string("is missing")
                                               : "could not be started (" + std::string(std::strerror(spawnError)) + ")";
        return listing;
    }

    // Its output and its end, both watched until the limit: a tool that keeps its output open
    // after it ended, or ends without closing it, is waited for no longer than one that hangs.
    const int processFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const Clock::time_point deadline = Clock::now()
        + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_timeLimitSeconds));
    std::string output;
    char buffer[4096];
    bool tooLarge = false;
    bool timedOut = false;
    bool outputOpen = true;
    bool running = processFd >= 0;
    while (outputOpen || running) {
        pollfd watched[2];
        nfds_t count = 0;
        if (outputOpen)
            watched[count++] = {pipeFds[0], POLLIN, 0};
        if (running)
            watched[count++] = {processFd, POLLIN, 0};
        const int ready = poll(watched, count, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timedOut = true;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (watched[i].revents == 0)
                continue;
            if (watched[i].fd == processFd) {
                running = false;
                continue;
            }
            const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                outputOpen = false;
            } else if (output.size() + static_cast<size_t>(got) > kOutputLimitBytes) {
                tooLarge = true;
                outputOpen = false;
                running = false;
            } else {
                output.append(buffer, static_cast<size_t>(got));
            }
        }
    }
    if (timedOut || tooLarge) {
        kill(-pid, SIGKILL);
        // Its output closes when every process of the group is gone.
        const Clock::time_point graceEnd = Clock::now() + kKillGrace;
        while (outputOpen) {
            pollfd watched {pipeFds[0], POLLIN, 0};
            const int ready = poll(&watched, 1, millisecondsUntil(graceEnd));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0 || read(pipeFds[0], buffer, sizeof buffer) <= 0)
                outputOpen = false;
        }
    }
    close(pipeFds[0]);
    if (processFd >= 0)
        close(processFd);
    // Not a group to kill any more: the tool, ended, keeps its id only until it is reaped.
    s_runningGroup = 0;
    bool exitedCleanly = reapedSuccessfully(pid);
    if (timedOut) {
        listing.status = ToolListing::Status::TimedOut;
        listing.problem = "did not finish within " + seconds(m_timeLimitSeconds) + " s";
        listing.why = tool + " " + listing.problem + " and was stopped";
        return listing;
    }
    if (tooLarge) {
        listing.why = tool + " printed more than " + std::to_string(kOutputLimitBytes) + " bytes";
        listing.problem = "printed more than " + std::to_string(kOutputLimitBytes) + " bytes";
        return listing;
    }
    listing.status = exitedCleanly ? ToolListing::Status::Succeeded : ToolListing::Status::Failed;
    if (!exitedCleanly)
        listing.problem = "failed";
    listing.lines = splitRecords(output, command.separator);
    return listing;
}

bool ToolRunner::runPrivileged(AuthorizationRef authorization, const ToolCommand& command) const
{
    std::vector<char*> arguments;
    for (const std::string& argument : command.arguments)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    std::FILE* pipe = nullptr;
    OSStatus status = AuthorizationExecuteWithPrivileges(authorization, command.path.c_str(),
                                                         kAuthorizationFlagDefaults, arguments.data(), &pipe);
    if (status == errAuthorizationInternal)
        reapedSuccessfully(-1); // the tool started but its stream could not be made
    if (status != errAuthorizationSuccess)
        return false;
    // The stream ends when the tool exits. The privileged tool is this process's only child
    // at this point (listing tools are reaped before anything else starts), so waiting for any
    // child reaps exactly it.
    char buffer[512];
    while (std::fread(buffer, 1, sizeof buffer, pipe) > 0) { }
    std::fclose(pipe);
    return reapedSuccessfully(-1);
}

} // namespace zelk::uninstaller
