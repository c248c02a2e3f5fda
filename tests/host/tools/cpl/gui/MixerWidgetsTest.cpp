// The level meter's scale, fall, held line and clip lamp; the fader's texts and keys; a strip's
// messages.

#include "JuceTestEnvironment.h"

#include <MixChannelStrip.h>
#include <MixSlider.h>
#include <VMeter.h>

#include <gtest/gtest.h>

namespace {

// Level values map to meter steps. Nothing at or below 60 shows (0 and negatives give 0, while 64
// gives 20), and values past 4095 go beyond step 86 without being clamped.
TEST (VMeter, StepsOfTheScale)
{
    const std::pair<int, int> cases[] = { { 4095, 86 }, { 3979, 84 }, { 2048, 62 }, { 1024, 44 }, { 512, 30 },
                                          { 256, 26 }, { 64, 20 }, { 60, 0 }, { 0, 0 }, { -5, 0 } };
    for (const auto& [value, step] : cases)
        EXPECT_EQ (VMeter::stepOf (value), step) << value;
    EXPECT_GT (VMeter::stepOf (8192), 86);
}

TEST (VMeter, FallsHoldsAndLightsItsLamp)
{
    VMeter meter;
    meter.setSize (9, 180);
    // A new meter starts at 10 and falls over several updates, not at once: four zero updates
    // bring it to 0.
    EXPECT_EQ (meter.getLevel(), 10);
    for (int i = 0; i < 4; ++i)
        meter.setLevel (0);
    EXPECT_EQ (meter.getLevel(), 0);

    VMeter held;
    held.setPeakHold (true);
    held.setLevel (4095);
    held.setLevel (0); // the hold takes the level from before this update
    EXPECT_EQ (held.getHoldLevel(), 86);
    // Together with the update above, the hold lasts ten zero updates at 86, then drops by one
    // step per update.
    for (int i = 0; i < 9; ++i)
        held.setLevel (0);
    EXPECT_EQ (held.getHoldLevel(), 86);
    held.setLevel (0);
    EXPECT_EQ (held.getHoldLevel(), 85);

    VMeter lamp;
    // 3979 (step 84) leaves the lamp dark, while 4000 lights it at 80. Each later update fades it
    // by 2 (80 → 78 → 76), and with threshold 0 a full-scale level does not relight it.
    lamp.setLevel (3979);
    EXPECT_EQ (lamp.getClip(), 0);
    lamp.setLevel (4000);
    EXPECT_EQ (lamp.getClip(), 80);
    lamp.setLevel (0);
    EXPECT_EQ (lamp.getClip(), 78);
    lamp.setClipThreshold (0);
    lamp.setLevel (4095);
    EXPECT_EQ (lamp.getClip(), 76) << "threshold 0 never lights it";
    lamp.setClip (true);
    EXPECT_EQ (lamp.getClip(), 80);
}

TEST (MixSlider, TextsAndKeys)
{
    MixSlider fader ("gain");
    // Position 0 shows its own text instead of a number. 101 is 0.0 dB, 130 is 6.0 dB, and text
    // below the range clamps to position 0.
    EXPECT_EQ (fader.getTextFromValue (0), juce::String::fromUTF8 ("-\xe2\x88\x9e"));
    EXPECT_EQ (fader.getTextFromValue (101), "0.0");
    EXPECT_EQ (fader.getTextFromValue (130), "6.0");
    EXPECT_EQ (fader.getValueFromText ("0"), 101.0);
    EXPECT_EQ (fader.getValueFromText ("-200"), 0.0);
    EXPECT_EQ (fader.getValueFromText ("9"), 129.0);
    fader.setValue (100, juce::dontSendNotification);
    // Up and left each move one position and report the key as handled.
    EXPECT_TRUE (fader.keyPressed (juce::KeyPress (juce::KeyPress::upKey)));
    EXPECT_EQ (fader.getValue(), 101.0);
    EXPECT_TRUE (fader.keyPressed (juce::KeyPress (juce::KeyPress::leftKey)));
    EXPECT_EQ (fader.getValue(), 100.0);
}

TEST (MixSlider, TextThatIsNotANumberLeavesTheFaderWhereItIs)
{
    MixSlider fader ("gain");
    fader.setValue (20, juce::dontSendNotification); // a quiet channel
    // Text that does not parse as a number keeps the current 20. Surrounding spaces, a trailing
    // dot, a plus sign and a leading dot are accepted: "-6." gives 74, "+3" gives 113 and "-.5"
    // gives 99.
    const std::pair<const char*, double> cases[] = {
        { "abc", 20.0 }, { "", 20.0 }, { "-", 20.0 }, { ".", 20.0 }, { "3dB", 20.0 }, { "1.2.3", 20.0 }, { "--3", 20.0 },
        { " 0 ", 101.0 }, { "-6.", 74.0 }, { "+3", 113.0 }, { "-.5", 99.0 },
    };
    for (const auto& [text, position] : cases)
        EXPECT_EQ (fader.getValueFromText (text), position) << text;
}

TEST (MasterChannelStrip, FaderMetersAndMuteSitWhereTheyBelong)
{
    MasterChannelStrip strip (0);
    strip.setSize (65, 300);
    // In a 65-wide strip the two 9-wide meters sit 4 apart, and the 22-wide mute button is
    // centred: (65 − 22) / 2 = 21.
    EXPECT_EQ (strip.getFader().getBounds(), juce::Rectangle<int> (4, 47, 28, 210));
    EXPECT_EQ (strip.getLeftMeter().getBounds(), juce::Rectangle<int> (36, 55, 9, 180));
    EXPECT_EQ (strip.getRightMeter().getBounds(), juce::Rectangle<int> (49, 55, 9, 180));
    EXPECT_EQ (strip.getMuteButton().getBounds(), juce::Rectangle<int> (21, 269, 22, 22));
}

// Collects every message the strip broadcasts, in order of arrival.
class MessageLog : public juce::ActionListener {
public:
    void actionListenerCallback (const juce::String& message) override { messages.add (message); }
    juce::StringArray messages;
};

TEST (MixChannelStrip, SendsItsMessagesAndNothingForValuesThePageSets)
{
    MixChannelStrip strip (1, 3, "In");
    MessageLog log;
    strip.addActionListener (&log);
    // Values set by the page send nothing, so only the four user changes below appear in the log,
    // as kind:strip+channel=value with two-digit numbers.
    strip.setGain (50);
    strip.setMute (true);
    strip.getFader().setValue (101, juce::sendNotificationSync);
    strip.getPanKnob().setValue (-7, juce::sendNotificationSync);
    strip.getMuteButton().setToggleState (false, juce::sendNotificationSync);
    strip.getSoloButton().setToggleState (true, juce::sendNotificationSync);
    // The message loop is run because the action messages are delivered asynchronously.
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return log.messages.size() == 4; }));
    EXPECT_EQ (log.messages, juce::StringArray ({ "gain:01+03=101", "pan:01+03=-7", "mute:01+03=0", "solo:01+03=1" }));
    // Detached before log is destroyed, since the strip holds a raw pointer to it.
    strip.removeActionListener (&log);
}

} // namespace
