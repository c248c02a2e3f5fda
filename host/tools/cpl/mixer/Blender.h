#pragma once
// Blender: the control panel's model of the EAP mixers, router and stream configuration of the
// device selected in the device list. The device window owns one and hands it every selection.
//
// When the followed device is mounted and has EAP, the Blender loads its description (the
// device's entry in the settings file, else the device's "eap_defaults" flash image, else the
// description built in for its product), announces the layout and every value as BlenderChange
// notices, and writes the stream configuration, the router and every mixer's coefficients to the
// device. Mixer control messages ("gain:01+03=101", see MixerLaw.h) from the pages change the
// model and rewrite that mixer at once.
//
// The description is kept in the settings file under the GUID it was loaded for:
// - after its load and after control messages, within about a second, once for all the messages
//   of that second (a fader dragged sends many; the description is made anew for each write);
// - with every settings file when the program has to end at once (EapPropertiesFile::saveAllNow),
//   so a program stopped abruptly loses nothing;
// - at once when the selection moves away, when the device leaves (its unmount) and when the
//   Blender is destroyed.
// A model never loaded, or an empty one, is never saved. Before every layout announcement the
// pages of the previous one are cleared (kind mixersCleared), and so are they when the device
// leaves (also with its bus, when the driver goes). A device that leaves and comes back with the same GUID is followed
// again and reloaded.
//
// Not a component: it draws nothing, so the model and its tests need no window.
//
// Threads: mount and unmount may come on the notification thread with base_lock held: they only
// keep the handle, set a flag and post an update. Everything else runs on the message thread.

#include "BlenderChange.h"
#include "EapPropertiesFile.h"
#include "MixerModel.h"

#include <device_listener.h>
#include <event_bus.h>

#include <juce_events/juce_events.h>

#include <atomic>

class Blender : public device_listener,
                public juce::ActionListener,
                public juce::ChangeBroadcaster,
                private juce::AsyncUpdater,
                private juce::Timer,
                private mixer::EapPropertiesFile::HeldChanges {
public:
    Blender();
    ~Blender() override;

    // Loads from now on (serving a mount that came before at once).
    void activate();
    // Follows the device with `guid` on `bus`, saving the model of the device followed before.
    void selectDevice (krel::uint64 guid, krel::sorn::reference<event_bus> bus);
    void getLastChange (BlenderChange& out) const { out = lastChange; }

    // One mixer control message.
    void actionListenerCallback (const juce::String& message) override;

    void mount (krel::sorn::reference<event_device> device) override;
    void unmount() override;

    // Runs the pending load (and a save after the device left) now.
    void handleUpdateNowIfNeeded() { juce::AsyncUpdater::handleUpdateNowIfNeeded(); }

    const mixer::MixerModel& getModel() const { return model; }
    krel::uint64 getCurrentGuid() const { return currentGuid; }
    // The GUID whose description the model holds (0 before the first load).
    krel::uint64 getLoadedGuid() const { return loadedGuid; }
    // Where the loaded description came from: "settings", "flash", "built-in" or "".
    const juce::String& getSource() const { return source; }

private:
    void handleAsyncUpdate() override;
    // The control messages of the last second, written to the settings file.
    void timerCallback() override;
    void storeHeldChanges() override;

    void loadSettings (event_device& device);
    // Puts the model into the settings file under the GUID it was loaded for, which writes it
    // within about a second; the file, or none when there is nothing to store. Nothing is held
    // after it.
    mixer::EapPropertiesFile* storeModel();
    // storeModel, then the file written now.
    void saveSettings();
    void broadcastMixerLayout();
    void broadcastMixerValues();
    void writeMixerCoefficients (int m);
    void writeRouter();
    void writeStreamConfig();
    void send (int kind, int mixerIndex, int channel = 0);

    bool ready = false;
    bool layoutSent = false;
    krel::uint64 currentGuid = 0;
    krel::uint64 loadedGuid = 0;
    mixer::MixerModel model;
    BlenderChange lastChange;
    juce::String source;
    std::atomic<juce::uint32> pending { 0 };
    std::atomic<bool> saveRequested { false };
    // Control messages changed the model since it was last put into the settings file.
    bool changesHeld = false;
    // Pages of a layout are on show (kind mixersCleared not sent since).
    bool layoutShown = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Blender)
};
