#pragma once
// The one way the uninstaller starts a tool: directly, with an argument vector, never through
// a shell, so names with blanks, quotes or other shell characters reach the tool unchanged.
// Listing tools run with the user's rights and their output is read here; removals run with
// the administrator right of an authorization and are waited for, so their outcome is known.
// Used from the main thread only; a tool is always reaped before the next one starts.
//
// A listing tool runs under a time limit, in a process group of its own: one that has not
// finished when the limit ends is killed with all it started, and so is the one running when
// the program itself is ended by a signal (endToolsWithProgram).

#include <Security/Authorization.h>

#include <string>
#include <vector>

namespace zelk::uninstaller {

struct ToolCommand {
    std::string path;                   // the platform path, such as "/usr/sbin/pkgutil" (hostToolPath maps it)
    std::vector<std::string> arguments; // without the tool itself
    bool discardErrors = false;         // standard error to /dev/null
    char separator = '\n';              // ends each output record ('\0' for find -print0)
};

struct ToolListing {
    enum class Status {
        NotStarted, // the tool could not be started, or its output was too large to trust
        TimedOut,   // it did not finish within the time limit and was killed
        Failed,     // it ran but did not exit with status 0; `lines` holds what it printed
        Succeeded,
    };
    Status status = Status::NotStarted;
    std::vector<std::string> lines; // each record without its separator, never split
    std::string tool;               // the path that ran (or was to run)
    std::string why;                // NotStarted, TimedOut: why, for the trace
    std::string problem;            // what went wrong with the tool itself, for the alert: "is missing", ...
};

class ToolRunner {
public:
    // More output than this stops the tool and counts as NotStarted, rather than keeping a
    // cut-off last line.
    static constexpr size_t kOutputLimitBytes = 16u << 20;
    // How long a listing tool may run.
    static constexpr double kDefaultTimeLimitSeconds = 60;

    explicit ToolRunner(double timeLimitSeconds = kDefaultTimeLimitSeconds);

    // ZELK_TOOL_TIME_LIMIT, in seconds (a decimal number above 0, at most an hour), else the
    // default: tests shorten it.
    static double timeLimitFromEnvironment();

    // From now on SIGTERM, SIGINT, SIGHUP and SIGQUIT end the listing tool that runs, then the
    // program as they would have without this. A signal the program was started with ignored
    // (nohup) stays ignored.
    static void endToolsWithProgram();

    double timeLimit() const { return m_timeLimitSeconds; }

    // Runs a listing tool with the user's rights and collects its output records.
    ToolListing list(const ToolCommand& command) const;

    // Runs a tool with the administrator right of `authorization` and waits for it. True only
    // when it started and exited with status 0.
    bool runPrivileged(AuthorizationRef authorization, const ToolCommand& command) const;

    // The tool that runs (hostToolPath, not the platform path) and its arguments joined by
    // blanks, for the trace.
    static std::string commandLine(const ToolCommand& command);

private:
    double m_timeLimitSeconds;
};

} // namespace zelk::uninstaller
