// zelkfw-kerneld: the stand-in kernel with the driver loaded and the simulated mixers plugged in.
//
//   zelkfw-kerneld [--socket P] [--mixers LIST] [--log FILE] [--no-log-service] [--no-settings-daemon]
//                  [--frame-time-limit MS]
//
// IOLog lines go to standard error (and FILE). Once it serves its socket it prints
// "zelkfw-kerneld: ready <socket>" on standard output. SIGINT or SIGTERM stop it cleanly.

#include "KernelHost.h"

#include <ipc/SocketPath.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

int usage()
{
    std::fprintf(stderr,
        "usage: zelkfw-kerneld [--socket PATH] [--mixers LIST] [--log FILE]\n"
        "                      [--no-log-service] [--no-settings-daemon] [--frame-time-limit MS]\n"
        "  LIST: comma-separated products (default: zelk-i); an empty LIST starts with no mixer.\n"
        "        A product is zelk-i or quennet, optionally followed by +loopback (sends back what\n"
        "        it receives) and then +dual-wire (two frames per data block above 96 kHz),\n"
        "        e.g. zelk-i+loopback+dual-wire\n"
        "  MS: how long a client may pause inside a message before it is disconnected (default 5000)\n");
    return 2;
}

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
    options.mixers = { "zelk-i" };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--socket" && has_value)
            options.socket_path = argv[++i];
        else if (arg == "--mixers" && has_value)
            options.mixers = split_list(argv[++i]);
        else if (arg == "--log" && has_value)
            options.log_file = argv[++i];
        else if (arg == "--no-log-service")
            options.log_service = false;
        else if (arg == "--no-settings-daemon")
            options.settings_daemon = false;
        else if (arg == "--frame-time-limit" && has_value && std::atoi(argv[i + 1]) > 0)
            options.client_limits.frame_time_limit_ms = std::atoi(argv[++i]);
        else
            return usage();
    }

    // Every thread started from here on inherits the blocked signals; main waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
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
