/*
 * Builds the Info tab. readLogo loads an optional PNG logo once, at construction. refreshTexts
 * writes the followed bus's driver version (or a placeholder when no bus is followed), fixed kit
 * and panel versions, and three vendor lines from the defaults. mount and unmount only post an
 * asynchronous update, whose handler calls refreshTexts on the message thread; resized also calls
 * it. lookAndFeelChanged recolours every label from the tab-area colour, and paintOverChildren
 * draws the logo over the labels.
 */
#include "BusInfoComponent.h"

#include "ColourArithmetic.h"
#include "DefaultsProperties.h"
#include "KRELLookAndFeel.h"

#include <zelk/files/GuardedFile.h>
#include <zelk/files/PngCheck.h>

namespace {

// The logo, when its file is a whole PNG of a sane size; the panel is drawn without it otherwise.
std::unique_ptr<juce::Drawable> readLogo (const juce::File& file)
{
    namespace files = zelk::files;
    const auto path = file.getFullPathName().toStdString();
    auto contents = files::read_file (path, files::kImageMaxBytes);
    // A missing file returns without logging, and the panel simply has no logo.
    if (contents.outcome == files::Outcome::absent)
        return nullptr;
    auto error = contents.error;
    // The size cap applies to the read. check_png may replace the read's error with its own
    // reason, so the log below names whichever step refused the file.
    if (contents.outcome == files::Outcome::read && files::check_png (contents.bytes, files::kImageMaxSide, &error)) {
        juce::MemoryInputStream in (contents.bytes.data(), contents.bytes.size(), false);
        const auto image = juce::PNGImageFormat().decodeImage (in);
        if (image.isValid()) {
            auto drawable = std::make_unique<juce::DrawableImage>();
            drawable->setImage (image);
            return drawable;
        }
        // Reached only when the bytes passed the PNG check but JUCE could not decode them.
        error = "it cannot be decoded";
    }
    juce::Logger::writeToLog ("Logo: " + files::refusal (path, error) + "; the panel is drawn without it");
    return nullptr;
}

} // namespace

BusInfoComponent::BusInfoComponent()
{
    setName ("Bus Info");
    logo = readLogo (DefaultsProperties::resourcesFolder().getChildFile ("logo").withFileExtension ("png"));

    for (auto* label : { &driverLabel, &kitLabel, &panelLabel })
        label->setJustificationType (juce::Justification::centredLeft);
    for (auto* label : { &vendor1, &vendor2, &vendor3 })
        label->setJustificationType (juce::Justification::centred);
    for (auto* label : { &driverLabel, &kitLabel, &panelLabel, &vendor1, &vendor2, &vendor3 })
        addAndMakeVisible (label);

    refreshTexts();
    lookAndFeelChanged();
}

BusInfoComponent::~BusInfoComponent()
{
    // Detaching first and cancelling last means an update posted by a late mount or unmount is
    // still cancelled before the panel goes away.
    if (auto followed = bus())
        followed->detach (this);
    cancelPendingUpdate();
}

void BusInfoComponent::mount (krel::sorn::reference<event_bus> bus)
{
    bus_listener::mount (bus);
    // This may run on the notification thread, so no label is touched here; the posted update
    // refreshes them on the message thread.
    triggerAsyncUpdate();
}

void BusInfoComponent::unmount()
{
    bus_listener::unmount();
    triggerAsyncUpdate();
}

juce::String BusInfoComponent::versionText (juce::uint32 v)
{
    juce::String text;
    text << (int) ((v >> 24) & 0x1F) << "." << (int) ((v >> 20) & 0xF) << "." << (int) ((v >> 16) & 0xF) << "." << (int) (v & 0xFFFF);
    if ((v & 0x80000000u) == 0)
        text << " local";
    if (v & 0x20000000u)
        text << " beta";
    if (v & 0x40000000u)
        text << " instrumented";
    return text;
}

juce::String BusInfoComponent::getVendorText (int line) const
{
    const juce::Label* labels[] = { &vendor1, &vendor2, &vendor3 };
    // Lines are numbered 1 to 3; any other number gives an empty string.
    return line >= 1 && line <= 3 ? labels[line - 1]->getText() : juce::String();
}

void BusInfoComponent::refreshTexts()
{
    auto held = bus();
    const auto driver = held ? versionText (held->driver_version()) : juce::String ("- unknown -  no devices found.");
    driverLabel.setText ("Driver version: \n" + driver, juce::dontSendNotification);
    kitLabel.setText ("PAL version: \n4.1.0.14624 local", juce::dontSendNotification);
    panelLabel.setText ("GUI version: \n1.0.0.13", juce::dontSendNotification);
    vendor1.setText (defaultsText ("vendorInfo1"), juce::dontSendNotification);
    vendor2.setText (defaultsText ("vendorInfo2"), juce::dontSendNotification);
    vendor3.setText (defaultsText ("vendorInfo3"), juce::dontSendNotification);
}

void BusInfoComponent::lookAndFeelChanged()
{
    const auto colour = findColour (KRELLookAndFeel::GlobalTabArea);
    repaint();
    for (auto* label : { &driverLabel, &kitLabel, &panelLabel, &vendor1, &vendor2, &vendor3 }) {
        label->setColour (juce::Label::backgroundColourId, colour);
        label->setColour (juce::Label::textColourId, ColourArithmetic::contrasting (colour));
    }
}

void BusInfoComponent::paint (juce::Graphics& g)
{
    g.fillAll (findColour (KRELLookAndFeel::GlobalTabArea));
}

void BusInfoComponent::paintOverChildren (juce::Graphics& g)
{
    // Over the labels: the vendor lines reach under the logo's square, and their backgrounds
    // would hide it. At half opacity the text stays readable through it.
    if (logo == nullptr)
        return;
    // Half opacity (a drawable sets its own opacity when it draws an image).
    logo->drawWithin (g, juce::Rectangle<float> ((float) (getWidth() - getHeight()), 0.0f, 80.0f, 80.0f), juce::RectanglePlacement::centred, 0.5f);
}

void BusInfoComponent::resized()
{
    driverLabel.setBounds (10, 0, 225, 32);
    kitLabel.setBounds (10, 42, 225, 32);
    panelLabel.setBounds (10, 84, 225, 32);
    // The vendor labels run from x 235 to 10 px short of the right edge, so at width 500 each one
    // is 255 wide.
    const int width = getWidth() - 245;
    vendor1.setBounds (235, 10, width, 24);
    vendor2.setBounds (235, 35, width, 24);
    vendor3.setBounds (235, 60, width, 24);
    // Texts are refilled on every resize as well as on each posted update.
    refreshTexts();
}
