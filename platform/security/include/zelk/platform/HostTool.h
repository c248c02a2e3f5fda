#pragma once
// Where a command-line tool that the platform keeps at a fixed path is found on this machine.
// Tools Debian has at the same path (/usr/bin/find, /bin/rm) are used as they are. lsbom and
// pkgutil have no counterpart: they are the package-database simulator's programs, found in
// the directory named by ZELK_TOOL_DIR, or else in the build tree's sim/pkgdb directory.

#include <string>

namespace zelk::platform {

std::string hostToolPath(const std::string& platformPath);

} // namespace zelk::platform
