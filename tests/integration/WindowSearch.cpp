/*
 * Waits for windows by running xdotool's search again and again, each run given only what is left
 * of one deadline. A run ends in one of three ways: it failed, it found nothing, or it found
 * window ids. A failure goes to the caller's callback and is kept for the final message.
 * visible_windows is the same wait with a test that always holds, so it returns the first search
 * that ran to its end.
 */
#include "WindowSearch.h"

#include "ChildProcess.h"

#include <algorithm>
#include <sstream>
#include <thread>

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// One search. xdotool ends with status 1 both when it finds nothing and when it fails; only a
// failure says something.
WindowSearch search_once(const std::string& title, const std::vector<std::string>& env, std::chrono::milliseconds limit)
{
    const RunResult run = run_program({ program_on_path("xdotool"), "search", "--onlyvisible", "--name", "^" + title + "$" },
                                      limit, env);
    WindowSearch found;
    // Example: status 1 with "BadWindow" on stderr is a failure; status 1 with empty stderr is an
    // empty answer.
    found.ok = run.status == 0 || (run.status == 1 && run.err.empty());
    if (!found.ok) {
        found.why = "xdotool status " + std::to_string(run.status) + ": " + run.err;
        return found;
    }
    // One id per output line; empty output gives no ids.
    std::istringstream lines(run.out);
    for (std::string id; std::getline(lines, id);)
        found.ids.push_back(id);
    return found;
}

std::chrono::milliseconds left(Clock::time_point deadline)
{
    // Never less than 1 ms: a deadline already 30 ms past still gives the search 1 ms rather than
    // zero or less.
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

} // namespace

WindowSearch wait_for_windows(const std::string& title, const std::vector<std::string>& env,
                              std::chrono::milliseconds limit, const WindowsHold& holds,
                              const std::function<void(const std::string&)>& failed)
{
    const auto deadline = Clock::now() + limit;
    std::string last_failure;
    for (;;) {
        WindowSearch found = search_once(title, env, left(deadline));
        // With no `holds` given, the wait asks for at least one window.
        if (found.ok && (holds ? holds(found.ids) : !found.ids.empty()))
            return found;
        if (!found.ok) {
            last_failure = found.why;
            if (failed)
                failed(found.why);
        }
        // The deadline is checked only after a search, so even a zero limit runs one search.
        if (Clock::now() >= deadline) {
            // Also reached when a search succeeded but `holds` was false, so ok is forced off
            // here.
            found.ok = false;
            found.why = "no search for a window titled \"" + title + "\" found what was waited for within "
                + std::to_string(limit.count()) + " ms"
                + (last_failure.empty() ? std::string() : "; the last failed search: " + last_failure);
            return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

WindowSearch visible_windows(const std::string& title, const std::vector<std::string>& env, std::chrono::milliseconds limit)
{
    return wait_for_windows(title, env, limit, [](const std::vector<std::string>&) { return true; });
}

} // namespace testing_support
