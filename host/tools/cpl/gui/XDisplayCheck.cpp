/*
 * Checks the display by opening it with XOpenDisplay and closing it straight away; an unset or
 * empty DISPLAY fails before any connection is tried.
 */
#include "XDisplayCheck.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace XDisplayCheck {

std::string problem()
{
    const char* name = std::getenv ("DISPLAY");
    if (name == nullptr || *name == '\0')
        return "DISPLAY is not set";
    Display* display = XOpenDisplay (name);
    if (display == nullptr)
        return std::string ("cannot open display ") + name;
    XCloseDisplay (display);
    return {};
}

} // namespace XDisplayCheck
