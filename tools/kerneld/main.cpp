// zelkfw-kerneld: the stand-in kernel with the driver loaded and the simulated mixers plugged in.
//
//   zelkfw-kerneld [--socket P] [--mixers LIST] [--log FILE] [--no-log-service] [--no-settings-daemon]
//                  [--frame-time-limit MS]
//
// IOLog lines go to standard error (and FILE). Once it serves its socket it prints
// "zelkfw-kerneld: ready <socket>" on standard output. SIGINT or SIGTERM stop it cleanly.

#include "KernelHost.h"

#include <ipc/SocketPath.h>
#include <ipc/StopRequest.h>
#include <simctl/ProductName.h>
#include <zelk/cli/CommandLine.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split_list(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ','))
        if (!item.empty())
            items.push_back(item);
    return items;
}

} // namespace

int main(int argc, char** argv)
{
    kerneld::KernelHostOptions options;
    options.socket_path = ipc::kernel_socket_path();
    std::string mixers = "zelk-i";
    bool no_log_service = false;
    bool no_settings_daemon = false;

    CLI::App app { "The stand-in kernel: the driver loaded, the simulated mixers of LIST plugged in.\n"
                   "Prints \"zelkfw-kerneld: ready SOCKET\" on standard output once it serves its socket;\n"
                   "kernel log lines go to standard error. Ctrl-C (SIGINT) or SIGTERM stop it." };
    zelk::cli::configure(app, "zelkfw-kerneld");
    CLI::Option* socket_option
        = app.add_option("--socket", options.socket_path,
                         std::string("the socket to serve (default: ") + ipc::kKernelSocketDefaults + ")")
              ->type_name("PATH");
    app.add_option("--mixers", mixers,
                   "comma-separated products; empty for none. A product is zelk-i or quennet, optionally\n"
                   "followed by +loopback (sends back what it receives), then +dual-wire (two frames per\n"
                   "data block above 96 kHz), then +no-midi (no MIDI ports), e.g. zelk-i+loopback+dual-wire")
        ->type_name("LIST");
    app.add_option("--log", options.log_file, "also write the kernel log lines to FILE")->type_name("FILE");
    app.add_flag("--no-log-service", no_log_service, "start without the driver log service");
    app.add_flag("--no-settings-daemon", no_settings_daemon, "start without the settings-daemon listener");
    int frame_time_limit_ms = options.client_limits.frame_time_limit_ms;
    app.add_option("--frame-time-limit", frame_time_limit_ms,
                   "how long a client may pause inside a message before it is disconnected (default 5000)")
        ->type_name("MS")
        ->check(zelk::cli::whole_number(1, 3600000));
    if (std::optional<int> status = zelk::cli::parse(app, argc, argv))
        return *status;
    options.mixers = split_list(mixers);
    for (const std::string& product : options.mixers)
        if (std::string error = simctl::product_error(product); !error.empty())
            return zelk::cli::usage_error(app, "--mixers: " + error);
    options.log_service = !no_log_service;
    options.settings_daemon = !no_settings_daemon;
    options.client_limits.frame_time_limit_ms = frame_time_limit_ms;
    if (options.socket_path.empty())
        return zelk::cli::usage_error(app, "--socket: the path is empty");
    // A socket named on the command line is the user's choice of place, as one named by
    // $ZELKFW_KERNEL_SOCKET is: its folder need not be private (ipc/SocketTrust.h).
    if (*socket_option)
        ::setenv("ZELKFW_KERNEL_SOCKET", options.socket_path.c_str(), 1);

    // Every thread started from here on inherits the blocked signals; main waits for them. One
    // ignored at start (a background job of a script) stays ignored: a blocked signal would be
    // taken by the wait whatever its disposition.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int signal : { SIGINT, SIGTERM })
        if (!ipc::StopRequest::ignored_at_start(signal))
            sigaddset(&stop_signals, signal);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    std::unique_ptr<kerneld::KernelHost> host = kerneld::KernelHost::start(options, error);
    if (!host) {
        std::fprintf(stderr, "zelkfw-kerneld: %s\n", error.c_str());
        return 1;
    }
    std::printf("zelkfw-kerneld: ready %s\n", host->socket_path().c_str());
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    host.reset();
    return 0;
}
