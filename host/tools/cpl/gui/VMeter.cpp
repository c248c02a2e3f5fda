/*
 * Turns peak values into steps of a decibel scale and keeps the state the meter draws: the level
 * with its fall, the held peak and the fading clip lamp. Step s is drawn at pixel row 180 − 2s,
 * and each update repaints only the rows between a step's old and new place.
 */
#include "VMeter.h"

#include "MeterImages.h"

#include <cmath>

VMeter::VMeter()
    : litImage (MeterImages::lit()), unlitImage (MeterImages::unlit())
{
    setOpaque (false);
}

int VMeter::stepOf (int value)
{
    if (value <= 0)
        return 0;
    // Half-decibel steps from 4096: 4096 gives 0 and so step 86, while 2048 gives −12 and so step
    // 74 + 2·(−6) = 62. Division truncates toward zero.
    const double d = std::floor (40.0 * (double (std::log10 (float (value))) - double (std::log10 (4096.0f))) + 0.5);
    const int half = int (d);
    if (half < -72)
        return 0;
    if (half <= -36)
        return 38 + 2 * (half / 8);
    if (half <= -18)
        return 56 + 2 * (half / 4);
    if (half <= -6)
        return 74 + 2 * (half / 2);
    return 86 + 2 * half;
}

void VMeter::setClip (bool on)
{
    if (on) {
        clip = 80;
        repaint (1, 0, getWidth() - 2, 4);
    }
}

void VMeter::setClipThreshold (int value)
{
    // A value of 0 gives step 0, which setLevel takes as no clip threshold at all.
    clipThreshold = stepOf (juce::jlimit (0, 65535, value));
}

void VMeter::repaintRows (int fromStep, int toStep)
{
    // The band covers both steps, with a two-pixel margin on each side.
    const int top = 180 - 2 * juce::jmax (fromStep, toStep) - 2;
    const int bottom = 181 - 2 * juce::jmin (fromStep, toStep) + 2;
    repaint (0, top, getWidth(), bottom - top);
}

void VMeter::setLevel (int value)
{
    const int oldHold = holdLevel;
    if (peakHold) {
        // This compares with the level from before the update. The hold waits 9 updates and then
        // falls one step per update.
        if (holdLevel < level) {
            holdLevel = level;
            holdCountdown = 9;
        } else if (holdCountdown > 0) {
            --holdCountdown;
        } else if (holdLevel > 0) {
            --holdLevel;
        }
    }
    const int s = stepOf (value);
    const int oldClip = clip;
    // The lamp fades by 2 per update, reaching 0 after 40 updates; paint keeps it fully red until
    // the value falls below 40.
    if (clipThreshold != 0 && s >= clipThreshold)
        clip = 80;
    else
        clip = juce::jmax (0, clip - 2);

    const int oldLevel = level;
    level = juce::jmax (juce::jmax (0, level - 3), s);

    if (clip != oldClip)
        repaint (1, 0, getWidth() - 2, 4);
    if (level != oldLevel)
        repaintRows (oldLevel, level);
    if (holdLevel != oldHold)
        repaintRows (oldHold, holdLevel);
}

void VMeter::paint (juce::Graphics& g)
{
    const int w = getWidth();
    g.setColour (juce::Colour (80, 80, 80).overlaidWith (juce::Colours::red.withAlpha (juce::jmin (1.0f, float (clip) / 40.0f))));
    g.fillRect (1, 0, w - 2, 4);

    const int litTop = 180 - 2 * level;
    if (litTop >= 9)
        g.drawImage (unlitImage, 1, 8, w - 2, litTop - 8, 1, 8, w - 2, litTop - 8);
    if (peakHold) {
        const int y = 181 - 2 * holdLevel;
        g.drawImage (litImage, 1, y, w - 2, 1, 1, juce::jlimit (0, 299, y), w - 2, 1);
    }
    if (litTop < 180)
        g.drawImage (litImage, 1, litTop, w - 2, 180 - litTop, 1, juce::jmax (0, litTop), w - 2, 180 - litTop);
    g.setColour (juce::Colour (0, 0, 80));
    g.drawLine (0.0f, 56.0f, float (w + 2), 56.0f, 0.5f);
}
