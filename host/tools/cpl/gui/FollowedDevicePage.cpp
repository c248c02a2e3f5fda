/*
 * Base for pages that follow one device at a time. selectDevice moves the listener attachment to
 * the chosen device. The device's callbacks copy its GUID and nickname under the mutex and post an
 * async update, and the derived page's refreshDisplay shows them on the message thread.
 * resetAndWatch uses the timer to poll the restarting device until it answers again.
 */
#include "FollowedDevicePage.h"

#include "FWProgressBackgroundThread.h"
#include "FirmwareVersion.h"
#include "PanelDialogs.h"

#include <krel_exception.h>

void FollowedDevicePage::selectDevice (krel::uint64 selected, krel::sorn::reference<event_bus> bus)
{
    // The list hands on its selection again at every refresh; reading the same device's flash
    // listing again each time would hold the message thread for nothing (a silent loader for
    // seconds per image).
    if (auto followed = device(); followed && bus && followed.get() == bus->find (selected).get())
        return;
    {
        std::lock_guard<std::mutex> guard (mutex);
        // The GUID is set before attaching, because mount, run inside attach, overwrites it with
        // the found device's own GUID.
        guid = selected;
    }
    if (auto followed = device())
        followed->detach (this);
    if (bus)
        if (auto found = bus->find (selected))
            found->attach (this);
    // This runs even when no device was found for the GUID, so the page can show the empty state.
    deviceSelected();
}

void FollowedDevicePage::stopFollowing()
{
    if (auto followed = device())
        followed->detach (this);
    // A posted update would otherwise call refreshDisplay on a page that is being torn down.
    cancelPendingUpdate();
    stopTimer();
}

void FollowedDevicePage::resetAndWatch (const juce::String& title)
{
    auto held = device();
    if (! held)
        return;
    try {
        // A reset that throws shows the message box and does not start the restart polling.
        held->firmware_reset();
    } catch (const krel::exception::base&) {
        PanelDialogs::get().message (juce::MessageBoxIconType::WarningIcon, title, FWProgressBackgroundThread::communicationsErrorText);
        return;
    }
    restartPolls = 0;
    // Polling every 250 ms for at most 40 tries gives up after about 10 seconds.
    startTimer (250);
}

void FollowedDevicePage::timerCallback()
{
    // The device restarts and rejoins the bus; it answers its loader again once it is back.
    auto held = device();
    // The timer also stops when the page no longer follows a device.
    if (! held || ++restartPolls > 40) {
        stopTimer();
        return;
    }
    try {
        held->read_firmware_info();
    } catch (const krel::exception::base&) {
        // A failed read means the device is not back yet, and the next tick tries again.
        return;
    }
    stopTimer();
    deviceSelected();
    refreshDisplay();
}

void FollowedDevicePage::mount (krel::sorn::reference<event_device> device)
{
    device_listener::mount (device);
    if (auto held = this->device()) {
        std::lock_guard<std::mutex> guard (mutex);
        guid = held->guid();
        nickname = juce::String (juce::CharPointer_UTF8 (held->nickname().c_str()));
    }
    // The copy is shown asynchronously, on the message thread, through handleAsyncUpdate.
    triggerAsyncUpdate();
}

void FollowedDevicePage::unmount()
{
    device_listener::unmount();
    {
        std::lock_guard<std::mutex> guard (mutex);
        // A GUID of zero means no device, which showIdentity turns into "Device not selected.".
        guid = 0;
        nickname.clear();
    }
    triggerAsyncUpdate();
}

void FollowedDevicePage::update_nickname()
{
    auto held = device();
    if (! held)
        return;
    {
        std::lock_guard<std::mutex> guard (mutex);
        nickname = juce::String (juce::CharPointer_UTF8 (held->nickname().c_str()));
    }
    triggerAsyncUpdate();
}

void FollowedDevicePage::actionListenerCallback (const juce::String& message)
{
    if (message != "nickname changed")
        return;
    auto held = device();
    {
        std::lock_guard<std::mutex> guard (mutex);
        // When no device is followed, the nickname reads "Unknown".
        nickname = held ? juce::String (juce::CharPointer_UTF8 (held->nickname().c_str())) : juce::String ("Unknown");
    }
    // This refreshes at once, since this callback already runs on the message thread.
    refreshDisplay();
}

krel::uint64 FollowedDevicePage::getSelectedGuid() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return guid;
}

juce::String FollowedDevicePage::getNickname() const
{
    std::lock_guard<std::mutex> guard (mutex);
    return nickname;
}

juce::String FollowedDevicePage::identity (const juce::String& separator) const
{
    std::lock_guard<std::mutex> guard (mutex);
    return "Nickname: " + nickname + separator + "Unique Id: " + FirmwareVersion::guidText (guid);
}

void FollowedDevicePage::showIdentity (juce::Label& infoLabel, juce::Label& runningLabel)
{
    // Only the info label is set for a device; the running label is left for the derived page to
    // fill.
    if (getSelectedGuid() != 0) {
        setEnabled (true);
        infoLabel.setText (identity ("\n"), juce::dontSendNotification);
    } else {
        infoLabel.setText ("Device not selected.", juce::dontSendNotification);
        runningLabel.setText ("Running info: n/a", juce::dontSendNotification);
        setEnabled (false);
    }
}
