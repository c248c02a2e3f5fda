#pragma once
// Kernel service: a registry entry that takes part in matching, driver life cycle and messages.
//
// Threads:
//  * Matching and termination run on the registry thread (the "IOKit matching / termination
//    thread", kern/Registry.h), never on the caller of registerService() or terminate(). A
//    driver's init, attach, probe, start, and on termination willTerminate, stop, detach, free
//    are called there. Jobs run one at a time in the order they were queued, except that a
//    waitForService made on the registry thread (from a driver's start) runs the jobs queued
//    behind it while it waits, as concurrent matching threads would on the original platform.
//  * message() runs on whatever thread sends the message.
//
// Driver life cycle, when a registered provider matches a personality:
//   alloc("IOClass") -> init(copy of the personality) -> attach(provider)
//   -> probe(provider, &score) (null: refused -> detach, release)
//   -> start(provider) (false: refused -> detach, release) -> the driver stays attached.
// The personality's entries become the driver's properties ("ProductInfo", "IOUserClientClass").
//
// Termination of a service S (terminate()): S and all its clients become inactive and leave
// matching at once; then on the registry thread every client C of S gets
// message(kIOMessageServiceIsTerminated, S), willTerminate(S, options) (top-down), then
// stop(S) (when C was started on S), detach(S) (bottom-up); the link references go, so a client
// nobody else holds is freed. Finally S itself is stopped (if started) and detached from its
// providers.

#include <IOKit/IOMessage.h>
#include <IOKit/IONotifier.h>
#include <IOKit/IORegistryEntry.h>
#include <IOKit/IOReturn.h>
#include <IOKit/IOTypes.h>

#include <atomic>

class IOWorkLoop;
class IOPlatformExpert;
class IOUserClient;
namespace kern::detail {
class RegistryCore;
}

// Personality and matching-dictionary keys.
#define kIOClassKey "IOClass"
#define kIOProviderClassKey "IOProviderClass"
#define kIOPropertyMatchKey "IOPropertyMatch"
#define kIONameMatchKey "IONameMatch"
#define kIOProbeScoreKey "IOProbeScore"
#define kIOUserClientClassKey "IOUserClientClass"

// terminate() options.
enum : IOOptionBits {
    kIOServiceRequired = 0x00000001,
    // Return only after the termination has completed (immediately when already on the
    // registry thread, where it cannot wait for itself: there it is done before returning).
    kIOServiceSynchronous = 0x00000002,
};

class IOService : public IORegistryEntry {
    OSDeclareDefaultStructors(IOService);

public:
    // ---- life cycle (overridden by drivers) --------------------------------------------------
    bool init(OSDictionary* dictionary = nullptr) override;
    // Default: this (accepts), score unchanged.
    virtual IOService* probe(IOService* provider, SInt32* score);
    // Default: true. Records that termination owes this service stop(provider), so a driver's
    // start must call its superclass's start (as on the original platform).
    virtual bool start(IOService* provider);
    virtual void stop(IOService* provider);
    // Links this below `provider` in the service plane. False when either is inactive.
    virtual bool attach(IOService* provider);
    virtual void detach(IOService* provider);
    // Default: true.
    virtual bool willTerminate(IOService* provider, IOOptionBits options);

    // Makes the service visible to matching and to waitForService; matching of personalities
    // against it is queued on the registry thread.
    virtual void registerService(IOOptionBits options = 0);
    // False when already inactive. See the header comment for the order of calls.
    virtual bool terminate(IOOptionBits options = 0);
    bool isInactive() const { return m_inactive.load(); }
    bool isRegistered() const { return m_registered.load(); }

    // ---- matching ---------------------------------------------------------------------------
    // Family hook: may this service match `table` on keys the family defines? Default: true.
    virtual bool matchPropertyTable(OSDictionary* table, SInt32* score);
    // True when `table` has no `key`, or its value equals this service's property.
    bool compareProperty(OSDictionary* table, const char* key) const;
    // Whether this service satisfies a matching dictionary or personality: its class is (or
    // inherits from) IOProviderClass, each IOPropertyMatch entry equals a property, IONameMatch
    // (a string) equals getName(), and matchPropertyTable() agrees.
    bool matchesDictionary(OSDictionary* table);

    // {"IOProviderClass": className}, retained for the caller; added to `table` when given.
    static OSDictionary* serviceMatching(const char* className, OSDictionary* table = nullptr);
    // Blocks until a registered active service matches or `timeout` passes on the kernel clock
    // (null: no limit). Consumes (releases) `matching`; the service returned is not retained.
    static IOService* waitForService(OSDictionary* matching, mach_timespec_t* timeout = nullptr);
    // Same, limit in ns (UINT64_MAX: none). Does not consume `matching`; returns the service
    // retained for the caller (release it), or null after the limit.
    static IOService* waitForMatchingService(OSDictionary* matching, uint64_t timeout = UINT64_MAX);
    // Retained results; do not consume `matching`.
    static OSIterator* getMatchingServices(OSDictionary* matching);
    static IOService* copyMatchingService(OSDictionary* matching);

    // Installs a notification of `type` (kIOPublishNotification, kIOFirstPublishNotification,
    // kIOTerminatedNotification) for services matching `matching` (copied; the caller keeps its
    // reference). Handlers run on the registry thread, ordered by descending `priority`; for the
    // publish types the handler is also called, on the calling thread before this returns, for
    // every matching active service already published. Each service reaches a notifier at most
    // once. A terminated service is already inactive and out of matching when its terminated
    // notification runs. Returns the notifier retained for the caller (IONotifier::remove()
    // gives it back), or null for an unknown type or no matching dictionary.
    static IONotifier* addMatchingNotification(const char* type, OSDictionary* matching,
                                               IOServiceMatchingNotificationHandler handler, void* target,
                                               void* ref = nullptr, SInt32 priority = 0);

    // ---- user clients -----------------------------------------------------------------------
    // Opens a connection of `type` for `owningTask`. Default: creates the class named by this
    // service's "IOUserClientClass" property, then initWithTask(owningTask, securityID, type,
    // properties), attach(this), start(this), undoing each step on a later failure. The handler
    // is retained for the caller. kIOReturnNotAttached when this service is inactive,
    // kIOReturnUnsupported when it names no user-client class, kIOReturnNoMemory when the class
    // cannot be made, kIOReturnError when the client refuses to start.
    virtual IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, OSDictionary* properties,
                                   IOUserClient** handler);
    virtual IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, IOUserClient** handler);

    // ---- messages ---------------------------------------------------------------------------
    // Default: kIOReturnUnsupported.
    virtual IOReturn message(UInt32 type, IOService* provider, void* argument = nullptr);
    // Calls message(type, this, argument) on each client, on the calling thread.
    virtual IOReturn messageClients(UInt32 type, void* argument = nullptr, vm_size_t argSize = 0);

    // ---- relations --------------------------------------------------------------------------
    IOService* getProvider() const; // first provider
    IOService* getClient() const;   // first client
    OSIterator* getProviderIterator() const; // retained snapshot
    OSIterator* getClientIterator() const;   // retained snapshot
    // Default: the provider's work loop (null at the root).
    virtual IOWorkLoop* getWorkLoop() const;

    static IOPlatformExpert* getPlatform();
    // The root service all provider-less drivers match ("IOResources"), registered at start-up.
    static IOService* getResourceService();

protected:
    void free() override;

private:
    friend class kern::detail::RegistryCore;
    std::atomic<bool> m_registered{false};
    std::atomic<bool> m_inactive{false};
    // The provider this service was started on by matching (stop() is owed to it).
    std::atomic<IOService*> m_startedOn{nullptr};
};
