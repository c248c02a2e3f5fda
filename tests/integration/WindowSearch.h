#pragma once
// Searches of a test's own X display for the visible windows of a given title, for the tests that
// start a program with a window. Every test that looks for a window goes through here.
//
// xdotool's search walks every window on the display and ends with status 1 ("BadWindow") when
// one it walks past is destroyed meanwhile, which a program does as it starts (a window is
// replaced when its style changes, a hidden one is made and dropped). So a failed search is not
// an answer: it is made again until one answers, within the limit.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct WindowSearch {
    bool ok = false;              // a search ran to its end and found what was asked for
    std::vector<std::string> ids; // the windows it found, as xdotool names them
    std::string why;              // otherwise: what was not found, and what the last failed search said
};

// The visible windows titled exactly `title` (a regular expression) on the display `env` names
// (DISPLAY=...), as they are now; a search that failed is made again, for at most `limit`.
WindowSearch visible_windows(const std::string& title, const std::vector<std::string>& env,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

using WindowsHold = std::function<bool(const std::vector<std::string>& ids)>;

// Searches until `holds` is true of what a search found (by default: a window is there), for at
// most `limit`; `failed`, when given, hears what each failed search said.
WindowSearch wait_for_windows(const std::string& title, const std::vector<std::string>& env,
                              std::chrono::milliseconds limit, const WindowsHold& holds = {},
                              const std::function<void(const std::string&)>& failed = {});

} // namespace testing_support
