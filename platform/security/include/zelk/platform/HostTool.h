#pragma once
// Where a command-line tool that the platform keeps at a fixed path is found on this machine.
// Tools Debian has at the same path (/usr/bin/find, /bin/rm) are used as they are. lsbom and
// pkgutil have no counterpart: they are the package-database simulator's programs, installed
// beside the programs that run them, in ../libexec/zelkfw from the program's own folder (in the
// build tree as once installed). They are found from the running program's location only
// (ProgramFolder.h), never from a path compiled in or given by the environment: a program run
// with administrator rights must not run what a build folder, or whoever set its environment,
// put in their place.

#include <string>

namespace zelk::platform {

// The path that runs for `platformPath`; for lsbom and pkgutil, the one beside the program,
// whether or not it is there (the caller says which tool is missing).
std::string hostToolPath(const std::string& platformPath);

// The folder of the simulated tools beside the running program, resolved when it exists.
std::string hostToolDirectory();

} // namespace zelk::platform
