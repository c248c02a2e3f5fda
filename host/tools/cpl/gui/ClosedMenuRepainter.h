#pragma once
// ClosedMenuRepainter: repaints, in every window beneath it, what a popup menu covered, at once
// when the menu closes. Under a window manager the X server's exposure of that area does not
// always reach the panel's own repainting, and the closed menu's picture then stayed on the window
// until something beneath it was redrawn for another reason.
//
// Threads: message thread.

#include <juce_gui_basics/juce_gui_basics.h>

class ClosedMenuRepainter : private juce::ComponentListener {
public:
    // Follows the menu window `menu` until it is deleted (the repainter then deletes itself).
    static void follow (juce::Component& menu);

    // Repaints the part of `screenArea` that each window on the desktop but `except` shows.
    static void repaintBeneath (juce::Rectangle<int> screenArea, const juce::Component* except);

private:
    explicit ClosedMenuRepainter (juce::Component& menu);

    void componentMovedOrResized (juce::Component&, bool, bool) override;
    void componentVisibilityChanged (juce::Component&) override;
    void componentBeingDeleted (juce::Component&) override;

    // Where the menu was last shown, on the screen.
    juce::Rectangle<int> shownArea;
};
