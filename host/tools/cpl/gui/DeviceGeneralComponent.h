#pragma once
// DeviceGeneralComponent: the "General" page of the device window: the selected device's
// description, nickname (editable), clock state or measured sample rate and status, and a
// warning when the device reports a lack of bus resources. It says "nickname changed" to the
// device list, the other device pages and the bus panel.
//
// Threads: mount runs on the message thread (inside attach); unmount and the updates run on the
// notification thread and only copy values under the page's mutex and post an update. Display
// and renaming run on the message thread.

#include "DevicePage.h"
#include "device_listener.h"
#include "event_device.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>

class DeviceGeneralComponent : public juce::Component,
                               public juce::Label::Listener,
                               public juce::ActionBroadcaster,
                               public juce::ActionListener,
                               public device_listener,
                               public DevicePage,
                               private juce::AsyncUpdater {
public:
    DeviceGeneralComponent();
    ~DeviceGeneralComponent() override;

    void selectDevice (krel::uint64 guid, krel::sorn::reference<event_bus> bus) override;

    void mount (krel::sorn::reference<event_device> device) override;
    void unmount() override;
    void update_nickname() override;
    void update_state() override;
    void update_clock() override;
    void update_locked() override;

    void labelTextChanged (juce::Label*) override;
    void actionListenerCallback (const juce::String& message) override;

    void lookAndFeelChanged() override;
    void resized() override;
    void broughtToFront() override { lookAndFeelChanged(); }

    // The longest nickname in bytes of UTF-8 (the device's register holds 64 with the end mark).
    static constexpr int maxNicknameBytes = 63;
    // `text` cut to at most maxNicknameBytes bytes of UTF-8, never inside a character.
    static juce::String cutNickname (const juce::String& text);
    static juce::String statusText (int state);

    juce::Label& getNicknameField() { return nicknameField; }
    juce::String getDescription() const { return descriptionBox.getText(); }
    juce::String getClockText() const { return clockValue.getText(); }
    juce::String getStatusText() const { return statusValue.getText(); }
    juce::String getWarningText() const { return warning.getText(); }
    bool isWarningVisible() const { return warning.isVisible(); }

    // Shows the copied values (the asynchronous update).
    void refreshDisplay();

private:
    void handleAsyncUpdate() override { refreshDisplay(); }
    void copyFromDevice();

    juce::Label descriptionCaption, nicknameCaption { "Nickname label" }, nicknameField { "Dev nickname" };
    juce::Label clockCaption, clockValue, statusCaption, statusValue, warning;
    juce::TextEditor descriptionBox;

    const bool showMeasuredRate;

    std::mutex mutex;
    bool holdsDevice = false;
    juce::String description;
    juce::String nickname;
    int state = 7;
    juce::uint32 measuredRate = 0;
    bool locked = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceGeneralComponent)
};
