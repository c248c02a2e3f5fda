#include "krel_sorn_pal_system_osx.h"

#include "darwin_pthread_np.h"
#include "krel_sorn_log.h"
#include "krel_sorn_mutex.h"
#include "krel_sorn_pal_osx.h"
#include "krel_sorn_reference.h"
#include "krel_sorn_xptn.h"

namespace krel::sorn {

namespace {

// The system's own construction trace carries the kit's version word.
constexpr uint32 kKitVersionWord = 0x04103920;

// Releases every object an iterator still holds (which also re-arms a notification iterator).
void drain(io_iterator_t iterator)
{
    while (io_object_t object = IOIteratorNext(iterator))
        IOObjectRelease(object);
}

// Owns one IOKit object reference for a scope.
class io_object_hold {
public:
    explicit io_object_hold(io_object_t object) : m_object(object) {}
    ~io_object_hold()
    {
        if (m_object)
            IOObjectRelease(m_object);
    }
    io_object_hold(const io_object_hold&) = delete;
    io_object_hold& operator=(const io_object_hold&) = delete;

private:
    io_object_t m_object;
};

// The error a callout caught, for a handler that must not raise.
xptn_internal internal_error(const char* file, int line, const char* function)
{
    return xptn_internal(file, line, function, xptn_internal::kDescription, xptn_internal::kChain);
}

} // namespace

system_impl::thread_control::thread_control()
{
    KREL_THROW_IF(xptn_resource, pthread_mutex_init(&mutex, nullptr) != 0);
    if (pthread_cond_init(&cond, nullptr) != 0) {
        pthread_mutex_destroy(&mutex);
        KREL_THROW(xptn_resource, pthread_cond_init(&cond, nullptr) != 0);
    }
}

system_impl::thread_control::~thread_control()
{
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

system_impl::system_impl()
{
    m_log_connected = log::open_connection();
    KREL_SORN_LOG(log::kCatTrace, log::kFileSystem, kKitVersionWord, 0, 0, 0);
}

system_impl::~system_impl()
{
    KREL_SORN_TRACE(log::kFileSystem, this, 0, 0, 0);
    try {
        // Destroying the port takes its source out of every run loop and drops what is queued.
        if (m_io_notification)
            IONotificationPortDestroy(m_io_notification);
        m_io_notification = nullptr;
        m_io_runloop_source = nullptr;
        if (m_publish_iterator)
            IOObjectRelease(m_publish_iterator);
        if (m_terminate_iterator)
            IOObjectRelease(m_terminate_iterator);
        m_publish_iterator = m_terminate_iterator = 0;

        if (m_has_thread) {
            thread_control& control = *m_control;
            if (pthread_equal(pthread_self(), m_thread)) {
                // The last root went in one of our own callouts: the loop returns when the
                // callout does, and the thread then only reports to the shared control block.
                if (control.runloop)
                    CFRunLoopStop(control.runloop);
                pthread_detach(m_thread);
            } else {
                {
                    mutex hold(&control.mutex);
                    while (!control.ended) {
                        if (control.runloop)
                            CFRunLoopStop(control.runloop);
                        // Asked again now and then: a stop that came before the loop ran is lost.
                        const timespec again { 0, 100 * 1000000L };
                        pthread_cond_timedwait_relative_np(&control.cond, &control.mutex, &again);
                    }
                }
                pthread_join(m_thread, nullptr);
            }
            m_has_thread = false;
        }
    } catch (...) {
        // Nothing more to do for a system on its way out.
    }
    KREL_SORN_LOG(log::kCatTrace, log::kFileSystem, kKitVersionWord, 0, 0, 0);
    if (m_log_connected)
        log::close_connection();
}

void system_impl::create()
{
    KREL_SORN_TRACE(log::kFileSystem, this, 0, 0, 0);
    m_io_notification = IONotificationPortCreate(kIOMasterPortDefault);
    KREL_THROW_IF(xptn_resource, m_io_notification == nullptr);

    kern_return_t err = IOServiceAddMatchingNotification(m_io_notification, kIOFirstPublishNotification,
        IOServiceMatching(kKREL_SORN_DRV_STR), system_callback_bus_arrival_removal, this, &m_publish_iterator);
    KREL_THROW_IF(xptn_resource, err != kIOReturnSuccess);
    // Taking what is there arms the notification; the first scan finds the same services.
    drain(m_publish_iterator);
    err = IOServiceAddMatchingNotification(m_io_notification, kIOTerminatedNotification,
        IOServiceMatching(kKREL_SORN_DRV_STR), system_callback_bus_arrival_removal, this, &m_terminate_iterator);
    KREL_THROW_IF(xptn_resource, err != kIOReturnSuccess);
    drain(m_terminate_iterator);

    m_io_runloop_source = IONotificationPortGetRunLoopSource(m_io_notification);
    KREL_THROW_IF(xptn_resource, m_io_runloop_source == nullptr);

    CFRunLoopRef current = CFRunLoopGetCurrent();
    if (CFStringRef mode = current ? CFRunLoopCopyCurrentMode(current) : nullptr) {
        // The caller's loop runs: it serves the port, and buses come with the next notification.
        CFRelease(mode);
        m_io_runloop = current;
        CFRunLoopAddSource(current, m_io_runloop_source, kCFRunLoopDefaultMode);
        return;
    }

    m_control = std::make_shared<thread_control>();
    thread_control& control = *m_control;
    mutex hold(&control.mutex);
    KREL_THROW_IF(xptn_resource, pthread_create(&m_thread, nullptr, static_thread, this) != 0);
    m_has_thread = true;
    while (control.scan_state == 0 && !control.ended)
        KREL_THROW_IF(xptn_resource, pthread_cond_wait(&control.cond, &control.mutex) != 0);
    if (control.scan_state == 1)
        return;
    if (control.error)
        std::rethrow_exception(control.error);
    KREL_THROW(xptn_internal, control.scan_state!=1);
}

void* system_impl::static_thread(void* system) { return static_cast<system_impl*>(system)->thread(); }

void* system_impl::thread()
{
    // Only this copy and locals are used once the run loop has returned: the object may be gone
    // by then (see the header).
    const std::shared_ptr<thread_control> control = m_control;
    std::exception_ptr failure;
    try {
        CFRunLoopRef runloop = CFRunLoopGetCurrent();
        KREL_THROW_IF(xptn_resource, runloop == nullptr);
        {
            mutex hold(&control->mutex);
            control->runloop = runloop;
        }
        m_io_runloop = runloop;
        CFRunLoopObserverContext context { 0, this, nullptr, nullptr, nullptr };
        CFRunLoopObserverRef observer = CFRunLoopObserverCreate(kCFAllocatorDefault, kCFRunLoopEntry, true, 0,
                                                                static_callback_runloop_observer, &context);
        KREL_THROW_IF(xptn_resource, observer == nullptr);
        CFRunLoopAddObserver(runloop, observer, kCFRunLoopDefaultMode);
        CFRunLoopAddSource(runloop, m_io_runloop_source, kCFRunLoopDefaultMode);
        CFRunLoopRun();
        CFRunLoopRemoveObserver(runloop, observer, kCFRunLoopDefaultMode);
        CFRelease(observer);
    } catch (const krel::exception::base& error) {
        // Only set-up can fail, while `create` still waits: the object is alive.
        failure = std::current_exception();
        try {
            exception(error);
        } catch (...) {
        }
    } catch (...) {
        failure = std::make_exception_ptr(internal_error(__FILE__, __LINE__, "thread"));
        try {
            exception(internal_error(__FILE__, __LINE__, "thread"));
        } catch (...) {
        }
    }
    pthread_mutex_lock(&control->mutex);
    control->ended = true;
    control->runloop = nullptr;
    if (control->scan_state == 0) {
        // The thread never scanned: `create` raises its set-up error.
        control->scan_state = 2;
        control->error = failure;
    }
    pthread_cond_broadcast(&control->cond);
    pthread_mutex_unlock(&control->mutex);
    return nullptr;
}

void system_impl::static_callback_runloop_observer(CFRunLoopObserverRef, CFRunLoopActivity, void* info)
{
    static_cast<system_impl*>(info)->callback_runloop_observer();
}

void system_impl::callback_runloop_observer()
{
    uint32 scan_state = 1;
    std::exception_ptr failure;
    try {
        if (fetch_buslist())
            update_buslist();
    } catch (const xptn_resource_file& error) {
        // A file the scan could not read does not stop the kit.
        try {
            exception(error);
        } catch (...) {
        }
    } catch (const krel::exception::base&) {
        scan_state = 2;
        failure = std::current_exception();
    } catch (...) {
        scan_state = 2;
        failure = std::make_exception_ptr(internal_error(__FILE__, __LINE__, "callback_runloop_observer"));
    }
    if (!m_control)
        return;
    pthread_mutex_lock(&m_control->mutex);
    if (m_control->scan_state == 0) {
        m_control->scan_state = scan_state;
        m_control->error = failure;
    }
    pthread_cond_broadcast(&m_control->cond);
    pthread_mutex_unlock(&m_control->mutex);
}

void system_impl::system_callback_bus_arrival_removal(void* refcon, io_iterator_t iterator)
{
    KREL_SORN_TRACE(log::kFileSystem, refcon, iterator, 0, 0);
    auto* system = static_cast<system_impl*>(refcon);
    if (!system) {
        KREL_SORN_ERROR(log::kFileSystem, 0, iterator, 0, 0);
        drain(iterator);
        return;
    }
    // A root of our own keeps the system alive while the callout runs; a system already on its
    // way out (its derived parts may be gone) is left alone.
    reference<system_impl> hold;
    {
        base_lock::scoped locked;
        if (system->deleting()) {
            drain(iterator);
            return;
        }
        hold = system;
    }
    drain(iterator);
    try {
        try {
            if (system->fetch_buslist())
                system->update_buslist();
        } catch (const krel::exception::base& error) {
            KREL_SORN_ERROR(log::kFileSystem, system, error.line, 0, 0);
            system->exception(error);
        } catch (...) {
            KREL_SORN_ERROR(log::kFileSystem, system, 0, 0, 0);
            system->exception(internal_error(__FILE__, __LINE__, "system_callback_bus_arrival_removal"));
        }
    } catch (...) {
    }
    // Releasing `hold` may delete the system, here on its own thread.
}

bool system_impl::fetch_buslist()
{
    KREL_SORN_TRACE(log::kFileSystem, this, 0, 0, 0);
    base_guard locked(this);
    io_iterator_t services = 0;
    if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(kKREL_SORN_DRV_STR), &services)
        != kIOReturnSuccess)
        return false;
    io_object_hold services_hold(services);
    bool created = false;
    while (io_service_t service = IOIteratorNext(services)) {
        io_object_hold service_hold(service);
        if (create_bus(service))
            created = true;
    }
    return created;
}

bool system_impl::exists(io_service_t service)
{
    io_iterator_t services = 0;
    if (IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(kKREL_SORN_DRV_STR), &services)
        != kIOReturnSuccess)
        return false;
    io_object_hold services_hold(services);
    bool found = false;
    while (io_service_t next = IOIteratorNext(services)) {
        found = found || next == service;
        IOObjectRelease(next);
    }
    return found;
}

void system_impl::update_buslist() { }

void system_impl::exception(const krel::exception::base&) { }

uint32 system_impl::state() const
{
    if (!m_control)
        return 0;
    mutex hold(&m_control->mutex);
    if (m_control->scan_state == 2 || m_control->ended)
        return 2;
    return m_control->scan_state;
}

} // namespace krel::sorn
