#pragma once
// FollowedDevicePage: what the firmware and test pages share: they follow the device chosen in
// the device list (detaching from the one before), keep its GUID and nickname, redraw after a
// change and take the General page's "nickname changed".
//
// Threads: selectDevice, mount (inside attach), the display and the pages' actions run on the
// message thread; unmount and update_nickname on the notification thread, where they only copy
// values under the page's mutex and post an update.
//
// A derived page calls stopFollowing() first in its own destructor.

#include "DevicePage.h"
#include "device_listener.h"
#include "event_device.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>

// Selecting the device already followed changes nothing (its listing is read again by the page's
// own actions, not by every refresh of the device list).
class FollowedDevicePage : public juce::Component,
                           public device_listener,
                           public DevicePage,
                           public juce::ActionListener,
                           private juce::AsyncUpdater,
                           private juce::Timer {
public:
    void selectDevice (krel::uint64 guid, krel::sorn::reference<event_bus> bus) override;

    void mount (krel::sorn::reference<event_device> device) override;
    void unmount() override;
    void update_nickname() override;
    void actionListenerCallback (const juce::String& message) override;

    krel::uint64 getSelectedGuid() const;
    juce::String getNickname() const;

protected:
    FollowedDevicePage() = default;
    // Detaches from the device and drops a pending update.
    void stopFollowing();

    // Shows the copied values (message thread).
    virtual void refreshDisplay() = 0;
    // Reads what the page shows of a newly selected device (message thread).
    virtual void deviceSelected() = 0;

    // Resets the followed device and, once it answers again after its restart, reads its running
    // firmware anew and shows it. A failed reset is shown in a message box titled `title`.
    void resetAndWatch (const juce::String& title);
    bool isWatchingRestart() const { return isTimerRunning(); }

    // "Nickname: NAME" + separator + "Unique Id: GUID".
    juce::String identity (const juce::String& separator) const;
    // The page's device labels and enabled state: the device's identity, or "Device not
    // selected." with no running information and the page disabled.
    void showIdentity (juce::Label& infoLabel, juce::Label& runningLabel);

private:
    void handleAsyncUpdate() override { refreshDisplay(); }
    void timerCallback() override;

    int restartPolls = 0;

    mutable std::mutex mutex;
    krel::uint64 guid = 0;
    juce::String nickname;
};
