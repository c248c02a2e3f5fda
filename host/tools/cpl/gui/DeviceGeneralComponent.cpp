/*
 * Shows and edits the general facts of one followed device: its product description, nickname,
 * clock lock or measured sample rate, and status. Device notifications arrive through the update_*
 * methods, which copy the device's values into the mutex-guarded fields via copyFromDevice and
 * post an asynchronous update. refreshDisplay then takes a snapshot under the mutex and fills the
 * widgets on the message thread. A nickname edited in the field is trimmed, cut to the register
 * size and written to the device, and "nickname changed" is broadcast so that listeners can
 * redraw.
 */
#include "DeviceGeneralComponent.h"

#include "ColourArithmetic.h"
#include "DefaultsProperties.h"
#include "EventLog.h"
#include "KRELLookAndFeel.h"
#include "BusGeneralComponent.h"

#include <SornRegisterMap.h>
#include <krel_exception.h>
#include <krel_sorn_pal_device.h>

DeviceGeneralComponent::DeviceGeneralComponent()
    : showMeasuredRate (defaultsSwitch ("showMeasuredSampleRate", false))
{
    setName ("Device General");

    descriptionCaption.setText ("Device\ndescription:", juce::dontSendNotification);
    descriptionCaption.setJustificationType (juce::Justification::centred);
    descriptionBox.setMultiLine (true, true);
    descriptionBox.setReadOnly (true);
    nicknameCaption.setText ("Nickname:", juce::dontSendNotification);
    nicknameCaption.setJustificationType (juce::Justification::centredRight);
    nicknameField.setText ("(unknown)", juce::dontSendNotification);
    nicknameField.setJustificationType (juce::Justification::centred);
    // A name typed and left (focus elsewhere) is applied, as Return does.
    nicknameField.setEditable (true, true, false);
    nicknameField.addListener (this);
    clockCaption.setText (showMeasuredRate ? "Measured Sampling Rate:" : "Device clock:", juce::dontSendNotification);
    clockCaption.setJustificationType (juce::Justification::centredRight);
    clockValue.setJustificationType (juce::Justification::centred);
    statusCaption.setText ("Status:", juce::dontSendNotification);
    statusCaption.setJustificationType (juce::Justification::centredRight);
    statusValue.setJustificationType (juce::Justification::centred);

    for (juce::Component* child : std::initializer_list<juce::Component*> { &descriptionCaption, &descriptionBox, &nicknameCaption,
                                                                            &nicknameField, &clockCaption, &clockValue, &statusCaption,
                                                                            &statusValue, &warning })
        addAndMakeVisible (child);
    // Applies the initial colours, because lookAndFeelChanged otherwise runs only on a theme
    // change or when the page is brought to front.
    lookAndFeelChanged();
}

DeviceGeneralComponent::~DeviceGeneralComponent()
{
    // First, so that no notification reaches the parts of this object already destroyed.
    if (auto followed = device())
        followed->detach (this);
    // Drops any posted update, so refreshDisplay cannot run on this object once its widgets start
    // being destroyed.
    cancelPendingUpdate();
    nicknameField.removeListener (this);
}

void DeviceGeneralComponent::selectDevice (krel::uint64 guid, krel::sorn::reference<event_bus> bus)
{
    // Only one device is followed at a time. With a null bus or an unknown guid, nothing is
    // followed afterwards.
    if (auto followed = device())
        followed->detach (this);
    if (! bus)
        return;
    // attach calls mount on the message thread, which fills the page at once.
    if (auto found = bus->find (guid))
        found->attach (this);
}

//==============================================================================
void DeviceGeneralComponent::mount (krel::sorn::reference<event_device> device)
{
    device_listener::mount (device);
    auto held = this->device();
    if (! held)
        return;
    // Each update copies all the values and posts a refresh. update_nickname also broadcasts
    // "nickname changed", so a newly mounted device makes the list and the other pages refresh its
    // name.
    update_nickname();
    update_state();
    update_clock();
    update_locked();
    // The product id is bits 22 to 31 of the guid, a value from 0 to 1023. For example, a guid of
    // 0x01400000 gives (0x01400000 >> 22) & 0x3FF = 5.
    const auto productId = (krel::uint32) ((held->guid() >> 22) & 0x3FF);
    std::lock_guard<std::mutex> guard (mutex);
    // Written after the posted updates, but mount runs on the message thread, so the refresh that
    // handles them runs later and already sees this description.
    description = juce::String (juce::CharPointer_UTF8 (krel::sorn::product_name (productId).c_str()));
}

void DeviceGeneralComponent::unmount()
{
    device_listener::unmount();
    {
        std::lock_guard<std::mutex> guard (mutex);
        // Cleared here rather than through copyFromDevice, so the next refresh empties every
        // widget and disables the page.
        holdsDevice = false;
    }
    triggerAsyncUpdate();
}

void DeviceGeneralComponent::copyFromDevice()
{
    auto held = device();
    std::lock_guard<std::mutex> guard (mutex);
    holdsDevice = (bool) held;
    if (! held) {
        nickname.clear();
        // Without a device, the fields fall back to the same values as at construction. State 7 is
        // shown as "removed" by statusText.
        state = 7;
        measuredRate = 0;
        locked = false;
        return;
    }
    nickname = juce::String (juce::CharPointer_UTF8 (held->nickname().c_str()));
    state = (int) held->state();
    const auto clock = held->clock_record();
    measuredRate = clock.sample_rate;
    // Only the locked bit of the clock status is kept; the other bits are ignored.
    locked = (clock.status & kSORN_STATUS_LOCKED) != 0;
}

void DeviceGeneralComponent::update_nickname()
{
    copyFromDevice();
    triggerAsyncUpdate();
    sendActionMessage ("nickname changed");
}

void DeviceGeneralComponent::update_state()
{
    copyFromDevice();
    triggerAsyncUpdate();
}

void DeviceGeneralComponent::update_clock()
{
    copyFromDevice();
    triggerAsyncUpdate();
}

void DeviceGeneralComponent::update_locked()
{
    copyFromDevice();
    triggerAsyncUpdate();
}

//==============================================================================
juce::String DeviceGeneralComponent::statusText (int state)
{
    switch (state) {
    case 1:
        return "normal";
    case 2:
        return "could not allocate bus resources";
    case 3:
    // States 3 and 8 share one message; every state not listed, including 0, 4 and 6, reads
    // "Unknown error.".
    case 8:
        return "locked by another host computer";
    case 5:
        return "disabled";
    case 7:
        return "removed";
    default:
        return "Unknown error.";
    }
}

void DeviceGeneralComponent::refreshDisplay()
{
    bool holds, isLocked;
    juce::String desc, name;
    int deviceState;
    juce::uint32 rate;
    {
        std::lock_guard<std::mutex> guard (mutex);
        holds = holdsDevice;
        desc = description;
        name = nickname;
        deviceState = state;
        rate = measuredRate;
        isLocked = locked;
    }

    if (! holds) {
        nicknameField.setText ({}, juce::dontSendNotification);
        descriptionBox.setText ({}, false);
        clockValue.setText ({}, juce::dontSendNotification);
        statusValue.setText ({}, juce::dontSendNotification);
        warning.setText ({}, juce::dontSendNotification);
        // The outline takes the page colour, so it does not show on an empty page.
        warning.setColour (juce::Label::outlineColourId, findColour (KRELLookAndFeel::DeviceTabArea));
        setEnabled (false);
        return;
    }

    setEnabled (true);
    descriptionBox.setText (desc, false);
    // Leaves alone a name that is being typed, so a device notification arriving meanwhile does
    // not overwrite it.
    if (! nicknameField.isBeingEdited())
        nicknameField.setText (name, juce::dontSendNotification);
    if (showMeasuredRate)
        clockValue.setText (rate != 0 ? juce::String ((int) rate) + " Hz" : juce::String(), juce::dontSendNotification);
    else
        clockValue.setText (isLocked ? "Locked" : "Not locked", juce::dontSendNotification);
    statusValue.setText (statusText (deviceState), juce::dontSendNotification);

    // Each refresh while the state is 2 logs another line, including the refreshes that only the
    // clock or lock change causes.
    if (deviceState == 2) {
        warning.setFont (juce::Font (12.0f, juce::Font::plain));
        warning.setText (juce::String ("Warning: The device is reporting low resources.\n\n") + "This can occur when video devices, hard disks, "
                             + "etc. have already allocated the bus resources.\n\n",
                         juce::dontSendNotification);
        warning.setVisible (true);
        EventLogger::logText (name + "  Device reported low resources.");
    } else {
        warning.setText ({}, juce::dontSendNotification);
        warning.setVisible (false);
    }
}

juce::String DeviceGeneralComponent::cutNickname (const juce::String& text)
{
    auto utf8 = text.toUTF8();
    // sizeInBytes counts the terminating zero, hence the -1. Text of exactly 63 bytes is returned
    // unchanged.
    if ((int) utf8.sizeInBytes() - 1 <= maxNicknameBytes)
        return text;
    // Whole characters only: step back over continuation bytes (10xxxxxx).
    const char* bytes = utf8.getAddress();
    int length = maxNicknameBytes;
    // Example: 62 ASCII bytes followed by "é" (two bytes) make 64 bytes. bytes[63] is the
    // continuation byte, so length drops to 62. bytes[62] is the lead byte, so the loop stops
    // there and the whole "é" is removed.
    while (length > 0 && (static_cast<unsigned char> (bytes[length]) & 0xC0) == 0x80)
        --length;
    return juce::String::fromUTF8 (bytes, length);
}

void DeviceGeneralComponent::labelTextChanged (juce::Label* label)
{
    if (label != &nicknameField)
        return;
    auto held = device();
    if (! held)
        return;

    auto text = nicknameField.getText().trim();
    const auto cut = cutNickname (text);
    // The field shows the shortened name right away, so the user sees what will actually be
    // stored.
    if (cut != text) {
        text = cut;
        nicknameField.setText (text, juce::dontSendNotification);
    }

    juce::String previous;
    {
        std::lock_guard<std::mutex> guard (mutex);
        previous = nickname;
    }
    // An empty or unchanged name is not sent to the device. The field just shows the current name
    // again, which also undoes a name made of spaces only.
    if (text.isEmpty() || text == previous) {
        nicknameField.setText (previous, juce::dontSendNotification);
        return;
    }

    {
        std::lock_guard<std::mutex> guard (mutex);
        // The copy holds the new name before the device call, so a refresh in between shows it.
        // The catch below puts it back if the call throws.
        nickname = text;
    }
    try {
        held->nickname (text.toStdString());
    } catch (const krel::exception::base& error) {
        // The device keeps its name: show it again and say why in the event log.
        {
            std::lock_guard<std::mutex> guard (mutex);
            nickname = previous;
        }
        nicknameField.setText (previous, juce::dontSendNotification);
        EventLogger::logText (previous + " : Renaming failed: " + juce::String (error.description));
        return;
    }
    sendActionMessage ("nickname changed");
}

void DeviceGeneralComponent::actionListenerCallback (const juce::String& message)
{
    // While any clients have the device open, renaming is not possible, and the tooltip explains
    // why.
    if (message == "clients open") {
        nicknameField.setEnabled (false);
        nicknameField.setTooltip (BusGeneralComponent::readonlyTip);
    } else if (message == "clients closed") {
        nicknameField.setEnabled (true);
        nicknameField.setTooltip ({});
    }
}

//==============================================================================
void DeviceGeneralComponent::lookAndFeelChanged()
{
    using ColourArithmetic::contrasting;
    // Every caption and value label takes the device tab colour, with text in a contrasting
    // colour. The editable nickname field instead uses the text box colour, so it looks editable.
    const auto p = findColour (KRELLookAndFeel::DeviceTabArea);
    const auto editorBackground = findColour (juce::TextEditor::backgroundColourId);
    repaint();

    descriptionBox.setColour (juce::TextEditor::backgroundColourId, p);
    descriptionBox.setColour (juce::TextEditor::textColourId, contrasting (p));
    descriptionBox.setColour (juce::TextEditor::outlineColourId, editorBackground);
    // The stored text keeps its old colour unless it is recoloured here; the textColourId setting
    // above applies only to text added later.
    descriptionBox.applyColourToAllText (contrasting (p));

    for (auto* label : { &descriptionCaption, &nicknameCaption, &clockCaption, &clockValue, &statusCaption, &statusValue, &warning }) {
        label->setColour (juce::Label::backgroundColourId, p);
        label->setColour (juce::Label::textColourId, contrasting (p));
    }
    clockValue.setColour (juce::Label::outlineColourId, editorBackground);
    statusValue.setColour (juce::Label::outlineColourId, editorBackground);

    const auto textbox = findColour (KRELLookAndFeel::TextboxBackground);
    nicknameField.setColour (juce::Label::backgroundColourId, textbox);
    nicknameField.setColour (juce::Label::textColourId, contrasting (textbox));
    nicknameField.setColour (juce::Label::outlineColourId, editorBackground);
}

void DeviceGeneralComponent::resized()
{
    descriptionCaption.setBounds (20, 25, 100, 48);
    descriptionBox.setBounds (120, 25, 300, 48);
    nicknameCaption.setBounds (10, 90, 100, 24);
    nicknameField.setBounds (120, 90, 300, 24);
    clockCaption.setBounds (20, 130, 195, 24);
    clockValue.setBounds (225, 130, 80, 24);
    statusCaption.setBounds (20, 160, 195, 24);
    statusValue.setBounds (225, 160, 80, 24);
    // The warning fills the width, less 10-pixel margins, and the whole height below y = 190, less
    // 10 pixels at the bottom.
    warning.setBounds (10, 190, getWidth() - 20, getHeight() - 200);
}
