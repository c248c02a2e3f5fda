#include <iokit/KernelHostCheck.h>

#include "KernelLink.h"

#include <iokit/IOKitWire.h>
#include <ipc/SocketTrust.h>
#include <ipc/SocketPath.h>
#include <ipc/Wait.h>

#include <cerrno>
#include <cstring>

namespace iokit {

bool kernel_host_answers(std::string* error, AfterSilence after)
{
    const std::string path = ipc::kernel_socket_path();
    // A connection of its own first, for the reason when there is no host at all or its socket
    // is not to be trusted.
    const ipc::TrustedConnection connection = ipc::connect_trusted(path, ipc::kernel_socket_naming());
    if (connection.distrusted()) {
        *error = "not connecting: " + connection.distrust;
        return false;
    }
    if (!connection.connected()) {
        *error = "no kernel host at " + path + ": " + std::strerror(connection.error) + " (is zelkfw-kerneld running?)";
        return false;
    }
    // Any answer will do: the property of no service is refused at once. A connection that left
    // a request unanswered answers at once for itself, when asked to (its silence was said then).
    KernelLink::Reply reply;
    IOReturn result = KernelLink::instance().request(
        [](uint32_t id) { return iokit_wire::encode(id, iokit_wire::ServiceGetProperty { 0, "IOClass" }); }, reply,
        nullptr, 0,
        after == AfterSilence::no_second_wait ? KernelLink::Silence::Reported : KernelLink::Silence::Quiet);
    if (result == kIOReturnSuccess && reply.result == kIOReturnIPCError)
        result = reply.result; // what came was not a reply
    switch (result) {
    case kIOReturnSuccess:
        return true;
    case kIOReturnTimeout:
        *error = "the kernel host at " + path + " did not answer within " + std::to_string(ipc::kReplyLimitMs / 1000)
            + " s";
        return false;
    case kIOReturnAborted:
        *error = "stopped while waiting for the kernel host at " + path;
        return false;
    case kIOReturnIPCError:
        *error = "the kernel host at " + path + " sent a malformed reply";
        return false;
    default:
        *error = "the kernel host at " + path + " closed the connection";
        return false;
    }
}

bool kernel_host_went(uint64_t deadline_ns)
{
    KernelLink& link = KernelLink::instance();
    const uint64_t generation = link.generation();
    return generation == 0 || link.wait_down_until(generation, deadline_ns);
}

void end_kernel_host_wait()
{
    KernelLink::instance().end_waits_down();
}

void set_command_deadline(uint64_t deadline_ns)
{
    KernelLink::instance().set_command_deadline(deadline_ns);
}

bool kernel_host_failed(std::string* error)
{
    *error = KernelLink::instance().unanswered();
    return !error->empty();
}

} // namespace iokit
