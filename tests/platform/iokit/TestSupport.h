#pragma once
// Shared by the user-side IOKit tests: the socket every test's kernel serves, lookups, and
// waiting for run-loop deliveries with a limit.

#include <IOKit/IOKitLib.h>

#include <chrono>
#include <functional>
#include <string>

namespace iokit_test {

// The socket path the library was pointed at (ZELKFW_KERNEL_SOCKET, set before any call).
const std::string& socket_path();

// {IOProviderClass: class, GUID: guid}, owned by the caller.
CFMutableDictionaryRef matching_guid(const char* class_name, uint64_t guid);

// The service with this GUID (a reference for the caller), or 0.
io_service_t find_service(uint64_t guid);

// Runs the calling thread's run loop until `done` or `limit`; false on the limit.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits (without a run loop) until `done` or `limit`; false on the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace iokit_test
