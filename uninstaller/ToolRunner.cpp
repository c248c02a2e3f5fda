#include "ToolRunner.h"

#include <zelk/platform/HostTool.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zelk::uninstaller {

namespace {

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
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const std::string& argument : command.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        listing.why = std::string("no pipe for its output: ") + std::strerror(errno);
        return listing;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (command.discardErrors)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawnError = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawnError != 0) {
        close(pipeFds[0]);
        listing.why = tool + " could not be started: " + std::strerror(spawnError);
        return listing;
    }

    std::string output;
    char buffer[4096];
    bool tooLarge = false;
    for (;;) {
        ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (output.size() + static_cast<size_t>(got) > kOutputLimitBytes) {
            tooLarge = true;
            kill(pid, SIGKILL);
            break;
        }
        output.append(buffer, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    bool exitedCleanly = reapedSuccessfully(pid);
    if (tooLarge) {
        listing.why = tool + " printed more than " + std::to_string(kOutputLimitBytes) + " bytes";
        return listing;
    }
    listing.status = exitedCleanly ? ToolListing::Status::Succeeded : ToolListing::Status::Failed;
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
