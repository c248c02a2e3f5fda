#pragma once

// Runs a function on another thread's run loop and waits for it: how the plug-in changes what
// that loop's callouts use without racing a callout that is running. On the loop's own thread
// the function runs at once.

#include <CoreFoundation/CFRunLoop.h>

#include <chrono>
#include <functional>

// True when `function` ran on `loop` (or inline); false when the loop did not run it within
// `limit` (it then never runs). A null loop runs nothing and returns false.
bool RunOnRunLoop(CFRunLoopRef loop, const std::function<void()>& function, std::chrono::milliseconds limit);
