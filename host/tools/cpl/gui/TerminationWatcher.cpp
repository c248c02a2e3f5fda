#include "TerminationWatcher.h"

#include "FlashSession.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int wakeFds[2] = { -1, -1 };
constexpr char terminateByte = 't';
constexpr char stopByte = 's';

volatile std::sig_atomic_t signalled = 0;

void onTerminate (int)
{
    signalled = 1;
    const char byte = terminateByte;
    [[maybe_unused]] auto written = ::write (wakeFds[1], &byte, 1);
}

} // namespace

TerminationWatcher::TerminationWatcher()
{
    if (::pipe2 (wakeFds, O_CLOEXEC) != 0)
        return;
    thread = std::thread ([this] { watch(); });
    catchSignals();
}

void TerminationWatcher::catchSignals()
{
    if (wakeFds[1] < 0)
        return;
    struct sigaction action {};
    action.sa_handler = &onTerminate;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGINT, &action, nullptr);
}

bool TerminationWatcher::stopRequested()
{
    return signalled != 0;
}

TerminationWatcher::~TerminationWatcher()
{
    if (! thread.joinable())
        return;
    std::signal (SIGTERM, SIG_DFL);
    std::signal (SIGINT, SIG_DFL);
    const char byte = stopByte;
    [[maybe_unused]] auto written = ::write (wakeFds[1], &byte, 1);
    thread.join();
    ::close (wakeFds[0]);
    ::close (wakeFds[1]);
    wakeFds[0] = wakeFds[1] = -1;
}

void TerminationWatcher::watch()
{
    for (;;) {
        char byte = 0;
        const auto got = ::read (wakeFds[0], &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return;
        if (got == 0 || byte == stopByte)
            return;
        if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
            juce::MessageManager::callAsync ([] { FlashSession::requestQuit(); });
    }
}
