// The framework's own X connection and its query of a window's place; the X headers come with the
// framework's header here only (their macros stay out of the other sources).
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "DisplayServerPlace.h"

namespace DisplayServerPlace {

std::optional<juce::Point<int>> of (const juce::Component& window)
{
    auto* peer = window.getPeer();
    auto* server = juce::XWindowSystem::getInstanceWithoutCreating();
    if (peer == nullptr || server == nullptr || server->getDisplay() == nullptr)
        return std::nullopt;
    // A top-level window: its place on the root window.
    const auto physical = server->getWindowBounds ((::Window) (juce::pointer_sized_uint) peer->getNativeHandle(), 0);
    if (physical.isEmpty())
        return std::nullopt;
    return juce::Desktop::getInstance().getDisplays().physicalToLogical (physical.getPosition());
}

} // namespace DisplayServerPlace
