/*
 * Drives the test page. refresh fills the running label from the followed device's guid and
 * app_info, and the send button passes the mode chosen in the combo box to the device's
 * firmware_test call. A krel exception from either call is caught: refresh then shows unknown, and
 * the send shows the not-supported message.
 */
#include "DeviceTestComponent.h"

#include "ColourArithmetic.h"
#include "FirmwareVersion.h"
#include "KRELLookAndFeel.h"
#include "PanelDialogs.h"

#include <krel_exception.h>

const char* const DeviceTestComponent::notSupportedText = "This command is not supportd by the device.\n\n";

DeviceTestComponent::DeviceTestComponent()
{
    setName ("Device Test");
    for (auto* label : { &infoLabel, &runningLabel }) {
        label->setFont (juce::Font (15.0f));
        addAndMakeVisible (label);
    }
    infoLabel.setJustificationType (juce::Justification::centred);
    runningLabel.setJustificationType (juce::Justification::topLeft);
    modeBox.setEditableText (false);
    modeBox.setJustificationType (juce::Justification::centred);
    // Modes 0 to 15 get combo IDs 1 to 16 because a JUCE ComboBox item ID must not be 0;
    // buttonClicked subtracts 1 to get the mode back.
    for (int mode = 0; mode < 16; ++mode)
        modeBox.addItem ("test" + juce::String (mode), mode + 1);
    // test0 is preselected without sending a change notification.
    modeBox.setSelectedId (1, juce::dontSendNotification);
    modeBox.addListener (this);
    addAndMakeVisible (modeBox);
    sendButton.addListener (this);
    addAndMakeVisible (sendButton);
    lookAndFeelChanged();
}

DeviceTestComponent::~DeviceTestComponent()
{
    stopFollowing();
    modeBox.removeListener (this);
    sendButton.removeListener (this);
}

void DeviceTestComponent::refresh()
{
    auto held = device();
    if (getSelectedGuid() == 0 || ! held)
        return;
    try {
        const auto guid = held->guid();
        // Uses ", " as the separator where the firmware loader page uses a line break.
        runningLabel.setText (FirmwareVersion::describe ("Running info:", FirmwareVersion::vendorOf (guid), FirmwareVersion::productOf (guid),
                                                         held->app_info(), ", "),
                              juce::dontSendNotification);
    } catch (const krel::exception::base&) {
        runningLabel.setText ("Running info: unknown", juce::dontSendNotification);
    }
}

void DeviceTestComponent::buttonClicked (juce::Button* button)
{
    if (button != &sendButton)
        return;
    auto held = device();
    if (! held)
        return;
    try {
        // The ID maps back to the mode: selected ID 3, shown as test2, sends mode 2.
        held->firmware_test ((krel::uint32) (modeBox.getSelectedId() - 1));
    } catch (const krel::exception::base&) {
        PanelDialogs::get().message (juce::MessageBoxIconType::WarningIcon, "Set Test Mode", notSupportedText);
    }
}

void DeviceTestComponent::refreshDisplay()
{
    showIdentity (infoLabel, runningLabel);
}

void DeviceTestComponent::lookAndFeelChanged()
{
    const auto page = findColour (KRELLookAndFeel::DeviceTabArea);
    const auto text = ColourArithmetic::contrasting (page);
    for (auto* label : { &infoLabel, &runningLabel }) {
        label->setColour (juce::Label::backgroundColourId, page);
        label->setColour (juce::Label::textColourId, text);
    }
    infoLabel.setColour (juce::Label::outlineColourId, findColour (juce::TextEditor::backgroundColourId));
    repaint();
}

void DeviceTestComponent::resized()
{
    const int w = getWidth();
    infoLabel.setBounds (30, 40, w - 60, 40);
    runningLabel.setBounds (30, 100, w - 60, 40);
    // The 100-wide box, the 20 gap and the 110-wide button make a 230-wide row starting at w/2 -
    // 115, so the row is centred on the page.
    modeBox.setBounds (w / 2 - 115, 160, 100, 24);
    sendButton.setBounds (modeBox.getRight() + 20, 160, 110, 24);
}
