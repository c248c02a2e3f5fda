// zelkfw-sim: drives the simulated FireWire bus of a running kernel host.
//
//   zelkfw-sim [--socket P] list | plug PRODUCT | unplug GUID | bus-reset | fault ...

#include "ipc/Channel.h"
#include "ipc/SocketPath.h"
#include "simctl/SimControlProtocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr,
        "usage: zelkfw-sim [--socket PATH] COMMAND\n"
        "commands:\n"
        "  list                      the nodes on the bus: GUID, product, owner\n"
        "  plug PRODUCT              plug a mixer: zelk-i or quennet, optionally followed by\n"
        "                            +loopback and then +dual-wire (zelk-i+loopback+dual-wire)\n"
        "  unplug GUID               unplug the mixer with this GUID (hex)\n"
        "  bus-reset                 reset the bus\n"
        "  fault GUID KIND [VALUE]   inject a fault into one mixer (see 'fault help')\n"
        "  notify GUID BITS          make a mixer send notification bits\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string socket_path = ipc::kernel_socket_path();
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc)
            socket_path = argv[++i];
        else if (arg == "-h" || arg == "--help")
            return usage();
        else
            words.push_back(arg);
    }
    if (words.empty())
        return usage();

    ipc::Channel channel = ipc::Channel::connect(socket_path);
    if (!channel.valid()) {
        std::fprintf(stderr, "zelkfw-sim: cannot reach the kernel host at %s: %s\n", socket_path.c_str(),
            std::strerror(errno));
        return 1;
    }
    ipc::Message reply;
    uint32_t status = 1;
    std::string text;
    if (!channel.send(simctl::make_request(words)) || !channel.receive(reply)
        || !simctl::parse_reply(reply, status, text)) {
        std::fprintf(stderr, "zelkfw-sim: the kernel host closed the connection\n");
        return 1;
    }
    std::fputs(text.c_str(), status == 0 ? stdout : stderr);
    return status == 0 ? 0 : 1;
}
