/*
 * Tracks one popup menu window through a component listener and repaints the desktop windows
 * beneath the area it last covered when it moves, hides or is deleted. follow creates a
 * self-owning listener, and shownArea is the only state the callbacks share. componentBeingDeleted
 * detaches and deletes the repainter, so it lives exactly as long as the menu.
 */
#include "ClosedMenuRepainter.h"

void ClosedMenuRepainter::follow (juce::Component& menu)
{
    // The object owns itself: no pointer is kept, and componentBeingDeleted frees it.
    new ClosedMenuRepainter (menu);
}

ClosedMenuRepainter::ClosedMenuRepainter (juce::Component& menu)
{
    // A menu not yet showing starts with an empty area, which componentVisibilityChanged fills
    // once it is shown.
    if (menu.isShowing())
        shownArea = menu.getScreenBounds();
    menu.addComponentListener (this);
}

void ClosedMenuRepainter::repaintBeneath (juce::Rectangle<int> screenArea, const juce::Component* except)
{
    if (screenArea.isEmpty())
        return;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i) {
        auto* window = desktop.getComponent (i);
        if (window == nullptr || window == except || ! window->isShowing())
            continue;
        // Both rectangles are in screen coordinates; getLocalArea with a null source turns the
        // overlap back into the window's own coordinates before repainting.
        const auto overlap = window->getScreenBounds().getIntersection (screenArea);
        if (! overlap.isEmpty())
            window->repaint (window->getLocalArea (nullptr, overlap));
    }
}

void ClosedMenuRepainter::componentMovedOrResized (juce::Component& menu, bool, bool)
{
    if (! menu.isShowing())
        return;
    // A menu that moves or shrinks uncovers part of what it covered.
    repaintBeneath (shownArea, &menu);
    shownArea = menu.getScreenBounds();
}

void ClosedMenuRepainter::componentVisibilityChanged (juce::Component& menu)
{
    if (menu.isShowing()) {
        shownArea = menu.getScreenBounds();
        return;
    }
    repaintBeneath (shownArea, &menu);
    shownArea = {};
}

void ClosedMenuRepainter::componentBeingDeleted (juce::Component& menu)
{
    // When no area was recorded but the menu is still on screen, its current bounds are used
    // instead.
    repaintBeneath (shownArea.isEmpty() && menu.isShowing() ? menu.getScreenBounds() : shownArea, &menu);
    menu.removeComponentListener (this);
    delete this;
}
