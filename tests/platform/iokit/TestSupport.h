#pragma once
// Shared by the user-side IOKit tests: the socket every test's kernel serves, lookups, and
// waiting for run-loop deliveries with a limit.

#include <IOKit/IOKitLib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

// Matching notifications as a client handles them: drains its iterator in every callback (which
// re-arms it) and keeps the services it saw, releasing them when it goes. With `terminated_guid`
// set, it also notes for each service whether that GUID still matched when the notification came.
struct ServiceWatcher {
    std::vector<io_service_t> seen;
    int callbacks = 0;
    std::vector<bool> still_matched;
    uint64_t terminated_guid = 0;

    ServiceWatcher() = default;
    ServiceWatcher(const ServiceWatcher&) = delete;
    ServiceWatcher& operator=(const ServiceWatcher&) = delete;
    ~ServiceWatcher() { release_all(); }

    // For IOServiceAddMatchingNotification, with the watcher as refcon.
    static void callback(void* refcon, io_iterator_t iterator);
    // The client's own drain, as after adding the notification.
    void drain(io_iterator_t iterator);
    bool saw(io_service_t service) const;
    void release_all();
};

} // namespace iokit_test
