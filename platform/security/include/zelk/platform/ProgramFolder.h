#pragma once
// Where a program finds what was installed with it: relative to its own folder, the same way in
// the build tree (build/bin beside build/libexec, build/lib, build/share) as once installed
// (DIR/bin beside DIR/libexec, ...). The one reader of the program's own location: nothing is
// looked for in a folder compiled into the program, which may be a build folder long gone, or
// one under /tmp that anybody could have filled.
//
// Threads: any.

#include <string>

namespace zelk::platform {

// `relative` (such as "../libexec/zelkfw") from the running program's folder, resolved when it
// exists; empty when the program's own path cannot be read.
std::string besideProgram(const std::string& relative);

// The running program's own file, resolved; empty when it cannot be read. Read it before the
// file may be removed: afterwards the system no longer names it.
std::string programPath();

} // namespace zelk::platform
