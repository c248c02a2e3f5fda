#include "DeviceMixerComponent.h"

#include "KRELLookAndFeel.h"

DeviceMixerComponent::DeviceMixerComponent (int index, Blender& b)
    : mixerIndex (index), blender (b), master (index)
{
    setName ("Mixer " + juce::String (index));
    master.setChannelName ("Output");
    addAndMakeVisible (master);
    master.addActionListener (&blender);
    directOutButton.setButtonText ({});
    addAndMakeVisible (directOutButton);
    directOutButton.addListener (this);
    blender.addChangeListener (this);
}

DeviceMixerComponent::~DeviceMixerComponent()
{
    stopTimer();
    blender.removeChangeListener (this);
    directOutButton.removeListener (this);
    master.removeActionListener (&blender);
    for (auto* strip : strips)
        strip->removeActionListener (&blender);
}

void DeviceMixerComponent::addChannel (int channel, const juce::String& name)
{
    if (channel < 0 || channel >= mixer::kMaxChannels || channel != strips.size())
        return;
    auto* strip = strips.add (new MixChannelStrip (mixerIndex, channel, name));
    channelXOffsets.add (0);
    addAndMakeVisible (strip);
    strip->addActionListener (&blender);
    strip->setEnabled (isEnabled() && ! directOutButton.getToggleState());
    resized();
}

void DeviceMixerComponent::setChannelXOffset (int channel, int x)
{
    if (channel >= 0 && channel < channelXOffsets.size())
        channelXOffsets.set (channel, x);
    resized();
}

void DeviceMixerComponent::setMasterXOffset (int x)
{
    masterXOffset = x;
    resized();
}

void DeviceMixerComponent::addLabel (int x, const juce::String& name)
{
    labels.add ({ x, name });
    repaint();
}

//==============================================================================
void DeviceMixerComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    BlenderChange change;
    blender.getLastChange (change);
    if (change.mixer != mixerIndex || change.kind < BlenderChange::channelGain)
        return;
    auto* strip = change.channel >= 0 && change.channel < strips.size() ? strips[change.channel] : nullptr;
    const bool channelKind = change.kind == BlenderChange::channelGain || change.kind == BlenderChange::channelPan
        || change.kind == BlenderChange::channelPeakId || change.kind == BlenderChange::channelLevel
        || change.kind == BlenderChange::channelName;
    if (channelKind && strip == nullptr)
        return;
    switch (change.kind) {
    case BlenderChange::channelGain: strip->setGain (change.value); break;
    case BlenderChange::channelPan: strip->setPan (change.value); break;
    case BlenderChange::mutes:
        for (int i = 0; i < strips.size(); ++i)
            strips[i]->setMute (((juce::uint32 (change.value) >> i) & 1) != 0);
        break;
    case BlenderChange::solos:
        for (int i = 0; i < strips.size(); ++i)
            strips[i]->setSolo (((juce::uint32 (change.value) >> i) & 1) != 0);
        break;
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
        // The Blender has already applied a stored state to its routers: nothing goes back.
        directOutButton.setToggleState (change.value != 0, juce::dontSendNotification);
        applyDirectOutState();
        break;
    case BlenderChange::mixerDescription:
        title = change.text;
        repaint();
        break;
    default: break;
    }
}

void DeviceMixerComponent::buttonClicked (juce::Button*)
{
    const bool on = directOutButton.getToggleState();
    blender.actionListenerCallback (juce::String::formatted ("dirout:%02d+00=", mixerIndex) + (on ? "1" : "0"));
    applyDirectOutState();
}

void DeviceMixerComponent::applyDirectOutState()
{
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
    device->peak_read (0, peaks, mixer::kPeakCount);
    const auto saturation = device->saturation_read();
    for (int i = 0; i < strips.size(); ++i)
        strips[i]->meterValue = int (float (peaks[peakIds[i]]) * juce::jmax (0.0f, levels[i]));
    master.rightValue = int (peaks[masterPeakId0]);
    master.leftValue = int (peaks[masterPeakId1]);
    master.leftClip = ((saturation >> (mixerIndex + 1)) & 1) != 0;
    master.rightClip = ((saturation >> mixerIndex) & 1) != 0;
}

//==============================================================================
void DeviceMixerComponent::paint (juce::Graphics& g)
{
    const auto colour = findColour (KRELLookAndFeel::DeviceTabArea).contrasting();
    g.setColour (colour);
    g.setFont (juce::Font (18.0f, juce::Font::bold));
    g.drawText (title, 10, 0, getWidth() - 20, 20, juce::Justification::centredLeft);
    const auto masterBounds = master.getBounds();
    g.setFont (juce::Font (16.0f, juce::Font::bold));
    g.drawFittedText ("Direct Out", masterBounds.getX() + 22, masterBounds.getBottom() + 20, masterBounds.getWidth() - 20, 24,
                      juce::Justification::centredLeft, 2);
    for (const auto& label : labels)
        g.drawText (label.text, label.x, getHeight() - 20, 100, 20, juce::Justification::centredLeft);
}

void DeviceMixerComponent::resized()
{
    for (int i = 0; i < strips.size(); ++i)
        strips[i]->setBounds (channelXOffsets[i], 20, 55, 360);
    master.setBounds (masterXOffset, 20, 65, 300);
    directOutButton.setBounds (master.getX(), master.getBottom() + 20, master.getWidth(), 24);
}
