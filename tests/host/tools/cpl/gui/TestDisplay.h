#pragma once
// An X server of the test's own (Xvfb) for component tests that show real windows in the test
// process: started before the framework (call it at static initialisation), DISPLAY set to it.

#include "../../../../integration/ChildProcess.h"

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>

namespace cpl_test {

inline std::unique_ptr<testing_support::ChildProcess> startDisplay()
{
    using namespace std::chrono_literals;
    auto server = std::make_unique<testing_support::ChildProcess> (
        std::vector<std::string> { "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset" });
    if (server->wait_for_stdout_until ([] (const std::string& out) { return out.find ('\n') != std::string::npos; }, 20s))
        ::setenv ("DISPLAY", (":" + server->out().substr (0, server->out().find ('\n'))).c_str(), 1);
    return server;
}

// A bare X server has no window manager, so some window properties the framework asks about do
// not exist there; the program's own start-up tolerates that, a test process must say so itself.
// Call once the framework has opened the display.
inline void tolerateMissingWindowManager()
{
    using Handler = int (*) (void*, void*);
    using SetHandler = Handler (*) (Handler);
    if (void* x11 = ::dlopen ("libX11.so.6", RTLD_NOW | RTLD_NOLOAD))
        if (auto set = reinterpret_cast<SetHandler> (::dlsym (x11, "XSetErrorHandler")))
            set ([] (void*, void*) { return 0; });
}

} // namespace cpl_test
