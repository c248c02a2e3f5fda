#include "Injection.h"

#include <IOKit/ZelkIOKitTesting.h>

#include <map>
#include <mutex>
#include <string>

namespace iokit {

namespace {

std::mutex& injection_lock()
{
    static std::mutex lock;
    return lock;
}

std::map<std::string, IOReturn>& injections()
{
    static std::map<std::string, IOReturn> table;
    return table;
}

} // namespace

IOReturn injected_result(const char* call)
{
    std::lock_guard<std::mutex> guard(injection_lock());
    auto it = injections().find(call);
    return it == injections().end() ? kIOReturnSuccess : it->second;
}

} // namespace iokit

extern "C" void ZelkIOKitInjectResult(const char* call, IOReturn result)
{
    std::lock_guard<std::mutex> guard(iokit::injection_lock());
    if (result == kIOReturnSuccess)
        iokit::injections().erase(call);
    else
        iokit::injections()[call] = result;
}

extern "C" void ZelkIOKitClearInjections(void)
{
    std::lock_guard<std::mutex> guard(iokit::injection_lock());
    iokit::injections().clear();
}
