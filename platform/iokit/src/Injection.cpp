/*
 * Keeps test-injected IOReturn failures in two process-wide tables, one keyed by call name and one
 * by external method selector, both guarded by a single mutex. The extern "C" entry points set,
 * remove or clear entries. injected_result and injected_method_result look them up and answer
 * kIOReturnSuccess where nothing is set. Injecting kIOReturnSuccess removes the entry, so the
 * tables only ever hold failures.
 */
#include "Injection.h"

#include <IOKit/ZelkIOKitTesting.h>

#include <map>
#include <mutex>
#include <string>

namespace iokit {

namespace {

std::mutex& injection_lock()
{
    // A function-local static is built on first use, so the entry points work whenever they are
    // first called.
    static std::mutex lock;
    return lock;
}

std::map<std::string, IOReturn>& injections()
{
    static std::map<std::string, IOReturn> table;
    return table;
}

std::map<uint32_t, IOReturn>& method_injections()
{
    static std::map<uint32_t, IOReturn> table;
    return table;
}

template<typename Key>
void set_injection(std::map<Key, IOReturn>& table, const Key& key, IOReturn result)
{
    // For example, injecting kIOReturnError and then kIOReturnSuccess for the same key leaves no
    // entry behind.
    if (result == kIOReturnSuccess)
        table.erase(key);
    else
        table[key] = result;
}

template<typename Key>
IOReturn find_injection(const std::map<Key, IOReturn>& table, const Key& key)
{
    auto it = table.find(key);
    return it == table.end() ? kIOReturnSuccess : it->second;
}

} // namespace

IOReturn injected_result(const char* call)
{
    std::lock_guard<std::mutex> guard(injection_lock());
    return find_injection(injections(), std::string(call));
}

IOReturn injected_method_result(uint32_t selector)
{
    std::lock_guard<std::mutex> guard(injection_lock());
    return find_injection(method_injections(), selector);
}

} // namespace iokit

extern "C" void ZelkIOKitInjectResult(const char* call, IOReturn result)
{
    std::lock_guard<std::mutex> guard(iokit::injection_lock());
    iokit::set_injection(iokit::injections(), std::string(call), result);
}

extern "C" void ZelkIOKitInjectMethodResult(uint32_t selector, IOReturn result)
{
    std::lock_guard<std::mutex> guard(iokit::injection_lock());
    iokit::set_injection(iokit::method_injections(), selector, result);
}

extern "C" void ZelkIOKitClearInjections(void)
{
    std::lock_guard<std::mutex> guard(iokit::injection_lock());
    // Both tables are cleared under one hold of the lock, so a lookup never sees one table cleared
    // and the other not.
    iokit::injections().clear();
    iokit::method_injections().clear();
}
