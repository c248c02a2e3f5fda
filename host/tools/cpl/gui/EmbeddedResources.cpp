/*
 * Turns each Icon value into a drawable built from SVG text kept in the source. svgText picks the
 * text with a switch over the enum, and createIcon parses it with the bounded XML parser and
 * builds the drawable from the parsed element.
 */
#include "EmbeddedResources.h"

#include <XmlGuard.h>

namespace EmbeddedResources {

namespace {

// Returns string literals, so the pointer stays valid for the program's whole life.
const char* svgText (Icon icon)
{
    switch (icon) {
    case Icon::clockMaster:
        return R"(<svg xmlns="http://www.w3.org/2000/svg" width="25" height="25" viewBox="0 0 25 25">
<circle cx="12.5" cy="12.5" r="11" fill="#f4f1e4" stroke="#333333" stroke-width="2"/>
<line x1="12.5" y1="12.5" x2="12.5" y2="5" stroke="#333333" stroke-width="2" stroke-linecap="round"/>
<line x1="12.5" y1="12.5" x2="18" y2="15" stroke="#333333" stroke-width="2" stroke-linecap="round"/>
<circle cx="12.5" cy="12.5" r="1.5" fill="#aa2211"/></svg>)";
    case Icon::warning:
        return R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" viewBox="0 0 20 20">
<path d="M10 1 L19 18 L1 18 Z" fill="#ffcc22" stroke="#553300" stroke-width="1.5" stroke-linejoin="round"/>
<rect x="9" y="6" width="2" height="7" fill="#222222"/><rect x="9" y="14.5" width="2" height="2" fill="#222222"/></svg>)";
    case Icon::notLocked:
        return R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<path d="M4 7 V4.5 A3 3 0 0 1 10 4.5" fill="none" stroke="#aa2211" stroke-width="1.8"/>
<rect x="2" y="7" width="12" height="8" rx="1.5" fill="#dd4422" stroke="#551100" stroke-width="1"/></svg>)";
    case Icon::locked:
        return R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16">
<path d="M4.5 7 V4.5 A3.5 3.5 0 0 1 11.5 4.5 V7" fill="none" stroke="#226622" stroke-width="1.8"/>
<rect x="2" y="7" width="12" height="8" rx="1.5" fill="#44aa44" stroke="#114411" stroke-width="1"/></svg>)";
    case Icon::fireWireDevice:
        return R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" viewBox="0 0 40 40">
<rect x="3" y="10" width="34" height="20" rx="3" fill="#d8d8d0" stroke="#333333" stroke-width="2"/>
<circle cx="11" cy="20" r="4" fill="#555555"/><circle cx="21" cy="20" r="4" fill="#555555"/>
<rect x="27" y="16" width="6" height="8" fill="#222222"/></svg>)";
    case Icon::information:
        return R"(<svg xmlns="http://www.w3.org/2000/svg" width="80" height="80" viewBox="0 0 80 80">
<circle cx="40" cy="40" r="36" fill="#3366cc" stroke="#112244" stroke-width="4"/>
<circle cx="40" cy="22" r="6" fill="#ffffff"/><rect x="34" y="33" width="12" height="30" rx="3" fill="#ffffff"/></svg>)";
    }
    // Reached only for a value outside the listed icons.
    return "";
}

} // namespace

std::unique_ptr<juce::Drawable> createIcon (Icon icon)
{
    // Either the parse or the SVG build may fail; both fall through to an empty composite, so
    // callers always get a non-null drawable, which then draws nothing.
    if (auto xml = mixer::parseXmlBounded (juce::String (svgText (icon))))
        if (auto drawable = juce::Drawable::createFromSVG (*xml))
            return drawable;
    return std::make_unique<juce::DrawableComposite>();
}

} // namespace EmbeddedResources
