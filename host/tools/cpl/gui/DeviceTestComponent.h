#pragma once
// DeviceTestComponent: the "Test" page of the device window: puts the selected device into one of
// 16 test modes with the firmware loader's test command, and shows which device and firmware it
// addresses.
//
// Threads: see FollowedDevicePage; the test command runs on the message thread and blocks it
// until the device answers or the loader's time limit passes.

#include "FollowedDevicePage.h"

class DeviceTestComponent : public FollowedDevicePage, public juce::Button::Listener, public juce::ComboBox::Listener {
public:
    DeviceTestComponent();
    ~DeviceTestComponent() override;

    void buttonClicked (juce::Button*) override;
    void comboBoxChanged (juce::ComboBox*) override {}

    void lookAndFeelChanged() override;
    void resized() override;
    void broughtToFront() override { lookAndFeelChanged(); }

    // Reads the running firmware's information of the followed device.
    void refresh();

    juce::ComboBox& getModeBox() { return modeBox; }
    juce::Button& getSendButton() { return sendButton; }
    juce::String getInfoText() const { return infoLabel.getText(); }
    juce::String getRunningText() const { return runningLabel.getText(); }

    static const char* const notSupportedText;

private:
    void refreshDisplay() override;
    void deviceSelected() override { refresh(); }

    juce::Label infoLabel { "infoLabel" };
    juce::Label runningLabel { "runningVersionInfoLabel", "Current running firmware version: n/a" };
    juce::ComboBox modeBox { "testmode cb" };
    juce::TextButton sendButton { "Set Test Mode " };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceTestComponent)
};
