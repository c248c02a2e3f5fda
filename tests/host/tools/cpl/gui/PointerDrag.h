#pragma once
// A real pointer drag for the panel's on-screen tests: the xdotool words that press the left
// button at one point of the screen, move the pointer with it held to another and release it
// there (as a user drags a scroll bar's thumb).

#include <string>
#include <vector>

namespace cpl_test {

inline std::vector<std::string> dragWords (int fromX, int fromY, int toX, int toY)
{
    return { "mousemove", "--sync", std::to_string (fromX), std::to_string (fromY), "mousedown", "1",
             "mousemove", "--sync", std::to_string (toX),   std::to_string (toY),   "mouseup",   "1" };
}

} // namespace cpl_test
