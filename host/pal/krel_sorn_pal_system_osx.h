#pragma once
// krel::sorn::system_impl: the root of the kit's device model. It finds the instances of the
// driver object "ZelkFireWire", follows their publication and termination through IOKit
// matching notifications, and owns the notification port on which those notifications and every
// bus's driver events arrive.
//
// `create` on a thread whose run loop is not running (the control panel's main thread before its
// message loop) starts the notification thread, a CoreFoundation run loop serving the port, and
// returns only when that thread has made the first bus scan: with every bus and device open, or
// with the scan's error raised again in its own class. On a thread whose run loop runs, the port
// joins that loop and buses appear with the next matching notification.
//
// krel::sorn::system<T> (krel_sorn_system.h) keeps the bus list; the application's system class
// derives from it.
//
// Threads: the notification thread runs the first scan, the matching callback and every bus
// event, under base_lock. The system keeps one reference to the driver log connection for its
// life (none when no log service answered at its creation). Destruction stops the notification
// thread and waits for it to end; destruction on the notification thread itself (a matching
// callback letting go of the last root) stops the loop and lets the thread end on its own,
// touching nothing of the object after its run loop returns. Never destroy the system while
// holding base_lock on another thread: the destructor waits for the notification thread, which
// may be waiting for that lock.

#include "krel_exception.h"
#include "krel_sorn_base.h"
#include "krel_sorn_ioctl.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <exception>
#include <memory>
#include <pthread.h>

namespace krel::sorn {

class system_impl : public base {
public:
    system_impl();

    //==== Virtual operations in slot order

    // Creates a bus for every matching driver service; true when one was created.
    virtual bool fetch_buslist();
    // Called after a scan that changed the bus list; nothing here.
    virtual void update_buslist();
    // Receives the errors the callbacks and the notification thread catch; nothing here.
    virtual void exception(const krel::exception::base& error);
    virtual ~system_impl();
    // Sets up the notifications and, when needed, the notification thread (see above).
    // xptn_resource when a platform call fails; the first scan's error in its own class.
    virtual void create();
    virtual bool create_bus(io_service_t service) = 0;
    // Whether `service` is one of the driver services matching now.
    virtual bool exists(io_service_t service);
    // Body of the notification thread.
    virtual void* thread();
    // The first bus scan, at the entry of the notification thread's run loop.
    virtual void callback_runloop_observer();

    //==== Entry points

    static void* static_thread(void* system);
    static void static_callback_runloop_observer(CFRunLoopObserverRef observer, CFRunLoopActivity activity, void* info);
    // Matching callback of the first-publish and terminated notifications; refcon: the system.
    static void system_callback_bus_arrival_removal(void* refcon, io_iterator_t iterator);

    IONotificationPortRef notification_port() const { return m_io_notification; }
    // 0 starting; 1 the first scan is done; 2 it failed, or the notification thread has ended.
    uint32 state() const;
    // The run loop serving the port (the caller's, or the notification thread's).
    CFRunLoopRef runloop() const { return m_io_runloop; }
    bool has_thread() const { return m_has_thread; }

protected:
    // The hand-over between `create`, the notification thread and the destructor. Shared with
    // the thread, so that the thread may still report its end after the object is gone.
    struct thread_control {
        thread_control();
        ~thread_control();
        pthread_mutex_t mutex;
        pthread_cond_t cond;
        uint32 scan_state = 0;        // 0 scanning, 1 done, 2 failed
        bool ended = false;           // the thread has left its run loop (or never reached it)
        std::exception_ptr error;     // why the first scan or the thread's set-up failed
        CFRunLoopRef runloop = nullptr;
    };

    IONotificationPortRef m_io_notification = nullptr;
    CFRunLoopRef m_io_runloop = nullptr;
    CFRunLoopSourceRef m_io_runloop_source = nullptr;
    pthread_t m_thread {};
    bool m_has_thread = false;
    std::shared_ptr<thread_control> m_control;
    // The notification iterators; releasing one would end its notification.
    io_iterator_t m_publish_iterator = 0;
    io_iterator_t m_terminate_iterator = 0;
    // Whether the system holds a reference to the log connection (none without a log service).
    bool m_log_connected = false;
};

} // namespace krel::sorn
