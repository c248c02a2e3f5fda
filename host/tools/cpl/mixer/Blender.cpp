/*
 * Notification-thread calls (mount, unmount) only set atomics and post an async update: bit 0 of
 * pending asks for a load, and saveRequested asks for a save. handleAsyncUpdate then does the
 * save, the page clearing and the load on the message thread, but only once activate has set
 * ready. A load fills model through loadDescription and then reports it through send, which puts
 * each notice in lastChange and delivers it synchronously. Control messages go through
 * applyControl and are written to the device at once. The disk copy goes through storeModel, from
 * the one-shot timer, storeHeldChanges or saveSettings. layoutShown makes a mixersCleared precede
 * every new layout, and layoutSent keeps one load from sending its layout twice.
 */
#include "Blender.h"

#include "EapDescription.h"
#include "EapProperties.h"
#include "EapSettingsFormat.h"
#include "MixerLaw.h"

#include <krel_exception.h>

using namespace mixer;

// The model starts cleared, and the Blender registers its held changes with EapPropertiesFile so
// that storeHeldChanges can be called for it.
Blender::Blender()
{
    model.clear();
    EapPropertiesFile::addHeldChanges (this);
}

// The timer is stopped first so timerCallback cannot run during teardown. The model is then saved
// under loadedGuid, the pending update is cancelled so handleAsyncUpdate never runs on the
// destroyed object, and the followed device is detached last.
Blender::~Blender()
{
    stopTimer();
    EapPropertiesFile::removeHeldChanges (this);
    saveSettings();
    removeAllChangeListeners();
    cancelPendingUpdate();
    if (auto held = device())
        held->detach (this);
}

// Until ready is set, handleAsyncUpdate returns at once, so an earlier mount only left bit 0 of
// pending set; the direct call serves it now instead of waiting for another posted update.
void Blender::activate()
{
    ready = true;
    handleAsyncUpdate();
}

//==============================================================================
void Blender::selectDevice (krel::uint64 guid, krel::sorn::reference<event_bus> bus)
{
    auto held = device();
    // The same device, still followed: nothing to do. One that left and came back is a new device
    // object with the same GUID: follow it again.
    if (guid == currentGuid && held)
        return;
    // The previous device's model goes to disk now, under loadedGuid, before anything about the
    // new selection changes.
    saveSettings();
    // The old pages are cleared here, so the new device's load finds layoutShown false and sends
    // no second mixersCleared.
    if (layoutShown) {
        send (BlenderChange::mixersCleared, BlenderChange::allMixers);
        layoutShown = false;
    }
    if (held)
        held->detach (this);
    // A save asked for by the old device's unmount is already covered by the save above.
    saveRequested = false;
    if (! bus)
        return;
    if (auto found = bus->find (guid)) {
        // currentGuid changes only when the bus finds the GUID; otherwise it keeps its old value
        // and nothing is attached.
        currentGuid = guid;
        found->attach (this);
    }
}

void Blender::mount (krel::sorn::reference<event_device> handle)
{
    device_listener::mount (handle);
    if (handle) {
        // Bit 0 asks for a load; fetch_or leaves any other bits untouched. A null handle asks for
        // nothing.
        pending.fetch_or (1);
        triggerAsyncUpdate();
    }
}

void Blender::unmount()
{
    device_listener::unmount();
    // The device left: what changed since it was loaded is saved on the message thread.
    saveRequested = true;
    triggerAsyncUpdate();
}

void Blender::handleAsyncUpdate()
{
    // Before activate nothing runs, and the flags stay set for activate's direct call.
    if (! ready)
        return;
    // exchange consumes the flag, so one unmount gives one save however many updates run.
    if (saveRequested.exchange (false))
        saveSettings();
    // The device left (unplugged, or gone with its bus when the driver went): its mixer pages go
    // with it, so that no control is left that moves nothing.
    if (layoutShown && ! device()) {
        send (BlenderChange::mixersCleared, BlenderChange::allMixers);
        layoutShown = false;
    }
    // No load was asked for, so only the save and the page clearing above apply.
    if ((pending.load() & 1) == 0)
        return;
    // A device without EAP is not loaded, yet its request is cleared below, so only a later mount
    // tries again.
    if (auto held = device(); held && held->eap()) {
        // Reset so that broadcastMixerLayout sends the new layout in full.
        layoutSent = false;
        loadSettings (*held);
        if (layoutShown)
            send (BlenderChange::mixersCleared, BlenderChange::allMixers);
        broadcastMixerLayout();
        layoutShown = true;
        broadcastMixerValues();
        // Stream configuration, router, then every mixer's rows; each write checks the device's
        // capabilities itself.
        writeStreamConfig();
        writeRouter();
        for (int m = 0; m < model.numMixers; ++m)
            writeMixerCoefficients (m);
        // What was loaded from the flash or built in is on disk soon too.
        storeModel();
    }
    // Cleared after the attempt whether or not the device had EAP; ~1 keeps every other bit.
    pending.fetch_and (~juce::uint32 (1));
}

//==============================================================================
void Blender::loadSettings (event_device& held)
{
    // Set before getUserSettings, which opens the file these parameters describe.
    auto* properties = EapProperties::getInstance();
    properties->setStorageParameters ("ZelkFireWire", ".eap.settings", EapPropertiesFile::saveSoonMilliseconds,
                                      EapPropertiesFile::storeAsXML);
    auto* settingsFile = properties->getUserSettings();
    properties->testWriteAccess (true);
    // The key is 16 lowercase hex digits: GUID 0x0001F2000012ABCD gives "0001f2000012abcd".
    const auto key = settingsKey (currentGuid);
    // Set before any source is tried, so even a model that ends up empty is tied to this GUID;
    // storeModel still checks rateModes before storing it.
    loadedGuid = currentGuid;

    if (settingsFile != nullptr) {
        // A stored entry counts only when it parses and carries a VER whose VERSION is above 0.
        if (auto stored = parseXmlBounded (settingsFile->getValue (key)); stored != nullptr && hasVersion (*stored)) {
            // loadDescription clears the model first, so a refused entry leaves nothing behind for
            // the flash attempt.
            if (loadDescription (stored.get(), model)) {
                source = "settings";
                return;
            }
            juce::Logger::writeToLog ("EAP settings: the stored description of " + key + " is refused; the device's own is used");
        }
    }

    // The flash image: read from the device, which may fail or leave mid-read.
    try {
        std::string image;
        if (held.firmware_read ("eap_defaults", image) > 0) {
            // The image is cut at its first NUL, so zero padding after the XML is dropped; an
            // image with no NUL is kept whole, because find gives npos.
            image = image.substr (0, image.find ('\0'));
            // Bytes that are not strict UTF-8 are never parsed and fall through to the built-in
            // description.
            auto flash = isStrictUtf8 (image.data(), image.size())
                             ? parseXmlBounded (juce::String::createStringFromData (image.data(), int (image.size())))
                             : nullptr;
            if (flash != nullptr && hasVersion (*flash) && loadDescription (flash.get(), model)) {
                source = "flash";
                return;
            }
        }
    } catch (const krel::exception::base& e) {
        // A device error while reading only logs, and the built-in description is tried next.
        juce::Logger::writeToLog ("EAP settings: the flash description of " + key + " cannot be read: " + juce::String (e.description));
    }

    // Only the low ten bits of product_id choose the text: 0x404 & 0x3FF gives 4.
    auto builtIn = builtInDescription (int (held.app_info().product_id & 0x3FF));
    loadDescription (builtIn.get(), model);
    // With no built-in text, loadDescription got nullptr and left the model cleared, so source is
    // empty.
    source = builtIn != nullptr ? "built-in" : "";
}

EapPropertiesFile* Blender::storeModel()
{
    // Reset before the checks, so a model that cannot be stored is not retried by the timer or
    // storeHeldChanges.
    changesHeld = false;
    // Only a model loaded for a device, and only under that device's key; never an empty one.
    if (loadedGuid == 0 || model.rateModes == 0)
        return nullptr;
    auto* settingsFile = EapProperties::getInstance()->getUserSettings();
    if (settingsFile == nullptr)
        return nullptr;
    auto description = writeDescription (model);
    // A new description is built from the whole model on every call.
    settingsFile->setValue (settingsKey (loadedGuid), description.get());
    return settingsFile;
}

void Blender::storeHeldChanges()
{
    if (changesHeld)
        storeModel();
}

void Blender::timerCallback()
{
    // One-shot: stopped first so that the next control message opens a new window.
    stopTimer();
    if (! changesHeld)
        return;
    // Here the file is written through saveIfNeeded; saveSettings calls save instead.
    if (auto* settingsFile = storeModel())
        settingsFile->saveIfNeeded();
}

void Blender::saveSettings()
{
    // A save that fails logs why itself.
    if (auto* settingsFile = storeModel())
        settingsFile->save();
}

//==============================================================================
void Blender::send (int kind, int mixerIndex, int channel)
{
    // Only kind, mixer and channel are set here; callers put value, value2, level or text into
    // lastChange beforehand.
    lastChange.kind = kind;
    lastChange.mixer = mixerIndex;
    lastChange.channel = channel;
    // Listeners run before this returns, so each reads its notice with getLastChange before the
    // next send overwrites lastChange.
    sendSynchronousChangeMessage();
}

void Blender::broadcastMixerLayout()
{
    // One layout per load: handleAsyncUpdate resets layoutSent before each call.
    if (layoutSent)
        return;
    // For each mixer, in this order: mixerAdded, then each channel's channelAdded and
    // channelXOffset, then masterXOffset, then each label.
    for (int m = 0; m < model.numMixers; ++m) {
        const auto& mixer = model.mixers[m];
        lastChange.text = juce::String::fromUTF8 (mixer.name);
        send (BlenderChange::mixerAdded, m);
        for (int i = 0; i < mixer.numChannels; ++i) {
            lastChange.text = juce::String::fromUTF8 (mixer.channels[i].name);
            send (BlenderChange::channelAdded, m, i);
            lastChange.value = mixer.channels[i].xOffset;
            send (BlenderChange::channelXOffset, m, i);
        }
        lastChange.value = mixer.master.xOffset;
        send (BlenderChange::masterXOffset, m);
        for (int j = 0; j < mixer.labelCount; ++j) {
            lastChange.value = mixer.labelXOffsets[j];
            lastChange.text = juce::String::fromUTF8 (mixer.labelNames[j]);
            send (BlenderChange::labelAdded, m);
        }
    }
    layoutSent = true;
    send (BlenderChange::mixersComplete, BlenderChange::allMixers);
}

void Blender::broadcastMixerValues()
{
    // For each mixer: description, mute, solo and direct-out values, the master's name, mute, gain
    // and peaks, then each channel's name, gain, pan and peak index.
    for (int m = 0; m < model.numMixers; ++m) {
        const auto& mixer = model.mixers[m];
        lastChange.text = juce::String::fromUTF8 (mixer.description);
        send (BlenderChange::mixerDescription, m);
        lastChange.value = int (mixer.mutes);
        send (BlenderChange::mutes, m);
        lastChange.value = int (mixer.solos);
        send (BlenderChange::solos, m);
        lastChange.value = mixer.directOut;
        send (BlenderChange::directOut, m);
        lastChange.text = juce::String::fromUTF8 (mixer.master.name);
        send (BlenderChange::masterName, m);
        lastChange.value = int (mixer.master.muting);
        send (BlenderChange::masterMute, m);
        lastChange.value = mixer.master.gainIndex;
        send (BlenderChange::masterGain, m);
        // masterPeakIds is the only kind that fills value2 too.
        lastChange.value = mixer.master.peakId0;
        lastChange.value2 = mixer.master.peakId1;
        send (BlenderChange::masterPeakIds, m);
        for (int i = 0; i < mixer.numChannels; ++i) {
            const auto& channel = mixer.channels[i];
            lastChange.text = juce::String::fromUTF8 (channel.name);
            send (BlenderChange::channelName, m, i);
            lastChange.value = channel.gainIndex;
            send (BlenderChange::channelGain, m, i);
            lastChange.value = channel.pan;
            send (BlenderChange::channelPan, m, i);
            lastChange.value = channel.peakId;
            send (BlenderChange::channelPeakId, m, i);
        }
    }
}

//==============================================================================
void Blender::actionListenerCallback (const juce::String& text)
{
    // A message that does not parse changes nothing and starts no save.
    ControlMessage message;
    if (! parseControlMessage (text.toStdString(), message)) {
        juce::Logger::writeToLog ("Mixer: message refused: " + text);
        return;
    }
    // applyControl changes the model and says which extra notices the pages need.
    const auto notify = applyControl (model, message);
    // On disk within about a second: the model is put into the settings file once for every
    // message of that second.
    changesHeld = true;
    // The timer is not restarted while it runs, so a burst of messages gets one store,
    // saveSoonMilliseconds after its first message: with a 1000 ms wait, messages at 0 and 300 ms
    // are stored together at 1000 ms.
    if (! isTimerRunning())
        startTimer (EapPropertiesFile::saveSoonMilliseconds);
    // The coefficients go to the device at once; writeMixerCoefficients ignores an index outside
    // 0..kMixersWithRows-1.
    writeMixerCoefficients (message.mixer);
    // A direct-out change also alters the router, so the router is rewritten too.
    if (message.control == "dirout")
        writeRouter();
    // Only this result sends the mixer's mute and solo bits back to the page, both together.
    if (notify == Notify::mutesAndSolos) {
        lastChange.value = int (model.mixers[message.mixer].mutes);
        send (BlenderChange::mutes, message.mixer);
        lastChange.value = int (model.mixers[message.mixer].solos);
        send (BlenderChange::solos, message.mixer);
    }
}

void Blender::writeMixerCoefficients (int m)
{
    auto held = device();
    if (! held || ! held->eap() || m < 0 || m >= kMixersWithRows)
        return;
    // Capabilities entry 1 must have bit 0 set and bit 1 clear; otherwise nothing is written and
    // no level notice is sent.
    const auto caps = held->capabilities()[1];
    if ((caps & 1) == 0 || (caps & 2) != 0)
        return;
    // computeRows fills coefficientRows[m] from the model before the levels are compared and the
    // rows written.
    computeRows (model, m);
    auto& mixer = model.mixers[m];
    for (int i = 0; i < mixer.numChannels && i < kMaxChannels; ++i) {
        const float factor = meterFactor (mixer, i);
        // A notice goes out only when the factor changed; readMixer leaves level at -1 after a
        // load.
        if (factor != mixer.channels[i].level) {
            mixer.channels[i].level = factor;
            lastChange.level = factor;
            send (BlenderChange::channelLevel, m, i);
        }
    }
    // Each mixer owns two rows, each kRowInputs long: mixer 1 writes rows 2 and 3.
    held->mixer_write (0, krel::uint32 (2 * m), model.coefficientRows[m][0], kRowInputs);
    held->mixer_write (0, krel::uint32 (2 * m + 1), model.coefficientRows[m][1], kRowInputs);
}

void Blender::writeRouter()
{
    auto held = device();
    if (! held || ! held->eap())
        return;
    // Capabilities entry 0 gates the router the way entry 1 gates the coefficients.
    const auto caps = held->capabilities()[0];
    if ((caps & 1) == 0 || (caps & 2) != 0)
        return;
    // One write per rate mode with only its bit: each mode keeps its own router, and a mode the
    // description leaves out (or an empty router) never clears the device's.
    for (int n = 0; n < kRateModeCount; ++n)
        if (model.hasRateMode (n) && model.modes[n].activeRouter.count > 0)
            held->router_write (&model.modes[n].activeRouter.count, (kRateModeBit << n) | kRateModesExecute);
}

void Blender::writeStreamConfig()
{
    auto held = device();
    // Capabilities entry 2 needs only bit 0.
    if (! held || ! held->eap() || (held->capabilities()[2] & 1) == 0)
        return;
    for (int n = 0; n < kRateModeCount; ++n) {
        const auto& config = model.modes[n].streamConfig;
        // A mode with no stream channels is not written; &config.tx is the start of the block
        // handed to the device.
        if (model.hasRateMode (n) && config.tx + config.rx > 0)
            held->stream_config_write (&config.tx, (kRateModeBit << n) | kRateModesExecute);
    }
}
