/*
 * Registers onConnectionLost as the X library's I/O error handler. When the connection breaks, it
 * saves settings through SornCplApplication, asks TerminationWatcher whether a stop was requested,
 * and ends the process with _Exit.
 */
#include "XServerLoss.h"

#include "SornCplApplication.h"
#include "TerminationWatcher.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace {

int onConnectionLost (Display* display)
{
    SornCplApplication::saveSettingsWithoutDisplay();
    const bool asked = TerminationWatcher::stopRequested();
    if (! asked) {
        const char* name = display != nullptr ? DisplayString (display) : nullptr;
        std::fprintf (stderr, "Zelk-i Control: lost its X display %s; its settings are saved\n",
                      name != nullptr && *name != '\0' ? name : "(unnamed)");
    }
    // Flushes every stdio stream first, because _Exit does not flush them.
    std::fflush (nullptr);
    // Without the static objects' teardown: the framework's would talk to the lost display.
    std::_Exit (asked ? 0 : 1);
}

} // namespace

void XServerLoss::install()
{
    XSetIOErrorHandler (&onConnectionLost);
}
