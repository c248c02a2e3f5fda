#include <zelk/cli/CommandLine.h>
#include <zelk/cli/PackageVersion.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

namespace zelk::cli {

namespace {

const CLI::App& root(const CLI::App& app)
{
    const CLI::App* at = &app;
    while (at->get_parent())
        at = at->get_parent();
    return *at;
}

std::string number_text(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

bool parse_double(const std::string& text, double* value)
{
    try {
        size_t used = 0;
        *value = std::stod(text, &used);
        return used == text.size();
    } catch (const std::exception&) {
        return false;
    }
}

// The program's name for the write check at exit: plain storage, so that it outlives every
// destructor that runs before the check.
char g_program_name[128];

// Output lost on its way to standard output (a full disk; a closed pipe where SIGPIPE is
// ignored) fails the program, as in the GNU tools: a result that did not arrive is not a success.
void check_standard_output_at_exit()
{
    const bool failed_before = std::ferror(stdout) != 0 || std::cout.fail();
    errno = 0;
    bool flush_failed = std::fflush(stdout) != 0;
    int cause = flush_failed ? errno : 0;
    if (!std::cout.flush()) {
        flush_failed = true;
        cause = cause != 0 ? cause : errno;
    }
    if (!failed_before && !flush_failed)
        return;
    if (cause != 0)
        std::fprintf(stderr, "%s: write error: %s\n", g_program_name, std::strerror(cause));
    else
        std::fprintf(stderr, "%s: write error\n", g_program_name);
    // Leaves at once: exit() may not be called again from here, and nothing more can be written.
    std::_Exit(kExitFailure);
}

} // namespace

void configure(CLI::App& app, const std::string& program)
{
    if (g_program_name[0] == '\0') {
        std::snprintf(g_program_name, sizeof g_program_name, "%s", program.c_str());
        std::atexit(check_standard_output_at_exit);
        // A file-size limit (ulimit -f) is a write error the program reports and recovers from
        // (a file left whole, a message, status 1), not a signal that kills it mid-write.
        std::signal(SIGXFSZ, SIG_IGN);
    }
    app.name(program);
    app.set_version_flag("--version", program + " " + ZELK_PACKAGE_VERSION, "print the version and exit");
    app.set_help_flag("-h,--help", "print this help and exit");
    // The program's options may follow its subcommand's words too.
    app.fallthrough();
    app.get_formatter()->column_width(34);
}

int usage_error(const CLI::App& app, const std::string& what)
{
    const std::string& program = root(app).get_name();
    std::cerr << program << ": " << what << "\nTry '" << program << " --help' for more information.\n";
    return kExitUsage;
}

namespace {

// A positional argument's name says what it is: no type word after it in the help.
void name_positionals(CLI::App& app)
{
    for (CLI::Option* option : app.get_options([](CLI::Option* o) { return o->get_positional(); }))
        option->type_name("");
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
        name_positionals(*command);
}

// The program's options may follow a command's words too (fallthrough): each command's help
// lists them after its own, so that a user reading only the command's help meets them.
void list_program_options(CLI::App& app)
{
    const auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
    const CLI::App& program = app;
    const std::vector<const CLI::Option*> shared = program.get_options([&program](const CLI::Option* o) {
        return o->nonpositional() && o != program.get_help_ptr() && o != program.get_version_ptr();
    });
    if (!formatter || shared.empty())
        return;
    std::string text = formatter->make_group("Options of " + app.get_name() + " (before or after the command)", false, shared);
    text.erase(0, text.find_first_not_of('\n'));
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
        command->footer(command->get_footer().empty() ? text : command->get_footer() + "\n\n" + text);
}

// Help and version texts are handed to standard output whole and left in its buffer, so that a
// failed write is found by the check at exit together with its reason.
int print_and_exit(CLI::App& app, const CLI::ParseError& e)
{
    std::ostringstream text;
    const int status = app.exit(e, text, std::cerr);
    std::fputs(text.str().c_str(), stdout);
    return status;
}

} // namespace

std::optional<int> parse(CLI::App& app, int argc, char** argv)
{
    name_positionals(app);
    list_program_options(app);
    if (!app.get_subcommands({}).empty() && app.get_footer().empty())
        app.footer("Run '" + app.get_name() + " COMMAND --help' for the options of a command.");
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::CallForHelp& e) {
        return print_and_exit(app, e);
    } catch (const CLI::CallForAllHelp& e) {
        return print_and_exit(app, e);
    } catch (const CLI::CallForVersion& e) {
        return print_and_exit(app, e);
    } catch (const CLI::ParseError& e) {
        // A word where a command belongs: name it and the commands there are.
        const std::vector<std::string> missed = app.remaining();
        if (app.get_subcommands().empty() && !app.get_subcommands({}).empty() && !missed.empty()
            && missed.front().rfind("-", 0) != 0) {
            std::string commands;
            for (const CLI::App* command : app.get_subcommands({}))
                commands += (commands.empty() ? "" : ", ") + command->get_name();
            return usage_error(app, "'" + missed.front() + "' is not a command (" + commands + ")");
        }
        // An option the program does not know, where no command was found after it or something
        // required is missing: the option is what was wrong, not what is missing.
        if ((app.get_subcommands().empty() && !app.get_subcommands({}).empty())
            || dynamic_cast<const CLI::RequiredError*>(&e) != nullptr)
            for (const std::string& word : missed)
                if (word.size() > 1 && word[0] == '-' && word != "--")
                    return usage_error(app, "'" + word + "' is not an option");
        return usage_error(app, e.what());
    }
}

CLI::Validator finite_range(double min, double max, const std::string& unit)
{
    const std::string range = number_text(min) + " to " + number_text(max) + (unit.empty() ? "" : " " + unit);
    return CLI::Validator(
        [min, max, range](std::string& text) -> std::string {
            double value = 0;
            if (!parse_double(text, &value) || !std::isfinite(value))
                return "'" + text + "' is not a number of " + range;
            if (value < min || value > max)
                return "'" + text + "' is out of range (" + range + ")";
            return {};
        },
        "");
}

CLI::Validator whole_number(uint64_t min, uint64_t max)
{
    const std::string range = std::to_string(min) + " to " + std::to_string(max);
    return CLI::Validator(
        [min, max, range](std::string& text) -> std::string {
            if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
                return "'" + text + "' is not a whole number (" + range + ")";
            const uint64_t value = std::stoull(text);
            if (value < min || value > max)
                return "'" + text + "' is out of range (" + range + ")";
            return {};
        },
        "");
}

CLI::Validator positive_finite(double max, const std::string& unit)
{
    const std::string range = "more than 0, at most " + number_text(max) + (unit.empty() ? "" : " " + unit);
    return CLI::Validator(
        [max, range](std::string& text) -> std::string {
            double value = 0;
            if (!parse_double(text, &value) || !std::isfinite(value))
                return "'" + text + "' is not a number (" + range + ")";
            if (!(value > 0) || value > max)
                return "'" + text + "' is out of range (" + range + ")";
            return {};
        },
        "");
}

} // namespace zelk::cli
