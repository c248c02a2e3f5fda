#pragma once
// The uninstaller's trace on the standard error. Every line begins with the program's name.

#include <string>

namespace zelk::uninstaller {

// Writes kTracePrefix followed by the formatted text (which carries its own line feed).
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `text` with control characters and backslashes escaped (\n, \xNN, \\), so that a listed
// name cannot break or forge a trace line.
std::string printable(const std::string& text);

} // namespace zelk::uninstaller
