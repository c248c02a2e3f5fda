/*
 * Writes printf-formatted trace text to standard error after the program's prefix, and escapes
 * names before they go into it.
 */
#include "Trace.h"

#include "UninstallerText.h"

#include <cstdarg>
#include <cstdio>

namespace zelk::uninstaller {

void trace(const char* format, ...)
{
    std::fputs(kTracePrefix, stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

std::string printable(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace zelk::uninstaller
