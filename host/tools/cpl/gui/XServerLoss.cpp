#include "XServerLoss.h"

#include "SornCplApplication.h"
#include "TerminationWatcher.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace {

XIOErrorHandler previous = nullptr;

int onConnectionLost (Display* display)
{
    if (TerminationWatcher::stopRequested()) {
        SornCplApplication::saveSettingsWithoutDisplay();
        std::fflush (nullptr);
        // Without the static objects' teardown: the framework's would talk to the lost display.
        std::_Exit (0);
    }
    return previous != nullptr ? previous (display) : 0;
}

} // namespace

void XServerLoss::install()
{
    previous = XSetIOErrorHandler (&onConnectionLost);
}
