/*
 * Viewport that owns one mixer page and resizes it at each layout.
 */
#include "MixerPageView.h"

#include "DeviceMixerComponent.h"

namespace {

constexpr int kScrollBarThickness = 14;

} // namespace

MixerPageView::MixerPageView (DeviceMixerComponent* shown)
    : page (*shown)
{
    setName (shown->getName());
    setScrollBarThickness (kScrollBarThickness);
    setViewedComponent (shown, true);
    layOutPage();
}

void MixerPageView::layOutPage()
{
    const auto wanted = page.getContentSize();
    int width = getWidth(), height = getHeight();
    // A scroll bar for one direction takes room from the other, which may then need its own.
    bool across = wanted.getWidth() > width;
    bool down = wanted.getHeight() > height;
    if (across && ! down)
        down = wanted.getHeight() > height - kScrollBarThickness;
    if (down && ! across)
        across = wanted.getWidth() > width - kScrollBarThickness;
    if (across)
        height -= kScrollBarThickness;
    if (down)
        width -= kScrollBarThickness;
    page.setSize (juce::jmax (wanted.getWidth(), width), juce::jmax (wanted.getHeight(), height));
}

void MixerPageView::resized()
{
    // The page is sized first, so the base class sets its scroll bars from the new size.
    layOutPage();
    juce::Viewport::resized();
}
