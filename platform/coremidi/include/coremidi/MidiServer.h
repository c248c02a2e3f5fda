#pragma once

// The MIDI server of this process: the stand-in for the system's MIDI server. It keeps the
// MIDI setup (loaded from and saved to its setup file), loads driver plug-ins, runs them on its
// driver thread and driver I/O thread, lets clients send to destinations and monitor sources.
//
// One server at a time per process: while it exists the CoreMIDI calls act on it. Its life:
//     create (loads the setup file)
//     load_bundle / add_driver (each driver answers kMIDIDriverInterface2ID)
//     start: FindDevices, then Start with the driver's kept devices, on the driver thread
//     send / add_monitor / remove_monitor, from any thread
//     stop (also by the destructor): Stop and the last Release on the driver thread, threads
//        ended, the setup saved.
//
// The host program links zelk_coremidi whole (it brings zelk_corefoundation whole) and exports
// the symbols (ENABLE_EXPORTS), because driver plug-ins call them from the host.

#include "coremidi/MidiSetup.h"

#include <CoreMIDI/MIDIDriver.h>

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace coremidi {

class RunLoopThread;

// Called on the thread that calls MIDIReceived (for a driver, its I/O thread), once per packet
// list delivered to `source`. The list is valid only during the call.
using MonitorCallback = std::function<void(MIDIEndpointRef source, const MIDIPacketList& list)>;

class MidiServer {
public:
    struct Options {
        // Where the setup is kept; empty: start empty and save nothing.
        std::string setup_path;
    };

    // nullptr with *error when the setup file cannot be read or another server exists.
    static std::unique_ptr<MidiServer> create(const Options& options, std::string* error);
    ~MidiServer();

    MidiServer(const MidiServer&) = delete;
    MidiServer& operator=(const MidiServer&) = delete;

    // Loads the plug-in bundle at `bundle_dir` and creates one driver for every factory of
    // kMIDIDriverTypeID in it. Before start. False with *error when the bundle cannot be
    // loaded, offers no such factory, or a factory makes no driver with the version-2 interface.
    bool load_bundle(const std::string& bundle_dir, std::string* error);

    // Adds a driver made otherwise (tests): `driver` is a reference the server takes over (it
    // queries the version-2 interface and releases this one); `factory_id` is the identity its
    // devices are kept under. Before start. False with *error when it lacks the interface.
    bool add_driver(void* driver, CFUUIDRef factory_id, std::string* error);

    // The drivers, in the order they were added (their version-2 references).
    std::vector<MIDIDriverRef> drivers() const;

    // Starts the threads and the drivers; the devices a driver finds join the setup.
    void start();
    // Stops the drivers and the threads and saves the setup. False with *error when saving
    // failed. Calling it again does nothing.
    bool stop(std::string* error = nullptr);

    // Sends to a destination through its driver's Send, with the destination's ref cons, on
    // the calling thread. kMIDIUnknownEndpoint when it is not a destination; kMIDIServerStartErr
    // when its driver is not running; otherwise what Send returns.
    OSStatus send(MIDIEndpointRef destination, const MIDIPacketList& list);

    // Monitors a source. The first monitor of a source enables it (EnableSource true); removing
    // the last disables it. *id names the monitor for remove_monitor. kMIDIUnknownEndpoint when
    // it is not a source; kMIDIServerStartErr before start or after stop.
    OSStatus add_monitor(MIDIEndpointRef source, MonitorCallback callback, int* id);
    void remove_monitor(int id);

    // Saves the setup now. False with *error on failure.
    bool save(std::string* error) const;

    MidiSetup& setup() { return m_setup; }

    // The driver I/O thread's run loop while started; nullptr otherwise.
    CFRunLoopRef io_run_loop() const;

    //==== For the CoreMIDI calls
    static MidiServer* current();
    // The factory id (text) of a driver reference; empty when it is not one of the drivers.
    std::string driver_identity(MIDIDriverRef driver) const;
    // Passes the list to the source's monitors.
    OSStatus deliver(MIDIEndpointRef source, const MIDIPacketList& list);

private:
    struct Driver;
    struct Monitor;

    explicit MidiServer(Options options);

    const Driver* driver_for_locked(MIDIObjectRef object) const;
    void enable_source(MIDIEndpointRef source, bool enabled);

    const Options m_options;
    MidiSetup m_setup;

    // Held shared by every call into a driver from a client thread (send, enable), and
    // exclusively by stop() while it stops and releases the drivers.
    std::shared_mutex m_call_gate;
    // Orders the source enables and disables that monitors cause.
    std::mutex m_enable_mutex;
    mutable std::mutex m_mutex;   // guards everything below
    std::vector<std::unique_ptr<Driver>> m_drivers;
    std::unique_ptr<RunLoopThread> m_io_thread;
    std::unique_ptr<RunLoopThread> m_driver_thread;
    bool m_started = false;
    bool m_stopped = false;
    int m_next_monitor = 1;
    // Copy on write, so deliver() calls the monitors without the lock.
    std::shared_ptr<const std::vector<Monitor>> m_monitors;
};

} // namespace coremidi
