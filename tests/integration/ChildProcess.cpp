/*
 * Runs a program as a child through posix_spawn, its standard output and error on pipes (and
 * standard input on a pipe when asked), with environment overrides merged into this process's
 * environment. pump polls both pipes and appends what arrives to m_out and m_err, closing a pipe
 * at end of file. The wait_for_* methods and wait all loop on pump until their text, condition or
 * exit comes or the deadline passes, so output is read while the test waits. wait reaps the child
 * once, keeping its status and memory peak. Then it drains the rest of the output. The destructor
 * kills and reaps a child still running.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env_overrides,
                           Input input, Session session)
{
    int in_pipe[2] = { -1, -1 };
    // On any pipe failure the constructor returns with m_pid at -1, so started() is false and wait
    // and stop return -1.
    if (input == Input::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0)
        return;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec; the dup2 copies onto 0, 1 and 2 are not, so those are the only
    // ends the child keeps.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    if (input == Input::Pipe)
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool overridden = false;
        for (const auto& o : env_overrides)
            overridden |= entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
        if (!overridden)
            env_strings.push_back(entry);
    }
    env_strings.insert(env_strings.end(), env_overrides.begin(), env_overrides.end());
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // argv is copied so that data() gives the non-const char* that posix_spawn takes.
    std::vector<std::string> args = argv;
    std::vector<char*> argvp;
    for (auto& a : args)
        argvp.push_back(a.data());
    argvp.push_back(nullptr);

    // The child starts as from a user's shell: no signal blocked and every signal at its default
    // action, whatever the test process has blocked or ignored (SIGPIPE, say).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (session == Session::Own)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);

    // posix_spawn does no PATH search, so argv[0] must be a path (see program_on_path).
    if (::posix_spawn(&m_pid, argvp[0], &actions, &attributes, argvp.data(), envp.data()) != 0)
        m_pid = -1;
    // The parent then closes its write ends, so a read returns 0 once the child and whatever it
    // started have closed theirs.
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (input == Input::Pipe) {
        ::close(in_pipe[0]);
        m_in_fd = in_pipe[1];
    }
    m_out_fd = out_pipe[0];
    m_err_fd = err_pipe[0];
}

ChildProcess::~ChildProcess()
{
    // A negative m_status means the child was never reaped; the blocking waitpid after SIGKILL
    // leaves no zombie.
    if (m_pid > 0 && m_status < 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    close_input();
    if (m_out_fd >= 0)
        ::close(m_out_fd);
    if (m_err_fd >= 0)
        ::close(m_err_fd);
}

bool ChildProcess::write_input(const std::string& text)
{
    // A child that has gone gives EPIPE. Its SIGPIPE is held back on this thread and taken
    // here, so the test process keeps SIGPIPE at its default and so do the programs it starts.
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    size_t done = 0;
    bool broken = false;
    while (m_in_fd >= 0 && done < text.size()) {
        ssize_t n = ::write(m_in_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            broken = true;
            break;
        }
        done += size_t(n);
    }
    // A zero timeout takes the pending SIGPIPE without waiting, so restoring the mask below does
    // not deliver it.
    if (broken && errno == EPIPE) {
        const timespec now { 0, 0 };
        while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // False also when there is no input pipe, or it was closed.
    return !broken && m_in_fd >= 0;
}

void ChildProcess::close_input()
{
    if (m_in_fd >= 0)
        ::close(m_in_fd);
    m_in_fd = -1;
}

bool ChildProcess::pump(std::chrono::milliseconds limit)
{
    pollfd fds[2] = { { m_out_fd, POLLIN, 0 }, { m_err_fd, POLLIN, 0 } };
    if (m_out_fd < 0 && m_err_fd < 0)
        return false;
    // A timeout gives false, ending the callers' loops. EINTR gives true, so they poll again with
    // what time is left. poll skips a closed pipe's entry, since its fd is -1.
    int ready = ::poll(fds, 2, int(limit.count()));
    if (ready <= 0)
        return ready < 0 && errno == EINTR;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP without data makes read return 0, which closes that pipe.
        if (!(fds[i].revents & (POLLIN | POLLHUP)))
            continue;
        int& fd = i == 0 ? m_out_fd : m_err_fd;
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            (i == 0 ? m_out : m_err).append(buffer, size_t(n));
        } else {
            ::close(fd);
            fd = -1;
        }
    }
    return true;
}

static bool wait_for_text(const std::string& haystack_ref, const std::string& text, Clock::time_point deadline,
                          const std::function<bool(std::chrono::milliseconds)>& pump)
{
    // haystack_ref is m_out or m_err itself, so it grows as pump appends. The loop ends on the
    // text, the deadline, or pump's false (timeout or both pipes closed), with one last look.
    while (haystack_ref.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !pump(left))
            return haystack_ref.find(text) != std::string::npos;
    }
    return true;
}

bool ChildProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds limit)
{
    return wait_for_text(m_out, text, Clock::now() + limit, [this](auto l) { return pump(l); });
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit)
{
    return wait_for_text(m_err, text, Clock::now() + limit, [this](auto l) { return pump(l); });
}

bool ChildProcess::wait_for_stdout_until(const std::function<bool(const std::string&)>& done,
                                         std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    while (!done(m_out)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !pump(left))
            return done(m_out);
    }
    return true;
}

int ChildProcess::wait(std::chrono::milliseconds limit)
{
    if (m_pid <= 0)
        return -1;
    if (m_status >= 0)
        return m_status;
    // A pidfd becomes readable when the child ends, so the wait is one poll with a limit.
    int pidfd = int(::syscall(SYS_pidfd_open, m_pid, 0));
    auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        rusage usage {};
        // WNOHANG only looks. rusage's ru_maxrss is in KiB on Linux.
        if (::wait4(m_pid, &status, WNOHANG, &usage) == m_pid) {
            m_high_water_kib = usage.ru_maxrss;
            // A child killed by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        // While a pipe is open, pump waits; it returns on output or at the limit, and wait4 is
        // tried again.
        if (m_out_fd >= 0 || m_err_fd >= 0) {
            pump(left);
        } else if (pidfd >= 0) {
            pollfd p { pidfd, POLLIN, 0 };
            ::poll(&p, 1, int(left.count()));
        } else {
            break;
        }
    }
    if (pidfd >= 0)
        ::close(pidfd);
    // After the exit, output left in the pipes is read, 100 ms at a time. This stops when both
    // pipes are closed or 100 ms pass with nothing.
    while (m_status >= 0 && (m_out_fd >= 0 || m_err_fd >= 0) && pump(std::chrono::milliseconds(100))) {
    }
    return m_status;
}

int ChildProcess::stop(int signal, std::chrono::milliseconds limit)
{
    if (m_pid <= 0)
        return -1;
    // A child already reaped gets no signal; wait then returns its kept status.
    if (m_status < 0)
        ::kill(m_pid, signal);
    return wait(limit);
}

RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                      const std::vector<std::string>& env_overrides)
{
    ChildProcess child(argv, env_overrides);
    RunResult result;
    result.status = child.wait(limit);
    result.out = child.out();
    result.err = child.err();
    return result;
}

std::string program_on_path(const std::string& name)
{
    // Without PATH, /usr/bin and /bin are searched.
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string folder; std::getline(path, folder, ':');)
        if (::access((folder + "/" + name).c_str(), X_OK) == 0)
            return folder + "/" + name;
    // The bare name comes back when no folder holds an executable of that name.
    return name;
}

} // namespace testing_support
