#pragma once
// XDisplayCheck: whether the X display the program would draw on can be opened, asked before the
// framework starts (which, without one, crashes or waits for ever).
//
// Kept apart from the framework's sources: the X headers' macros must not reach them.

#include <string>

namespace XDisplayCheck {

// Empty when $DISPLAY names a display that opens; else what is wrong, as a sentence part.
std::string problem();

} // namespace XDisplayCheck
