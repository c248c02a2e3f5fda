/*
 * Helpers for the user-side IOKit tests. They make one socket path in a fresh temporary folder and
 * export it before any test runs, build matching dictionaries keyed by class and GUID, and wait
 * for a condition under a time limit, either by spinning the run loop or by sleeping.
 * ServiceWatcher counts notification callbacks, drains each iterator it is given and holds every
 * service it saw until release_all.
 */
#include "TestSupport.h"

#include "FakeKernel.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace iokit_test {

const std::string& socket_path()
{
    // The lambda runs once, on first call, and g_path_set forces that call during static
    // initialisation.
    static const std::string path = [] {
        char folder[] = "/tmp/zelk-iokit-XXXXXX";
        std::string path = std::string(::mkdtemp(folder)) + "/kernel.sock";
        ::setenv("ZELKFW_KERNEL_SOCKET", path.c_str(), 1);
        return path;
    }();
    return path;
}

// Points the library at the test socket before any test runs.
[[maybe_unused]] static const bool g_path_set = !socket_path().empty();

CFMutableDictionaryRef matching_guid(const char* class_name, uint64_t guid)
{
    CFMutableDictionaryRef matching = IOServiceMatching(class_name);
    SInt64 value = SInt64(guid);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &value);
    CFDictionarySetValue(matching, CFSTR("GUID"), number);
    CFRelease(number);
    return matching;
}

io_service_t find_service(uint64_t guid)
{
    // IOServiceGetMatchingService consumes the dictionary's reference, so none is released here.
    return IOServiceGetMatchingService(kIOMasterPortDefault, matching_guid(kEchoServiceClass, guid));
}

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Returns after one handled source or 20 ms, so a limit may be overrun by up to 20 ms.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, true);
    }
    return true;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void ServiceWatcher::callback(void* refcon, io_iterator_t iterator)
{
    auto* watcher = static_cast<ServiceWatcher*>(refcon);
    ++watcher->callbacks;
    watcher->drain(iterator);
}

void ServiceWatcher::drain(io_iterator_t iterator)
{
    while (io_service_t service = IOIteratorNext(iterator)) {
        seen.push_back(service);
        // The lookup is made during delivery, so still_matched[i] belongs to seen[i] whenever
        // terminated_guid is set.
        if (terminated_guid) {
            io_service_t found = find_service(terminated_guid);
            still_matched.push_back(found != 0);
            if (found)
                IOObjectRelease(found);
        }
    }
}

bool ServiceWatcher::saw(io_service_t service) const
{
    return std::find(seen.begin(), seen.end(), service) != seen.end();
}

void ServiceWatcher::release_all()
{
    for (io_service_t service : seen)
        IOObjectRelease(service);
    // Cleared so that a later call, such as the destructor's, does not release the same services
    // twice.
    seen.clear();
}

} // namespace iokit_test
