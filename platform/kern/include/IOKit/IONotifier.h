#pragma once
// Matching notifications: a handler called when a service matching a dictionary is published or
// terminated (IOService::addMatchingNotification).

#include <libkern/c++/OSObject.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

class IOService;
class IONotifier;
class OSDictionary;

// Notification types.
#define kIOPublishNotification "IOServicePublish"
#define kIOFirstPublishNotification "IOServiceFirstPublish"
#define kIOTerminatedNotification "IOServiceTerminate"
extern const char* const gIOPublishNotification;
extern const char* const gIOFirstPublishNotification;
extern const char* const gIOTerminatedNotification;

// Called with the service the notification is about; the return value is not used.
typedef bool (*IOServiceMatchingNotificationHandler)(void* target, void* refCon, IOService* newService,
                                                     IONotifier* notifier);

class IONotifier : public OSObject {
    OSDeclareDefaultStructors(IONotifier);

public:
    // Stops delivery and drops the reference addMatchingNotification gave the caller. When it
    // returns, the handler is not running and never runs again, unless remove() is called from
    // inside the handler itself (then the running call finishes). Any thread, once.
    virtual void remove();
    // Pauses / resumes delivery; notifications of a paused notifier are dropped.
    virtual bool disable();
    virtual void enable(bool was);

    // What the notifier waits for (its notification type).
    enum class Kind { publish, first_publish, terminated };

protected:
    void free() override;

private:
    friend class IOService;
    friend struct IONotifierAccess;

    // Calls the handler for `service` unless removed, disabled, or delivered to before.
    void deliver(IOService* service);

    mutable std::mutex m_lock;
    std::condition_variable m_idle;
    Kind m_kind = Kind::publish;
    OSDictionary* m_matching = nullptr; // retained
    IOServiceMatchingNotificationHandler m_handler = nullptr;
    void* m_target = nullptr;
    void* m_ref = nullptr;
    bool m_removed = false;
    bool m_enabled = true;
    int m_running = 0;
    std::thread::id m_runningThread;
    std::set<UInt64> m_delivered; // registry entry ids
};
