// zelkfw-midiserver: the MIDI server stand-in. Loads the MIDI driver plug-in, keeps the MIDI
// setup in a file across runs, lists devices, sends to destinations and monitors sources.

#include "CommandSocket.h"
#include "MidiCommands.h"

#include <coremidi/MidiServer.h>
#include <zelk/cli/CommandLine.h>
#include <iokit/KernelHostCheck.h>
#include <ipc/PeerMemory.h>
#include <ipc/SocketPath.h>
#include <ipc/SocketTrust.h>
#include <ipc/StopRequest.h>
#include <ipc/Wait.h>
#include <zelk/files/GuardedFile.h>
#include <zelk/files/GuardedWriter.h>
#include <zelk/platform/ProgramFolder.h>

#include <ext/stdio_filebuf.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string default_setup_path()
{
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return std::string(config) + "/zelkfw/midi-setup.txt";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/zelkfw/midi-setup.txt";
    return "midi-setup.txt";
}

// The MIDI server's log, where what the plug-in prints (its banner) goes: midiserver.log in the
// folder of the setup file, the server's other state.
std::string log_path_beside(const std::string& setup_path)
{
    const size_t slash = setup_path.find_last_of('/');
    return (slash == std::string::npos ? std::string() : setup_path.substr(0, slash + 1)) + "midiserver.log";
}

// Opens the log for appending, making its folders; -1 with *error when it cannot. Only a regular
// file is opened, without blocking: a FIFO or a device at the path is refused.
int open_log(const std::string& path, std::string* error)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (::mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST)
            break;
    const zelk::files::Appending log = zelk::files::open_for_appending(path, 0600);
    if (log.fd < 0)
        *error = "cannot open the log " + path + ": " + log.error;
    return log.fd;
}

// Standard output is the server's log here, not the results: a log that cannot be written (a
// full disk) is said and fails no command; what the plug-in prints after it goes nowhere.
void drop_log_if_unwritable(const std::string& path)
{
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0 && std::cout.good())
        return;
    std::cerr << "zelkfw-midiserver: the log " << path << " cannot be written" << (errno ? std::string(": ") + std::strerror(errno) : "")
              << '\n';
    const int nothing = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nothing >= 0) {
        ::dup2(nothing, STDOUT_FILENO);
        ::close(nothing);
    }
    std::clearerr(stdout);
    std::cout.clear();
}

bool is_folder(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A folder given as the setup file is refused as the guarded reader refuses it, before anything
// is asked of a server or the kernel host.
std::string folder_error(const std::string& path)
{
    return zelk::files::refusal(path, "it is a folder");
}

// How long a one-shot send waits for its destination's mixer to be found, and after how long it
// says that it is waiting (a mixer that is there is found in well under a second).
constexpr uint64_t kOnlineLimitMs = 5'000;
constexpr uint64_t kOnlineQuietMs = 1'500;

// The plug-in bundle installed with this program (../lib/zelkfw beside its folder, as in the build
// tree's bin too), and no other: code is not loaded from the build that made the program.
std::string default_bundle_path()
{
    const std::string beside = zelk::platform::besideProgram(ZELK_MIDI_PLUGIN_BUNDLE_BESIDE);
    return beside.empty() ? std::string(ZELK_MIDI_PLUGIN_BUNDLE_BESIDE) : beside;
}

// Reads the next command line of standard input (without its newline): false at the end of the
// input, or once a stop is asked (ipc/StopRequest.h), which ends "run" as "quit" does.
bool next_command(std::string& buffer, std::string* line)
{
    for (;;) {
        if (ipc::StopRequest::requested())
            return false;
        if (const size_t end = buffer.find('\n'); end != std::string::npos) {
            *line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return true;
        }
        pollfd fds[2] = { { STDIN_FILENO, POLLIN, 0 }, { ipc::StopRequest::fd(), POLLIN, 0 } };
        if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
            return false;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            // A last line without its newline still counts.
            *line = std::move(buffer);
            buffer.clear();
            return !line->empty();
        }
        buffer.append(chunk, size_t(n));
    }
}

// A deadline that never comes in practice, for a monitor without --seconds.
constexpr uint64_t kForeverNs = 100ull * 365 * 86400 * 1000000000ull;

} // namespace

int main(int argc, char** argv)
{
    // SIGINT, SIGTERM and SIGHUP end every command in order from the first line on: "run" saves
    // its setup and removes its socket as "quit" does, a monitor ends, a wait for the kernel host
    // or the server is cut short.
    ipc::StopRequest::catch_signals();
    std::string bundle = default_bundle_path();
    std::string setup_path = default_setup_path();
    std::string socket_path;
    bool no_bundle = false;
    std::string endpoint;
    std::vector<std::string> bytes;
    uint64_t delay_ms = 0;
    long seconds = 0;

    CLI::App app { "The MIDI server: loads the MIDI driver plug-in, keeps the MIDI setup in a file across\n"
                   "runs, lists devices, sends to destinations and monitors sources. While a server runs,\n"
                   "list, send and monitor are done by it (it owns the driver connection); send returns\n"
                   "once the driver has the bytes and fails when the destination is offline. The running\n"
                   "server listens beside the kernel socket (midiserver.sock, or $ZELKFW_MIDISERVER_SOCKET);\n"
                   "without it, list, send and monitor need a running kernel host. What the plug-in prints\n"
                   "goes to midiserver.log beside the setup file." };
    zelk::cli::configure(app, "zelkfw-midiserver");
    app.require_subcommand(1, 1);
    app.add_option("--socket", socket_path,
                   std::string("the kernel socket the plug-in connects to (default: ") + ipc::kKernelSocketDefaults + ")")
        ->type_name("PATH");
    app.add_option("--bundle", bundle, "the MIDI plug-in bundle to load (default: the one built with this program)")
        ->type_name("DIR");
    app.add_flag("--no-bundle", no_bundle, "load no plug-in");
    app.add_option("--setup", setup_path,
                   "the MIDI setup file (default: $XDG_CONFIG_HOME/zelkfw/midi-setup.txt,\n"
                   "or ~/.config/zelkfw/midi-setup.txt)")
        ->type_name("FILE");
    CLI::App* list = app.add_subcommand("list", "list the setup's devices, entities and endpoints");
    CLI::App* send = app.add_subcommand("send", "send bytes (hex) to a destination, at once or stamped ahead");
    send->add_option("DEST", endpoint, "the destination's reference, as list shows it")->required();
    CLI::Option* in = send->add_option("--in", delay_ms, "stamp the bytes MS milliseconds ahead (0 to 3600000); the driver\n"
                                                           "holds them until then")
                          ->type_name("MS")
                          ->check(zelk::cli::whole_number(0, 3600000));
    send->add_option("BYTE", bytes, "the bytes, in hex (90 or 0x90)")->required();
    CLI::App* monitor = app.add_subcommand("monitor", "print what a source receives, until interrupted");
    monitor->add_option("SOURCE", endpoint, "the source's reference, as list shows it")->required();
    monitor->add_option("--seconds", seconds, "stop after N seconds")
        ->type_name("N")
        ->check(zelk::cli::whole_number(1, 86400 * 365));
    CLI::App* run = app.add_subcommand("run", "keep running; read commands from standard input: list |\n"
                                              "send DEST [--in MS] BYTE... | monitor SOURCE | unmonitor SOURCE |\n"
                                              "save | quit");
    (void)run;
    if (std::optional<int> status = zelk::cli::parse(app, argc, argv))
        return *status;
    if (is_folder(setup_path)) {
        std::cerr << "zelkfw-midiserver: " << folder_error(setup_path) << '\n';
        return 1;
    }
    if (no_bundle)
        bundle.clear();
    if (!socket_path.empty())
        ::setenv("ZELKFW_KERNEL_SOCKET", socket_path.c_str(), 1);

    if ((*send || *monitor) && (endpoint.empty() || endpoint.find_first_not_of("0123456789") != std::string::npos))
        return zelk::cli::usage_error(app, std::string(*send ? "send" : "monitor") + ": '" + endpoint
                + "' is not an endpoint reference (a number, as list shows it)");
    std::vector<std::string> send_arguments;
    if (*send) {
        if (*in)
            send_arguments = { "--in", std::to_string(delay_ms) };
        send_arguments.insert(send_arguments.end(), bytes.begin(), bytes.end());
        std::vector<Byte> parsed;
        std::optional<uint64_t> delay;
        if (std::string error = parse_send_arguments(send_arguments, &parsed, &delay); !error.empty())
            return zelk::cli::usage_error(*send, "send: " + error);
    }
    const std::string command = *list ? "list" : *send ? "send" : *monitor ? "monitor" : "run";

    // A running server owns the driver connection: the one-shot commands are its clients.
    if (command != "run") {
        std::string line = command;
        if (command != "list")
            line += " " + endpoint;
        if (command == "send")
            for (const std::string& argument : send_arguments)
                line += " " + argument;
        const int remote = run_on_server(command_socket_path(), line, command == "monitor", seconds);
        if (remote >= 0)
            return remote;
    }

    // Failures found before the server is made leave the setup file as it was.
    std::string error;
    // A one-shot command's requests to the kernel host share one deadline, however many it makes.
    if (command != "run")
        iokit::set_command_deadline(ipc::reply_deadline_ns());
    if (command != "run" && !iokit::kernel_host_answers(&error)) {
        std::cerr << "zelkfw-midiserver: " << error << '\n';
        return 1;
    }
    // A server whose kernel socket is not to be trusted would only wait there: it does not start.
    if (command == "run" && !bundle.empty()) {
        const ipc::TrustedConnection probe = ipc::connect_trusted(ipc::kernel_socket_path(), ipc::kernel_socket_naming());
        if (probe.distrusted()) {
            std::cerr << "zelkfw-midiserver: not connecting: " << probe.distrust << '\n';
            return 1;
        }
    }
    auto server = coremidi::MidiServer::create({ setup_path }, &error);
    if (!server) {
        std::cerr << "zelkfw-midiserver: " << error << '\n';
        return 1;
    }

    // What the plug-in prints on standard output (its banner) goes to the server's log, as a
    // MIDI server's would; its complaints stay on standard error. Standard output carries only
    // this program's results, so that they can be piped.
    std::cout.flush();
    const int results_fd = ::dup(STDOUT_FILENO);
    int log_fd = open_log(log_path_beside(setup_path), &error);
    if (log_fd < 0) {
        std::cerr << "zelkfw-midiserver: " << error << "; the plug-in's messages go to standard error\n";
        log_fd = ::dup(STDERR_FILENO);
    }
    if (results_fd < 0 || log_fd < 0 || ::dup2(log_fd, STDOUT_FILENO) < 0) {
        std::cerr << "zelkfw-midiserver: cannot set up standard output: " << std::strerror(errno) << '\n';
        return 1;
    }
    ::close(log_fd);
    __gnu_cxx::stdio_filebuf<char> results_buffer(results_fd, std::ios::out);
    std::ostream results(&results_buffer);

    if (!bundle.empty() && !server->load_bundle(bundle, &error)) {
        std::cerr << "zelkfw-midiserver: " << error << '\n';
        return 1;
    }
    server->start();
    // A kernel host that lent the plug-in less memory than it said (said on standard error) is
    // no host to go on with: the plug-in only saw its start fail.
    if (ipc::peer_memory_refused()) {
        server->stop();
        return 1;
    }

    int status = 0;
    std::unique_ptr<CommandListener> listener;
    if (command == "run" && !(listener = CommandListener::start(*server, command_socket_path(), &error))) {
        std::cerr << "zelkfw-midiserver: " << error << '\n';
        server->stop();
        return 1;
    }
    if (command == "run")
        ipc::StopRequest::test_point("listening");
    // What failed after the kernel host left a request unanswered is told by that, not by what
    // followed from it.
    std::string host_failure;
    int lost_output_errno = -1; // the errno of a write of results that failed
    const auto host_failed = [&] { return command != "run" && iokit::kernel_host_failed(&host_failure); };
    {
        MidiCommands commands(*server, results);
        // Output that can no longer be written ends the command at once.
        commands.set_on_write_failure([] { iokit::end_kernel_host_wait(); });
        if (command == "list") {
            commands.list();
        } else if (command == "send") {
            // This process's own server has just started: its mixers come online a moment later.
            const bool checked = commands.check_send(endpoint, send_arguments, &error);
            bool online = checked && commands.wait_until_online(endpoint, kOnlineQuietMs, &error);
            if (checked && !online) {
                std::cerr << "zelkfw-midiserver: waiting for the mixer of destination " << endpoint << " (up to "
                          << kOnlineLimitMs / 1000 << " s in all)\n";
                online = commands.wait_until_online(endpoint, kOnlineLimitMs - kOnlineQuietMs, &error);
            }
            if (!online || !commands.send(endpoint, send_arguments, &error)) {
                if (!host_failed())
                    std::cerr << "zelkfw-midiserver: " << error << '\n';
                status = 1;
            }
        } else if (command == "monitor") {
            if (!commands.monitor(endpoint, &error)) {
                if (!host_failed())
                    std::cerr << "zelkfw-midiserver: " << error << '\n';
                status = 1;
            } else {
                ipc::StopRequest::test_point("monitoring");
                // Until a stop, --seconds, output that cannot be written, or the end of the kernel
                // host, which ends the monitor as it ends the other commands. Each request made
                // meanwhile has its own deadline; the monitor's end has one of its own.
                iokit::set_command_deadline(UINT64_MAX);
                const uint64_t deadline_ns
                    = ipc::StopRequest::now_ns() + (seconds > 0 ? uint64_t(seconds) * 1000000000ull : kForeverNs);
                if (iokit::kernel_host_went(deadline_ns)) {
                    if (!host_failed())
                        std::cerr << "zelkfw-midiserver: the kernel host at " << ipc::kernel_socket_path()
                                  << " closed the connection\n";
                    status = 1;
                }
                iokit::set_command_deadline(ipc::reply_deadline_ns());
            }
        } else {
            std::string buffer;
            for (std::string line; !commands.write_failed() && next_command(buffer, &line);)
                if (!commands.run_line(line))
                    break;
        }
        lost_output_errno = commands.write_failed() ? commands.write_errno() : -1;
    }
    listener.reset();
    // The results have their own stream: a failed write to it fails the program as one to
    // standard output does.
    errno = 0;
    if (!results.flush() || lost_output_errno >= 0) {
        const int cause = lost_output_errno > 0 ? lost_output_errno : errno;
        std::cerr << "zelkfw-midiserver: write error" << (cause ? std::string(": ") + std::strerror(cause) : "") << '\n';
        status = 1;
    }
    // A command that only reads the setup has done its work when it cannot keep it: it says so
    // and does not fail.
    if (!server->stop(&error)) {
        const bool only_reads = command == "list" || command == "monitor";
        std::cerr << "zelkfw-midiserver: " << error << (only_reads ? "; the setup is used as read" : "") << '\n';
        if (!only_reads)
            status = 1;
    }
    drop_log_if_unwritable(log_path_beside(setup_path));
    if (host_failed()) {
        std::cerr << "zelkfw-midiserver: " << host_failure << '\n';
        status = 1;
    }
    return status;
}
