#pragma once
// The pictures compiled into the control panel: the icons of the bus panel, the lock indicator
// and the device rows, kept as SVG text and turned into drawables on demand.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace EmbeddedResources {

enum class Icon {
    clockMaster, // the bus panel's clock and the master device's mark
    warning,     // a warning triangle (20 x 20)
    notLocked,   // an open padlock
    locked,      // a closed padlock
    fireWireDevice,
    information, // an "i" in a circle (80 x 80)
};

// A new drawable of the icon (never null).
std::unique_ptr<juce::Drawable> createIcon (Icon icon);

} // namespace EmbeddedResources
