/*
 * Keeps process-wide injected results and call counters in two maps under one mutex. Library entry
 * points call count_call, and the exported C functions let tests set, clear and read the maps.
 */
#include "Testing.h"

#include <IOKit/firewire/ZelkFireWireLibTesting.h>

#include <map>
#include <mutex>
#include <string>

namespace fwuser {

namespace {

struct Injection {
    IOReturn result = kIOReturnSuccess;
    uint32_t remaining = 0;
};

struct State {
    std::mutex lock;
    std::map<std::string, Injection> injections;
    std::map<std::string, uint32_t> counts;
};

State& state()
{
    // Never destroyed, so calls made during static destruction still find it.
    static State* s = new State();
    return *s;
}

} // namespace

std::optional<IOReturn> count_call(const char* call)
{
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Counted before the injection lookup, so injected failures count too.
    ++s.counts[call];
    auto it = s.injections.find(call);
    if (it == s.injections.end() || it->second.remaining == 0)
        return std::nullopt;
    IOReturn result = it->second.result;
    // Example: with times 2, the first two calls get the result, the entry is erased after the
    // second, and the third goes on normally.
    if (--it->second.remaining == 0)
        s.injections.erase(it);
    return result;
}

} // namespace fwuser

extern "C" {

void ZelkFireWireLibInjectResult(const char* call, IOReturn result, uint32_t times)
{
    fwuser::State& s = fwuser::state();
    std::lock_guard<std::mutex> hold(s.lock);
    // A count of 0 removes any injection for the call instead of storing an empty one.
    if (times == 0)
        s.injections.erase(call);
    else
        s.injections[call] = fwuser::Injection { result, times };
}

void ZelkFireWireLibClearInjections(void)
{
    fwuser::State& s = fwuser::state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.injections.clear();
}

uint32_t ZelkFireWireLibCallCount(const char* call)
{
    fwuser::State& s = fwuser::state();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.counts.find(call);
    return it == s.counts.end() ? 0 : it->second;
}

void ZelkFireWireLibResetCallCounts(void)
{
    fwuser::State& s = fwuser::state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.counts.clear();
}

} // extern "C"
