#pragma once
// The registry's catalogue of driver personalities and its matching / termination thread.
//
// A personality is a dictionary with "IOClass" (the driver class to create), "IOProviderClass"
// (the provider's class or a superclass), optional "IOPropertyMatch" (a dictionary of property
// values the provider must have), "IONameMatch", "IOProbeScore" (higher is tried first) and any
// other properties, which become the driver's properties. Every matching personality gets its
// own driver instance; a personality is tried at most once per provider.

#include <chrono>

class OSDictionary;
class IOService;

namespace kern {

class Registry {
public:
    // Adds a copy of `personality` and queues matching of it against every registered service.
    // Any thread.
    static void add_personality(const OSDictionary* personality);
    // Forgets every personality whose IOClass is `io_class`; drivers already made stay.
    static void remove_personalities(const char* io_class);

    // The root ("IOResources"), registered at first use.
    static IOService* root();

    // True on the registry thread.
    static bool on_registry_thread();

    // Blocks (real time, at most `limit`) until the registry thread has nothing queued or
    // running. Tests use it instead of sleeping. Not from the registry thread itself.
    static bool wait_quiet(std::chrono::milliseconds limit = std::chrono::seconds(10));
};

} // namespace kern
