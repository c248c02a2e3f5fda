/*
 * Watches IOKit for services that match a dictionary and hands each one that arrives or leaves to
 * the subclass. The constructor goes as far as it can: master port, then a notification port whose
 * run-loop source joins the given loop, then the publish and terminate registrations. m_armed is
 * set only when both registrations succeed. ScanServices then drains the two registration
 * iterators, or, without notifications, runs one matching query. The destructor undoes each step
 * that was reached.
 */
#include "IOServiceClient.h"

#include "SornMIDIClock.h"

namespace {

constexpr uint32_t kPublishedBatchMicroseconds = 100'000;

} // namespace

IOServiceClient::IOServiceClient(CFRunLoopRef runLoop, CFMutableDictionaryRef matching)
    : m_runLoop(runLoop)
    , m_matching(matching)
{
    // Without a master port the object stays inert: m_haveMasterPort stays false and ScanServices
    // returns at once.
    if (IOMasterPort(MACH_PORT_NULL, &m_masterPort) != KERN_SUCCESS)
        return;
    m_haveMasterPort = true;
    if (!m_runLoop || !m_matching)
        return;
    m_notificationPort = IONotificationPortCreate(m_masterPort);
    if (!m_notificationPort)
        return;
    m_notificationSource = IONotificationPortGetRunLoopSource(m_notificationPort);
    if (!m_notificationSource)
        return;
    CFRunLoopAddSource(m_runLoop, m_notificationSource, kCFRunLoopDefaultMode);
    // Each registration consumes one reference to the dictionary.
    CFRetain(m_matching);
    if (IOServiceAddMatchingNotification(m_notificationPort, kIOPublishNotification, m_matching,
            ServicePublishCallback, this, &m_publishIterator)
        != KERN_SUCCESS) {
        // Zeroed so the destructor never releases an iterator that was not made.
        m_publishIterator = 0;
        return;
    }
    CFRetain(m_matching);
    if (IOServiceAddMatchingNotification(m_notificationPort, kIOTerminatedNotification, m_matching,
            ServiceTerminateCallback, this, &m_terminateIterator)
        != KERN_SUCCESS) {
        m_terminateIterator = 0;
        return;
    }
    m_armed = true;
}

IOServiceClient::~IOServiceClient()
{
    // Whatever the constructor got as far as making, and nothing else.
    if (m_runLoop && m_notificationSource)
        CFRunLoopRemoveSource(m_runLoop, m_notificationSource, kCFRunLoopDefaultMode);
    if (m_notificationPort)
        IONotificationPortDestroy(m_notificationPort);
    if (m_publishIterator)
        IOObjectRelease(m_publishIterator);
    if (m_terminateIterator)
        IOObjectRelease(m_terminateIterator);
    if (m_haveMasterPort)
        mach_port_deallocate(mach_task_self(), m_masterPort);
    if (m_matching)
        CFRelease(m_matching);
}

void IOServiceClient::ScanServices()
{
    if (!m_haveMasterPort)
        return;
    // Draining both iterators delivers the services already present and arms the notifications.
    // m_armed is cleared first, so Watching() reports true afterwards.
    if (m_armed) {
        m_armed = false;
        ServicesPublished(m_publishIterator);
        ServicesTerminated(m_terminateIterator);
        return;
    }
    if (!m_matching)
        return;
    // IOServiceGetMatchingServices consumes one reference to the dictionary, so one is added here
    // to keep the object's own reference for the destructor's release.
    CFRetain(m_matching);
    io_iterator_t services = 0;
    if (IOServiceGetMatchingServices(m_masterPort, m_matching, &services) == KERN_SUCCESS) {
        ServicesPublished(services);
        IOObjectRelease(services);
    }
}

void IOServiceClient::ServicePublishCallback(void* refcon, io_iterator_t iterator)
{
    // refcon is the `this` passed at registration, and callbacks arrive on the run loop given at
    // construction.
    static_cast<IOServiceClient*>(refcon)->ServicesPublished(iterator);
}

void IOServiceClient::ServiceTerminateCallback(void* refcon, io_iterator_t iterator)
{
    static_cast<IOServiceClient*>(refcon)->ServicesTerminated(iterator);
}

void IOServiceClient::ServicesPublished(io_iterator_t iterator)
{
    // Services that come together settle together; the wait is taken even for an empty batch.
    SornMIDISleepMicroseconds(kPublishedBatchMicroseconds);
    // IOIteratorNext returns 0 when the iterator is exhausted. Each service is released after the
    // subclass sees it, so a subclass that keeps one must retain it.
    while (io_service_t service = IOIteratorNext(iterator)) {
        ServicePublished(service);
        IOObjectRelease(service);
    }
}

void IOServiceClient::ServicesTerminated(io_iterator_t iterator)
{
    while (io_service_t service = IOIteratorNext(iterator)) {
        ServiceTerminated(service);
        IOObjectRelease(service);
    }
}
