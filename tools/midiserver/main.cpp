// zelkfw-midiserver: the MIDI server stand-in. Loads the MIDI driver plug-in, keeps the MIDI
// setup in a file across runs, lists devices, sends to destinations and monitors sources.

#include "MidiCommands.h"

#include <coremidi/MidiServer.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: zelkfw-midiserver [--socket P] [--bundle DIR | --no-bundle] [--setup FILE] COMMAND\n"
    "  list                          list the setup's devices, entities and endpoints\n"
    "  send DEST [--in MS] BYTE...   send bytes (hex) to a destination, at once or stamped\n"
    "                                MS milliseconds ahead (the driver holds them until then)\n"
    "  monitor SOURCE [--seconds N]  print what a source receives, for N seconds or until\n"
    "                                interrupted\n"
    "  run                           keep running; read commands from standard input:\n"
    "                                list | send DEST [--in MS] BYTE... |\n"
    "                                monitor SOURCE | unmonitor SOURCE | save | quit\n"
    "--socket sets the kernel socket the plug-in connects to (ZELKFW_KERNEL_SOCKET).\n"
    "--bundle defaults to the plug-in bundle of the build; --setup to\n"
    "$XDG_CONFIG_HOME/zelkfw/midi-setup.txt (or ~/.config/zelkfw/midi-setup.txt).\n";

std::string default_setup_path()
{
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
        return std::string(config) + "/zelkfw/midi-setup.txt";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.config/zelkfw/midi-setup.txt";
    return "midi-setup.txt";
}

int usage()
{
    std::cerr << kUsage;
    return 2;
}

// Waits for SIGINT or SIGTERM (blocked in every thread), at most `seconds` when positive.
void wait_for_signal(long seconds)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (seconds > 0) {
        timespec limit { seconds, 0 };
        while (sigtimedwait(&signals, nullptr, &limit) < 0 && errno == EINTR) { }
    } else {
        int signal = 0;
        sigwait(&signals, &signal);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string bundle = ZELK_MIDI_PLUGIN_BUNDLE;
    std::string setup_path = default_setup_path();
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--socket" && has_value) {
            ::setenv("ZELKFW_KERNEL_SOCKET", argv[++i], 1);
        } else if (arg == "--bundle" && has_value) {
            bundle = argv[++i];
        } else if (arg == "--no-bundle") {
            bundle.clear();
        } else if (arg == "--setup" && has_value) {
            setup_path = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty())
        return usage();
    const std::string command = words[0];
    long seconds = 0;
    if (command == "monitor") {
        if (words.size() == 4 && words[2] == "--seconds")
            seconds = std::strtol(words[3].c_str(), nullptr, 10);
        if (words.size() != 2 && !(words.size() == 4 && seconds > 0))
            return usage();
    } else if (!(command == "list" && words.size() == 1) && !(command == "send" && words.size() >= 3)
        && !(command == "run" && words.size() == 1)) {
        return usage();
    }

    // Signals are taken by wait_for_signal only; the server's threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (command == "monitor")
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::string error;
    auto server = coremidi::MidiServer::create({ setup_path }, &error);
    if (!server) {
        std::cerr << "zelkfw-midiserver: " << error << '\n';
        return 1;
    }
    if (!bundle.empty() && !server->load_bundle(bundle, &error)) {
        std::cerr << "zelkfw-midiserver: " << error << '\n';
        return 1;
    }
    server->start();

    int status = 0;
    {
        MidiCommands commands(*server, std::cout);
        if (command == "list") {
            commands.list();
        } else if (command == "send") {
            if (!commands.send(words[1], std::vector<std::string>(words.begin() + 2, words.end()), &error)) {
                std::cerr << "zelkfw-midiserver: " << error << '\n';
                status = 1;
            }
        } else if (command == "monitor") {
            if (!commands.monitor(words[1], &error)) {
                std::cerr << "zelkfw-midiserver: " << error << '\n';
                status = 1;
            } else {
                wait_for_signal(seconds);
            }
        } else {
            for (std::string line; std::getline(std::cin, line);)
                if (!commands.run_line(line))
                    break;
        }
    }
    if (!server->stop(&error)) {
        std::cerr << "zelkfw-midiserver: cannot save the setup: " << error << '\n';
        status = 1;
    }
    return status;
}
