/*
 * Builds each meter picture once, in a function-local static, and returns it; later calls get that
 * same picture.
 */
#include "MeterImages.h"

namespace MeterImages {

namespace {
constexpr int kWidth = 20;
constexpr int kHeight = 300;
} // namespace

juce::Image lit()
{
    static const juce::Image image = [] {
        juce::Image picture (juce::Image::RGB, kWidth, kHeight, false);
        juce::Graphics g (picture);
        juce::ColourGradient gradient (juce::Colour (255, 0, 0), 0.0f, 0.0f, juce::Colour (0, 200, 0), 0.0f, float (kHeight), false);
        // The stop sits at 80 / 300 of the height, so yellow lies near row 80, between red at row
        // 0 and green at the bottom.
        gradient.addColour (80.0 / kHeight, juce::Colour (255, 255, 0));
        g.setGradientFill (gradient);
        g.fillAll();
        return picture;
    }();
    return image;
}

juce::Image unlit()
{
    static const juce::Image image = [] {
        juce::Image picture (juce::Image::RGB, kWidth, kHeight, false);
        picture.clear (picture.getBounds(), juce::Colour (73, 73, 73));
        return picture;
    }();
    return image;
}

} // namespace MeterImages
