#pragma once

// A small IOKit watcher: given a run loop and a matching dictionary, it arms the publish and
// terminate notifications for the matching services and calls ServicePublished or
// ServiceTerminated for each service that comes or goes.
//
// States: inert (no master port: it does nothing), one-shot (no notifications: ScanServices
// delivers the services present once), armed (notifications registered, not yet drained) and
// watching (drained: IOKit calls back on the run loop). Every callback runs on the thread of the
// run loop given at construction; delete the object on that thread, which ends all callbacks.

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

class IOServiceClient {
public:
    // Takes over the creator's reference to `matching`; the run loop is not retained.
    IOServiceClient(CFRunLoopRef runLoop, CFMutableDictionaryRef matching);
    virtual ~IOServiceClient();

    IOServiceClient(const IOServiceClient&) = delete;
    IOServiceClient& operator=(const IOServiceClient&) = delete;

    // Delivers the services present now (and so arms the notifications); call once.
    void ScanServices();

    bool Armed() const { return m_armed; }
    bool Watching() const { return m_publishIterator != 0 && !m_armed; }

protected:
    virtual void ServicePublished(io_service_t service) = 0;
    virtual void ServiceTerminated(io_service_t service) = 0;

private:
    static void ServicePublishCallback(void* refcon, io_iterator_t iterator);
    static void ServiceTerminateCallback(void* refcon, io_iterator_t iterator);

    void ServicesPublished(io_iterator_t iterator);
    void ServicesTerminated(io_iterator_t iterator);

    CFRunLoopRef m_runLoop;
    CFRunLoopSourceRef m_notificationSource = nullptr;
    mach_port_t m_masterPort = 0;
    bool m_haveMasterPort = false;
    IONotificationPortRef m_notificationPort = nullptr;
    io_iterator_t m_publishIterator = 0;
    io_iterator_t m_terminateIterator = 0;
    bool m_armed = false;
    CFMutableDictionaryRef m_matching;
};
