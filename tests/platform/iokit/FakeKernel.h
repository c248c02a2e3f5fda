#pragma once
// A kernel for the user-side IOKit tests, in the test process: the user-client bridge served on
// a socket, and echo services of a class of its own ("ZelkTestEchoService") whose user client
// ("ZelkTestEchoClient") echoes calls, sends asynchronous results and lends shared memory.
//
// This header includes no IOKit header of either side, so the tests (which see the user-side
// headers) and the kernel objects (which see the kernel's) stay apart.
//
// The echo client's methods:
//   0  scalar: 2 in, 2 out: {in0 + 1, in1 + 1}
//   1  structure: any size in, any size out: the input copied, output size = what fit
//   2  structure in {uint64 callback, uint64 refcon}: remembers the reference and sends one
//      asynchronous result (kIOReturnSuccess, no arguments) at once, from inside the call
//   3  scalar: 1 in (n): sends n asynchronous results, result 0, args {i, 0xA5}
//   4  scalar: 0 in, 1 out: writes 77 to the output and answers kIOReturnNotOpen
// Memory type 0: kBlockBytes of shared memory, read-write; type 1: a 4-byte word, read-only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace iokit_test {

constexpr uint64_t kBlockBytes = 3 * 4096 + 100;
constexpr const char* kEchoServiceClass = "ZelkTestEchoService";

// Calls the echo clients saw, counted across the process.
struct EchoCounters {
    std::atomic<int> closed{0}; // clientClose, either way
    std::atomic<int> died{0};   // clientDied
};
EchoCounters& echo_counters();

class FakeKernel {
public:
    // Serves the bridge at `socket_path`; null (and `error`) when it cannot listen.
    static std::unique_ptr<FakeKernel> start(const std::string& socket_path, std::string& error);
    // Stops serving (clients' processes look gone), then terminates its services.
    ~FakeKernel();

    // Publishes an echo service with this "GUID"; returns when matching has settled.
    void publish(uint64_t guid);
    // Terminates it; returns when termination has settled.
    void terminate(uint64_t guid);
    // The service's type-0 memory, as the kernel sees it.
    uint8_t* block(uint64_t guid);
    uint32_t* word(uint64_t guid);
    // The service's reference count (the bridge holds one per service a process holds).
    int retain_count(uint64_t guid);
    // Stops serving without touching the services (the host went away).
    void stop_serving();

    struct State;

private:
    FakeKernel() = default;
    std::unique_ptr<State> m_state;
};

} // namespace iokit_test
