/*
 * Runs MIDI drivers loaded from plug-in bundles against one MidiSetup and carries client traffic
 * between them. create() loads the saved setup and claims the single process-wide slot that
 * current() reads. Drivers are gathered by load_bundle and add_driver before start(), which on a
 * driver thread lets each driver find devices and then starts it with its devices in the setup.
 * send() and enable_source() reach a started driver under a shared call gate. stop() takes that
 * gate exclusively, stops and releases every driver on the driver thread, drops both threads and
 * saves the setup. The monitor list is copy-on-write, so deliver() runs callbacks on a snapshot
 * without holding the lock.
 */
#include "coremidi/MidiServer.h"

#include "CFText.h"
#include "RunLoopThread.h"
#include "coremidi/SetupFile.h"

#include <CoreFoundation/CFPlugIn.h>
#include <CoreFoundation/CFURL.h>
#include <CoreFoundation/ZelkCFExtensions.h>

#include <atomic>
#include <cassert>

namespace coremidi {

namespace {

// Set by create() only while it is null, and cleared only by the destructor of the server it
// holds, so at most one server is current at a time.
std::atomic<MidiServer*> g_current { nullptr };

std::string uuid_text(CFUUIDRef uuid)
{
    // The created string is released here; a string whose text cannot be read gives empty text.
    CFStringRef text = CFUUIDCreateString(kCFAllocatorDefault, uuid);
    std::string result = text_of(text).value_or(std::string());
    CFRelease(text);
    return result;
}

} // namespace

// A driver the server runs. `ref` holds one reference to the driver's version-2 interface
// until stop() releases it on the driver thread.
struct MidiServer::Driver {
    MIDIDriverRef ref = nullptr;
    std::string identity;
    bool started = false;   // Start has been called and Stop not yet
};

// One watcher of one source. Ids come from m_next_monitor, counting up, and remove_monitor() finds
// a watcher by its id.
struct MidiServer::Monitor {
    int id = 0;
    MIDIEndpointRef source = 0;
    MonitorCallback callback;
};

MidiServer* MidiServer::current()
{
    return g_current.load(std::memory_order_acquire);
}

std::unique_ptr<MidiServer> MidiServer::create(const Options& options, std::string* error)
{
    SetupRecord record;
    if (!options.setup_path.empty()) {
        // The file is read before the slot is claimed, so an unreadable file fails without a
        // server. An empty setup_path starts from an empty record.
        auto loaded = load_setup_file(options.setup_path, error);
        if (!loaded)
            return nullptr;
        record = std::move(*loaded);
    }
    std::unique_ptr<MidiServer> server(new MidiServer(options));
    MidiServer* none = nullptr;
    // This succeeds only while the slot is empty. If the swap fails, the slot keeps the server
    // already running.
    if (!g_current.compare_exchange_strong(none, server.get(), std::memory_order_acq_rel)) {
        if (error)
            *error = "another MIDI server runs in this process";
        server->m_stopped = true;   // the destructor must not stop or save anything
        return nullptr;
    }
    // The store is restored only after the slot is won, so a refused server never replaces another
    // server's objects.
    server->m_setup.restore(record);
    return server;
}

MidiServer::MidiServer(Options options)
    : m_options(std::move(options))
    , m_monitors(std::make_shared<const std::vector<Monitor>>())
{
}

MidiServer::~MidiServer()
{
    // A server that lost the race in create() does nothing here. Only the current one stops, saves
    // and frees the slot; stop's error text is dropped.
    if (current() != this)
        return;
    std::string error;
    stop(&error);
    g_current.store(nullptr, std::memory_order_release);
}

//==== Drivers

bool MidiServer::load_bundle(const std::string& bundle_dir, std::string* error)
{
    auto fail = [&](const std::string& reason) {
        if (error)
            *error = bundle_dir + ": " + reason;
        return false;
    };
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
        reinterpret_cast<const UInt8*>(bundle_dir.data()), static_cast<CFIndex>(bundle_dir.size()), true);
    if (!url)
        return fail("no bundle named");
    CFPlugInRef plugin = CFPlugInCreate(kCFAllocatorDefault, url);
    CFRelease(url);
    if (!plugin) {
        // Gives the plug-in loader's reason for the refusal, when it has one, to add to the
        // message.
        const std::string refusal = ZelkCFPlugInGetLastRefusal();
        return fail(refusal.empty() ? "not a readable plug-in bundle" : "not a readable plug-in bundle: " + refusal);
    }
    // The plug-in is released right after this, but the factories array is still used below.
    CFArrayRef factories = CFPlugInFindFactoriesForPlugInTypeInPlugIn(kMIDIDriverTypeID, plugin);
    CFRelease(plugin);
    CFIndex count = CFArrayGetCount(factories);
    // A bundle with no driver factory fails. The loop stops at the first factory that fails, and
    // drivers added from earlier factories stay added.
    bool ok = count > 0;
    std::string reason = ok ? std::string() : "offers no MIDI driver factory";
    for (CFIndex i = 0; ok && i < count; ++i) {
        auto factory = static_cast<CFUUIDRef>(CFArrayGetValueAtIndex(factories, i));
        void* instance = CFPlugInInstanceCreate(kCFAllocatorDefault, factory, kMIDIDriverTypeID);
        if (!instance) {
            ok = false;
            reason = "factory " + uuid_text(factory) + " made no driver";
        } else if (!add_driver(instance, factory, &reason)) {
            ok = false;
        }
    }
    CFRelease(factories);
    return ok ? true : fail(reason);
}

bool MidiServer::add_driver(void* instance, CFUUIDRef factory_id, std::string* error)
{
    auto unknown = static_cast<MIDIDriverRef>(instance);
    void* asked = nullptr;
    // The instance's reference is given up at once. The version-2 interface obtained here holds
    // the reference the Driver keeps, and stop() later releases it.
    HRESULT result = (*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(kMIDIDriverInterface2ID), &asked);
    (*unknown)->Release(unknown);
    if (result != S_OK || !asked) {
        if (error)
            *error = "the driver of factory " + uuid_text(factory_id) + " lacks the version-2 interface";
        return false;
    }
    auto driver = std::make_unique<Driver>();
    driver->ref = static_cast<MIDIDriverRef>(asked);
    driver->identity = uuid_text(factory_id);
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_drivers is read without change by start() once it has begun, so adding a driver later is
    // ruled out.
    assert(!m_started && "drivers are added before start");
    m_drivers.push_back(std::move(driver));
    return true;
}

std::vector<MIDIDriverRef> MidiServer::drivers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<MIDIDriverRef> refs;
    for (const auto& driver : m_drivers)
        refs.push_back(driver->ref);
    return refs;
}

std::string MidiServer::driver_identity(MIDIDriverRef ref) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& driver : m_drivers)
        if (driver->ref == ref)
            return driver->identity;
    // An unknown driver gives empty text. Callers treat that as no driver, never as an identity.
    return {};
}

const MidiServer::Driver* MidiServer::driver_for_locked(MIDIObjectRef object) const
{
    // Caller holds m_mutex. Only a started driver with a non-empty identity matches, so devices of
    // no driver and drivers not yet started never receive calls.
    std::string identity = m_setup.driver_of(object);
    for (const auto& driver : m_drivers)
        if (driver->started && !identity.empty() && driver->identity == identity)
            return driver.get();
    return nullptr;
}

CFRunLoopRef MidiServer::io_run_loop() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_io_thread ? m_io_thread->loop() : nullptr;
}

//==== Running

void MidiServer::start()
{
    // The drivers are copied under the lock and then called without it. Driver calls such as
    // MIDIDeviceCreate come back through driver_identity(), which takes m_mutex, so holding it
    // would deadlock.
    std::vector<Driver*> drivers;
    RunLoopThread* driver_thread = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        assert(!m_started && !m_stopped && "a server starts once");
        m_io_thread = std::make_unique<RunLoopThread>("midi-driver-io");
        m_driver_thread = std::make_unique<RunLoopThread>("midi-driver");
        driver_thread = m_driver_thread.get();
        m_started = true;
        for (const auto& driver : m_drivers)
            drivers.push_back(driver.get());
    }
    // The driver thread's run loop serves what a driver's Start puts on CFRunLoopGetCurrent().
    driver_thread->perform_and_wait([&] {
        for (Driver* driver : drivers) {
            // Each driver first fills an empty list with what it finds. Every device in that list
            // joins the setup, and the list is then disposed.
            MIDIDeviceListRef found = m_setup.create_list({});
            (*driver->ref)->FindDevices(driver->ref, found);
            for (MIDIDeviceRef device : m_setup.list_devices(found))
                m_setup.add_to_setup(device);
            m_setup.dispose_list(found);

            // The kept list holds all of this driver's devices in the setup, both those just found
            // and those restored from the setup file.
            MIDIDeviceListRef kept = m_setup.create_list(m_setup.driver_devices(driver->identity));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Marked before Start runs, so sends and source enables made while Start is still
                // running already reach this driver.
                driver->started = true;
            }
            (*driver->ref)->Start(driver->ref, kept);
            // The list lasts only for the Start call. After this it is unknown to the store and
            // counts 0.
            m_setup.dispose_list(kept);
        }
    });
}

bool MidiServer::stop(std::string* error)
{
    std::vector<std::unique_ptr<Driver>> drivers;
    std::unique_ptr<RunLoopThread> io_thread;
    std::unique_ptr<RunLoopThread> driver_thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A second stop, or the destructor after an explicit stop, does nothing and reports
        // success without saving again.
        if (m_stopped)
            return true;
        m_stopped = true;
        // Emptying the monitors first makes deliver() reach no callbacks from now on. The
        // exclusive gate below then waits for every send and enable already past the shared lock.
        m_monitors = std::make_shared<const std::vector<Monitor>>();
    }
    // Wait for sends and enables in flight, and keep new ones out (m_stopped).
    std::unique_lock<std::shared_mutex> gate(m_call_gate);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        drivers = std::move(m_drivers);
        // A moved-from vector has unspecified contents, so it is cleared to leave the server with
        // no drivers.
        m_drivers.clear();
        driver_thread = std::move(m_driver_thread);
    }
    // Stop goes only to drivers that were started, while Release goes to every driver. A server
    // never started has no driver thread, so this runs inline on the calling thread.
    auto stop_all = [&] {
        for (auto& driver : drivers) {
            if (driver->started)
                (*driver->ref)->Stop(driver->ref);
            (*driver->ref)->Release(driver->ref);
        }
    };
    if (driver_thread)
        driver_thread->perform_and_wait(stop_all);
    else
        stop_all();
    driver_thread.reset();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        io_thread = std::move(m_io_thread);
    }
    io_thread.reset();
    // The result of stop() is the result of saving.
    return save(error);
}

bool MidiServer::save(std::string* error) const
{
    // With no setup path nothing is written, and that counts as success.
    if (m_options.setup_path.empty())
        return true;
    return save_setup_file(m_options.setup_path, m_setup.snapshot(), error);
}

//==== Clients

OSStatus MidiServer::send(MIDIEndpointRef destination, const MIDIPacketList& list)
{
    if (!m_setup.is(destination, MidiSetup::Kind::Destination))
        return kMIDIUnknownEndpoint;
    void* ref1 = nullptr;
    void* ref2 = nullptr;
    // The ref cons are read before any server lock and go to the driver's Send with the packet
    // list.
    m_setup.get_ref_cons(destination, &ref1, &ref2);
    // The shared gate stops stop() from releasing the driver while Send runs. It is taken before
    // the m_stopped test, so a stop that has begun is seen.
    std::shared_lock<std::shared_mutex> gate(m_call_gate);
    MIDIDriverRef ref = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return kMIDIServerStartErr;
        if (const Driver* driver = driver_for_locked(destination))
            ref = driver->ref;
    }
    // A destination whose device belongs to no started driver gives the same error as a stopped
    // server.
    if (!ref)
        return kMIDIServerStartErr;
    return (*ref)->Send(ref, &list, ref1, ref2);
}

void MidiServer::enable_source(MIDIEndpointRef source, bool enabled)
{
    std::shared_lock<std::shared_mutex> gate(m_call_gate);
    MIDIDriverRef ref = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // After stop this returns with no effect, as it also does when no started driver owns the
        // source.
        if (m_stopped)
            return;
        if (const Driver* driver = driver_for_locked(source))
            ref = driver->ref;
    }
    if (ref)
        (*ref)->EnableSource(ref, source, enabled);
}

OSStatus MidiServer::add_monitor(MIDIEndpointRef source, MonitorCallback callback, int* id)
{
    // Only a live source can be watched. Starting the watch needs a started server that has not
    // been stopped.
    if (!m_setup.is(source, MidiSetup::Kind::Source))
        return kMIDIUnknownEndpoint;
    // Held across the driver call so that enables and disables of one source reach the
    // driver in the order the monitors changed.
    std::lock_guard<std::mutex> order(m_enable_mutex);
    bool first = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_started || m_stopped)
            return kMIDIServerStartErr;
        // Copy-on-write: a new vector replaces the shared one, so snapshots already held by
        // deliver() never change under it.
        auto monitors = std::make_shared<std::vector<Monitor>>(*m_monitors);
        for (const Monitor& monitor : *monitors)
            first = first && monitor.source != source;
        int new_id = m_next_monitor++;
        monitors->push_back({ new_id, source, std::move(callback) });
        m_monitors = std::move(monitors);
        if (id)
            *id = new_id;
    }
    if (first)
        enable_source(source, true);
    return noErr;
}

void MidiServer::remove_monitor(int id)
{
    std::lock_guard<std::mutex> order(m_enable_mutex);
    MIDIEndpointRef source = 0;
    bool last = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // source stays 0 when the id is unknown, and the list is then left as it was.
        auto monitors = std::make_shared<std::vector<Monitor>>();
        for (const Monitor& monitor : *m_monitors) {
            if (monitor.id == id)
                source = monitor.source;
            else
                monitors->push_back(monitor);
        }
        if (!source)
            return;
        for (const Monitor& monitor : *monitors)
            last = last && monitor.source != source;
        m_monitors = std::move(monitors);
    }
    if (last)
        enable_source(source, false);
}

OSStatus MidiServer::deliver(MIDIEndpointRef source, const MIDIPacketList& list)
{
    if (!m_setup.is(source, MidiSetup::Kind::Source))
        return kMIDIUnknownEndpoint;
    std::shared_ptr<const std::vector<Monitor>> monitors;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A snapshot is taken under the lock, and callbacks run on it without any lock. A callback
        // may add or remove monitors; a monitor removed during delivery still gets this packet
        // list.
        monitors = m_monitors;
    }
    for (const Monitor& monitor : *monitors)
        if (monitor.source == source)
            monitor.callback(source, list);
    return noErr;
}

} // namespace coremidi
