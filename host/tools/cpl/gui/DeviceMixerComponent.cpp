/*
 * Builds and runs one mixer page. The owner adds strips in channel order, then sets their x
 * offsets and labels, and each of these lays the page out again through contentSizeChanged. The
 * Blender's notices arrive in changeListenerCallback, and applyChange applies them to the strips,
 * the master, the direct-out switch and the title. The strips' and the switch's own messages go
 * back to the Blender as action messages. While the page is enabled, an 80 ms timer runs
 * pollMeters, which passes the device's values to showMeterValues using the peak ids and meter
 * factors stored from earlier notices.
 */
#include "DeviceMixerComponent.h"

#include "KRELLookAndFeel.h"
#include "MixerPageView.h"

#include <krel_exception.h>

namespace {

// Sizes in pixels. Both resized and getContentSize use them, so the layout and the reported
// content size agree only while they share these values.
constexpr int kStripTop = 20;
constexpr int kStripWidth = 55, kStripHeight = 360;
constexpr int kMasterWidth = 65, kMasterHeight = 300;
constexpr int kLabelWidth = 100, kLabelHeight = 20;
constexpr int kMargin = 5;

} // namespace

DeviceMixerComponent::DeviceMixerComponent (int index, Blender& b)
    : mixerIndex (index), blender (b), master (index)
{
    setName ("Mixer " + juce::String (index));
    master.setChannelName ("Output");
    addAndMakeVisible (master);
    // Both meters hold their peaks; the lamps light only from the device's saturation bits.
    master.setPeakHold (true);
    master.setClipThresholds (0, 0);
    master.addActionListener (&blender);
    directOutButton.setButtonText ({});
    addAndMakeVisible (directOutButton);
    directOutButton.addListener (this);
    addActionListener (&blender);
    blender.addChangeListener (this);
    // No strip has been added yet, so the size is the master's room alone: width 0 + 65 + 5 = 70
    // and height 405, as traced in getContentSize.
    setSize (getContentSize().getWidth(), getContentSize().getHeight());
}

DeviceMixerComponent::~DeviceMixerComponent()
{
    // The timer stops first so that no meter poll runs during teardown. The Blender outlives the
    // page, so every registration with it is undone here.
    stopTimer();
    blender.removeChangeListener (this);
    removeActionListener (&blender);
    directOutButton.removeListener (this);
    master.removeActionListener (&blender);
    for (auto* strip : strips)
        strip->removeActionListener (&blender);
}

void DeviceMixerComponent::addChannel (int channel, const juce::String& name)
{
    // Channels must arrive in order: 0 first, then 1, and so on. A duplicate, a gap, or an index
    // past the mixer's maximum is ignored.
    if (channel < 0 || channel >= mixer::kMaxChannels || channel != strips.size())
        return;
    auto* strip = strips.add (new MixChannelStrip (mixerIndex, channel, name));
    // A zero offset is stored beside each strip so that channelXOffsets stays index-aligned with
    // strips until setChannelXOffset places the strip.
    channelXOffsets.add (0);
    addAndMakeVisible (strip);
    strip->setPeakHold (true);
    strip->addActionListener (&blender);
    // A new strip takes the page's current state, the same one that applyDirectOutState and
    // enablementChanged would give it.
    strip->setEnabled (isEnabled() && ! directOutButton.getToggleState());
    if (isEnabled())
        strip->run (true);
    contentSizeChanged();
}

void DeviceMixerComponent::setChannelXOffset (int channel, int x)
{
    if (channel >= 0 && channel < channelXOffsets.size())
        channelXOffsets.set (channel, x);
    contentSizeChanged();
}

void DeviceMixerComponent::setMasterXOffset (int x)
{
    masterXOffset = x;
    contentSizeChanged();
}

void DeviceMixerComponent::addLabel (int x, const juce::String& name)
{
    labels.add ({ x, name });
    contentSizeChanged();
}

juce::Rectangle<int> DeviceMixerComponent::getContentSize() const
{
    // Worked example: the master at 400 and a strip at 450 give right = max(465, 505) = 505, so
    // the width is 510. For the height, the switch ends at 20 + 300 + 20 + 24 = 364 and the strips
    // at 380. The bottom is therefore 380 + 20 for the label row = 400, plus the margin, 405.
    int right = masterXOffset + kMasterWidth;
    for (int x : channelXOffsets)
        right = juce::jmax (right, x + kStripWidth);
    for (const auto& label : labels)
        right = juce::jmax (right, label.x + kLabelWidth);
    // The labels' row lies under the strips and the direct-out switch.
    const int directOutBottom = kStripTop + kMasterHeight + 20 + 24;
    const int bottom = juce::jmax (kStripTop + kStripHeight, directOutBottom) + kLabelHeight;
    return { 0, 0, right + kMargin, bottom + kMargin };
}

void DeviceMixerComponent::contentSizeChanged()
{
    // Inside a MixerPageView, the view sizes the page; anywhere else, the page sizes itself.
    if (auto* view = findParentComponentOfClass<MixerPageView>())
        view->layOutPage();
    else
        setSize (getContentSize().getWidth(), getContentSize().getHeight());
    // This is called directly because setSize calls resized only when the size changes, and a
    // moved strip can leave the size as it was.
    resized();
    repaint();
}

//==============================================================================
void DeviceMixerComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    BlenderChange change;
    blender.getLastChange (change);
    applyChange (change);
}

void DeviceMixerComponent::applyChange (const BlenderChange& change)
{
    // Notices for other mixers, and any kind ordered before channelGain, are not handled by this
    // page.
    if (change.mixer != mixerIndex || change.kind < BlenderChange::channelGain)
        return;
    auto* strip = change.channel >= 0 && change.channel < strips.size() ? strips[change.channel] : nullptr;
    const bool channelKind = change.kind == BlenderChange::channelGain || change.kind == BlenderChange::channelPan
        || change.kind == BlenderChange::channelPeakId || change.kind == BlenderChange::channelLevel
        || change.kind == BlenderChange::channelName;
    // A channel notice for a strip not yet added is dropped. This also keeps the peakIds and
    // levels indexes below strips.size().
    if (channelKind && strip == nullptr)
        return;
    switch (change.kind) {
    case BlenderChange::channelGain: strip->setGain (change.value); break;
    case BlenderChange::channelPan: strip->setPan (change.value); break;
    case BlenderChange::mutes:
        // Bit i of the value is strip i's flag: 5 (binary 101) mutes strips 0 and 2 and unmutes
        // the rest.
        for (int i = 0; i < strips.size(); ++i)
            strips[i]->setMute (((juce::uint32 (change.value) >> i) & 1) != 0);
        break;
    case BlenderChange::solos:
        for (int i = 0; i < strips.size(); ++i)
            strips[i]->setSolo (((juce::uint32 (change.value) >> i) & 1) != 0);
        break;
    // The value is clamped so that showMeterValues never reads past its peaks array of kPeakCount
    // entries.
    case BlenderChange::channelPeakId: peakIds[change.channel] = juce::jlimit (0, mixer::kPeakCount - 1, change.value); break;
    case BlenderChange::channelLevel: levels[change.channel] = change.level; break;
    case BlenderChange::channelName: strip->setChannelName (change.text); break;
    case BlenderChange::masterGain: master.setGain (change.value); break;
    case BlenderChange::masterMute: master.setMute (change.value != 0); break;
    case BlenderChange::masterPeakIds:
        masterPeakId0 = juce::jlimit (0, mixer::kPeakCount - 1, change.value);
        masterPeakId1 = juce::jlimit (0, mixer::kPeakCount - 1, change.value2);
        break;
    case BlenderChange::masterName: master.setChannelName (change.text); break;
    case BlenderChange::directOut:
        if (change.value < 0) {
            // This mixer has no direct out.
            directOutButton.setToggleState (false, juce::dontSendNotification);
            directOutButton.setEnabled (false);
            applyDirectOutState();
        } else {
            // A change of state acts like a click: the Blender hears it, the strips follow.
            directOutButton.setToggleState (change.value != 0, juce::sendNotificationSync);
        }
        break;
    case BlenderChange::mixerDescription:
        description = change.text;
        updateTitle();
        break;
    default: break;
    }
}

void DeviceMixerComponent::actionListenerCallback (const juce::String& message)
{
    // Before the first mixerDescription notice arrives, there is no title to rebuild.
    if (message == "nickname changed" && description.isNotEmpty())
        updateTitle();
}

void DeviceMixerComponent::updateTitle()
{
    auto device = blender.device();
    if (! device)
        return;
    title = juce::String::fromUTF8 (device->nickname().c_str()) + " - " + description;
    repaint();
}

void DeviceMixerComponent::buttonClicked (juce::Button*)
{
    const bool on = directOutButton.getToggleState();
    // For mixer 3 switched on, this sends "dirout:03+00=1".
    sendActionMessage (juce::String::formatted ("dirout:%02d+00=", mixerIndex) + (on ? "1" : "0"));
    // The strips follow the switch at once, without waiting for a notice back from the Blender.
    applyDirectOutState();
}

void DeviceMixerComponent::applyDirectOutState()
{
    // Strips take input only while the page is enabled and direct out is off.
    const bool strip = isEnabled() && ! directOutButton.getToggleState();
    for (auto* s : strips)
        s->setEnabled (strip);
}

void DeviceMixerComponent::enablementChanged()
{
    const bool on = isEnabled();
    for (auto* strip : strips)
        strip->run (on);
    master.run (on);
    // Polling runs only while the page is enabled; disabling also stops the meters of the strips
    // and the master.
    if (on)
        startTimer (80);
    else
        stopTimer();
    applyDirectOutState();
}

void DeviceMixerComponent::timerCallback()
{
    // Only the page on show polls (a hidden tab is not visible). Not isShowing(): that also asks
    // for a window on the desktop, which a page inside another component need not have.
    for (const juce::Component* c = this; c != nullptr; c = c->getParentComponent())
        if (! c->isVisible())
            return;
    pollMeters();
}

void DeviceMixerComponent::pollMeters()
{
    auto device = blender.device();
    if (! device || ! device->eap())
        return;
    krel::uint32 peaks[mixer::kPeakCount] = {};
    krel::uint32 saturation = 0;
    try {
        // One opening for both reads: each would otherwise open and close the device itself.
        krel::sorn::device::open_scope opened (*device);
        device->peak_read (0, peaks, mixer::kPeakCount);
        saturation = device->saturation_read();
    } catch (const krel::exception::base&) {
        return; // the device cannot be opened now (gone, or held by another program)
    }
    showMeterValues (peaks, saturation);
}

void DeviceMixerComponent::showMeterValues (const krel::uint32* peaks, krel::uint32 saturation)
{
    for (int i = 0; i < strips.size(); ++i)
        strips[i]->meterValue = int (float (peaks[peakIds[i]]) * juce::jmax (0.0f, levels[i]));
    master.rightValue = int (peaks[masterPeakId0]);
    master.leftValue = int (peaks[masterPeakId1]);
    // For mixer 2, saturation bit 3 lights the left lamp and bit 2 lights the right one.
    master.leftClip = ((saturation >> (mixerIndex + 1)) & 1) != 0;
    master.rightClip = ((saturation >> mixerIndex) & 1) != 0;
}

//==============================================================================
void DeviceMixerComponent::paint (juce::Graphics& g)
{
    // The title colour contrasts with the tab area's colour, so the title stays readable whatever
    // the look-and-feel sets.
    const auto colour = findColour (KRELLookAndFeel::DeviceTabArea).contrasting();
    g.setColour (colour);
    g.setFont (juce::Font (18.0f, juce::Font::bold));
    g.drawFittedText (title, 10, 0, getWidth() - 20, 20, juce::Justification::centred, 1, 1.0f);
    const auto masterBounds = master.getBounds();
    g.setFont (juce::Font (16.0f, juce::Font::bold));
    // The text is drawn beside the direct-out switch, using the same top and height as in resized
    // and shifted 22 px right of the switch's box.
    g.drawFittedText ("Direct Out", masterBounds.getX() + 22, masterBounds.getBottom() + 20, masterBounds.getWidth() - 20, 24,
                      juce::Justification::centred, 2, 1.0f);
    for (const auto& label : labels)
        g.drawFittedText (label.text, label.x, getHeight() - kLabelHeight, kLabelWidth, kLabelHeight, juce::Justification::centred, 1, 1.0f);
}

void DeviceMixerComponent::resized()
{
    for (int i = 0; i < strips.size(); ++i)
        strips[i]->setBounds (channelXOffsets[i], kStripTop, kStripWidth, kStripHeight);
    master.setBounds (masterXOffset, kStripTop, kMasterWidth, kMasterHeight);
    // The 20 px gap and 24 px height must match those used in getContentSize and paint.
    directOutButton.setBounds (master.getX(), master.getBottom() + 20, master.getWidth(), 24);
}
