// zelkfw-sim: drives the simulated FireWire bus of a running kernel host.
//
//   zelkfw-sim [--socket P] [--timeout S] list | plug PRODUCT | unplug GUID | bus-reset |
//              fault GUID KIND [VALUE...] | notify GUID BITS
//
// Arguments are checked here; only a well-formed request goes to the kernel host. Its answer is
// printed on standard output (done, status 0) or standard error (refused, status 1).

#include "OwnedMixers.h"
#include "ipc/Channel.h"
#include "ipc/SocketPath.h"
#include "ipc/SocketTrust.h"
#include "ipc/Wait.h"
#include "simctl/ProductName.h"
#include "simctl/SimControlProtocol.h"

#include <zelk/cli/CommandLine.h>
#include <zelk/cli/PeerText.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using zelk::cli::kExitFailure;
using zelk::cli::kExitSuccess;

constexpr const char* kFaultKinds[] = { "fail", "lose", "lose-response", "delay", "clear" };

// A GUID as the programs print it (16 hex digits, "guid:" before it in lists) or shorter:
// 1 to 16 hex digits, optionally after "guid:" or "0x". Nothing when it is not one.
std::optional<uint64_t> parse_guid(std::string text)
{
    if (text.rfind("guid:", 0) == 0)
        text.erase(0, 5);
    else if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0)
        text.erase(0, 2);
    if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 16);
}

std::string guid_text(uint64_t guid)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, guid);
    return text;
}

// Checks the GUID argument and puts it in its 16-digit form; an error sentence when it is wrong.
std::string normalise_guid(std::string& text)
{
    std::optional<uint64_t> guid = parse_guid(text);
    if (!guid)
        return "'" + text + "' is not a GUID (up to 16 hex digits, as 'zelkfw-sim list' shows them)";
    text = guid_text(*guid);
    return {};
}

// What the kernel host answered: `reached` false when it could not be asked (already said on
// standard error); else `done` and the text to print.
struct HostAnswer {
    bool reached = false;
    bool done = false;
    std::string text;
};

// Sends the request and waits at most `timeout_s` for the answer.
HostAnswer ask_host(const std::string& socket_path, const std::vector<std::string>& words, double timeout_s)
{
    ipc::TrustedConnection connection = ipc::connect_trusted(socket_path, ipc::kernel_socket_naming());
    if (connection.distrusted()) {
        std::fprintf(stderr, "zelkfw-sim: not connecting: %s\n", connection.distrust.c_str());
        return {};
    }
    if (!connection.connected()) {
        std::fprintf(stderr, "zelkfw-sim: cannot reach the kernel host at %s: %s (is zelkfw-kerneld running?)\n",
            socket_path.c_str(), std::strerror(connection.error));
        return {};
    }
    ipc::Channel channel(std::move(connection.fd));
    // One deadline for the whole answer, from the send on.
    const uint64_t deadline_ns = ipc::StopRequest::now_ns() + uint64_t(timeout_s * 1e9);
    if (!channel.send(simctl::make_request(words))) {
        std::fprintf(stderr, "zelkfw-sim: the kernel host at %s closed the connection\n", socket_path.c_str());
        return {};
    }
    ipc::Message reply;
    uint32_t status = 1;
    HostAnswer answer;
    switch (channel.receive_reply(reply, deadline_ns)) {
    case ipc::Channel::ReplyEnd::received:
        break;
    case ipc::Channel::ReplyEnd::closed:
        std::fprintf(stderr, "zelkfw-sim: the kernel host at %s closed the connection\n", socket_path.c_str());
        return {};
    case ipc::Channel::ReplyEnd::timed_out:
    case ipc::Channel::ReplyEnd::stopped:
        std::fprintf(stderr, "zelkfw-sim: the kernel host at %s did not answer within %g s\n", socket_path.c_str(),
            timeout_s);
        return {};
    }
    if (!simctl::parse_reply(reply, status, answer.text)) {
        std::fprintf(stderr, "zelkfw-sim: the kernel host at %s sent a malformed reply\n", socket_path.c_str());
        return {};
    }
    answer.reached = true;
    answer.done = status == 0;
    return answer;
}

// Prints the answer where it belongs; the exit status it stands for.
int print_answer(const HostAnswer& answer)
{
    if (!answer.reached)
        return kExitFailure;
    // The host's text as it came, but for what would drive the terminal.
    const std::string text = zelk::cli::printable_peer_text(answer.text);
    if (answer.done) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        return kExitSuccess;
    }
    std::fprintf(stderr, "zelkfw-sim: %s", text.c_str());
    return kExitFailure;
}

// How long `plug` waits for the driver to own the mixers (it takes a few seconds).
constexpr double kOwnedWithinS = 10;
constexpr auto kOwnerPollInterval = std::chrono::milliseconds(100);

// Plugs `product` in and returns once the driver owns the new mixer and again every mixer it owned
// before (the plug's bus reset took their owners away), at most kOwnedWithinS; says on standard
// error which it does not own by then. A node the driver refuses ("unsupported") is not waited for.
int plug_and_wait(const std::string& socket_path, const std::string& product, double timeout_s)
{
    const HostAnswer before = ask_host(socket_path, { "list" }, timeout_s);
    if (!before.reached || !before.done)
        return print_answer(before);
    std::set<std::string> awaited;
    for (const auto& [guid, owned] : simtool::owned_by_this_host(before.text))
        if (owned)
            awaited.insert(guid);

    const HostAnswer plugged = ask_host(socket_path, { "plug", product }, timeout_s);
    if (int status = print_answer(plugged); status != kExitSuccess)
        return status;
    if (simctl::product_spec(product)->product != sim::Product::unsupported)
        awaited.insert(simtool::first_guid(plugged.text));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kOwnedWithinS);
    for (;;) {
        const HostAnswer listed = ask_host(socket_path, { "list" }, timeout_s);
        if (!listed.reached || !listed.done)
            return print_answer(listed);
        const std::map<std::string, bool> nodes = simtool::owned_by_this_host(listed.text);
        for (auto it = awaited.begin(); it != awaited.end();) {
            // Owned, or unplugged meanwhile: nothing more to wait for.
            const auto node = nodes.find(*it);
            it = node == nodes.end() || node->second ? awaited.erase(it) : std::next(it);
        }
        if (awaited.empty() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kOwnerPollInterval);
    }
    for (const std::string& guid : awaited)
        std::fprintf(stderr, "zelkfw-sim: the driver has not taken guid:%s within %g s ('zelkfw-sim list' shows "
                             "its owner)\n", guid.c_str(), kOwnedWithinS);
    return kExitSuccess;
}

} // namespace

int main(int argc, char** argv)
{
    std::string socket_path = ipc::kernel_socket_path();
    double timeout_s = 5;
    std::string product;
    std::string guid;
    std::string bits;
    std::vector<std::string> fault_words;

    CLI::App app { "Drives the simulated FireWire bus of a running kernel host (zelkfw-kerneld)." };
    zelk::cli::configure(app, "zelkfw-sim");
    app.require_subcommand(1, 1);
    CLI::Option* socket_option
        = app.add_option("--socket", socket_path,
                         std::string("the kernel host's socket (default: ") + ipc::kKernelSocketDefaults + ")")
              ->type_name("PATH");
    app.add_option("--timeout", timeout_s, "how long to wait for the kernel host's answer")
        ->type_name("S")
        ->check(zelk::cli::positive_finite(600, "seconds"));

    CLI::App* list = app.add_subcommand("list", "the nodes on the bus: GUID, product, owner");
    const std::string owned_within = std::to_string(int(kOwnedWithinS)) + " s";
    CLI::App* plug = app.add_subcommand("plug", "plug a mixer in; returns once the driver owns it (at most " + owned_within + ")");
    plug->footer("Returns once the driver owns the new mixer and again the mixers it owned before (the plug's bus\n"
                 "reset takes their owners away for about a second), at most " + owned_within + ", and says which it does\n"
                 "not own by then. An unsupported node is never owned, and not waited for.");
    plug->add_option("PRODUCT", product, std::string("zelk-i or quennet, optionally followed by +loopback, then +dual-wire,\n"
                                                     "then +no-midi (zelk-i+loopback+dual-wire); or unsupported"))
        ->required();
    CLI::App* unplug = app.add_subcommand("unplug", "unplug the mixer with this GUID");
    unplug->add_option("GUID", guid, "16 hex digits, as list shows them")->required();
    CLI::App* bus_reset = app.add_subcommand("bus-reset", "reset the bus");
    CLI::App* fault = app.add_subcommand("fault", "inject a fault into one mixer ('zelkfw-sim fault help' lists them)");
    fault->add_option("GUID KIND [VALUE...]", fault_words, "the mixer, the kind of fault and its values, or help")
        ->required();
    CLI::App* notify = app.add_subcommand("notify", "make a mixer send notification bits to its owner");
    notify->add_option("GUID", guid, "the mixer")->required();
    notify->add_option("BITS", bits, "the notification quadlet (decimal, or hex after 0x)")->required();
    CLI::App* isoch = app.add_subcommand("isoch",
        "the isochronous counters: cycles run and skipped, packets, callbacks, and the time spent running\n"
        "cycles (the simulated hardware's own work, in ns)");
    if (std::optional<int> status = zelk::cli::parse(app, argc, argv))
        return *status;
    if (socket_path.empty())
        return zelk::cli::usage_error(app, "--socket: the path is empty");
    // A socket named on the command line is trusted as one named by $ZELKFW_KERNEL_SOCKET is.
    if (*socket_option)
        ::setenv("ZELKFW_KERNEL_SOCKET", socket_path.c_str(), 1);

    std::vector<std::string> words;
    if (*list) {
        words = { "list" };
    } else if (*plug) {
        if (std::string error = simctl::product_error(product); !error.empty())
            return zelk::cli::usage_error(*plug, "plug: " + error);
        return plug_and_wait(socket_path, product, timeout_s);
    } else if (*unplug) {
        if (std::string error = normalise_guid(guid); !error.empty())
            return zelk::cli::usage_error(*unplug, "unplug: " + error);
        words = { "unplug", guid };
    } else if (*bus_reset) {
        words = { "bus-reset" };
    } else if (*fault) {
        if (fault_words.size() == 1 && fault_words[0] == "help") {
            words = { "fault", "help" };
        } else {
            if (std::string error = normalise_guid(fault_words[0]); !error.empty())
                return zelk::cli::usage_error(*fault, "fault: " + error);
            bool known = false;
            for (const char* kind : kFaultKinds)
                known = known || (fault_words.size() > 1 && fault_words[1] == kind);
            if (!known)
                return zelk::cli::usage_error(*fault,
                    "fault: give a kind after the GUID: fail, lose, lose-response, delay or clear ('zelkfw-sim fault help')");
            words = { "fault" };
            words.insert(words.end(), fault_words.begin(), fault_words.end());
        }
    } else if (*notify) {
        if (std::string error = normalise_guid(guid); !error.empty())
            return zelk::cli::usage_error(*notify, "notify: " + error);
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(bits.c_str(), &end, 0);
        if (bits.empty() || bits[0] == '-' || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull)
            return zelk::cli::usage_error(*notify, "notify: '" + bits + "' is not a quadlet (0 to 0xFFFFFFFF)");
        words = { "notify", guid, bits };
    } else if (*isoch) {
        words = { "isoch" };
    }
    return print_answer(ask_host(socket_path, words, timeout_s));
}
