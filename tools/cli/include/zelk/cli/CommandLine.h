#pragma once
// The command line every program of the package follows:
//   --help     usage on standard output, exit status 0
//   --version  "<program> <package version>" on standard output, exit status 0
//   a usage error names what was wrong on standard error, points at --help, exit status 2
// "--opt=value" and "--opt value" both work; a program's options may follow its command's words
// too, and each command's help lists them. Results go to standard output; banners and
// diagnostics to standard error. Output that could not be written to standard output (a full
// disk) ends the program with "<program>: write error: REASON" and exit status 1, whatever it
// would have been. A closed pipe ends it first, by SIGPIPE, as in most Unix tools.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zelk::cli {

// Exit statuses shared by the programs.
enum ExitStatus : int {
    kExitSuccess = 0,
    kExitFailure = 1, // the command ran and failed (or found a bad input file)
    kExitUsage = 2,   // the command line is wrong: nothing was done
};

// An application named `program` with --version, help that lists every option's form, and the
// package's error convention. The first call also has standard output checked at exit, and
// makes a file-size limit a write error (SIGXFSZ ignored) rather than the program's end.
void configure(CLI::App& app, const std::string& program);

// Parses the command line. Nothing when the program should go on; else the exit status it ends
// with (0 after --help or --version, kExitUsage after a usage error, already reported).
std::optional<int> parse(CLI::App& app, int argc, char** argv);

// Reports a usage error found after parsing (a value the parser cannot judge alone): the
// program's name, `what`, the pointer at --help. Returns kExitUsage.
int usage_error(const CLI::App& app, const std::string& what);

// Validators for numbers a user types: finite, in [min, max] (NaN and infinities refused).
CLI::Validator finite_range(double min, double max, const std::string& unit);
// A whole number (no fraction, no exponent) in [min, max].
CLI::Validator whole_number(uint64_t min, uint64_t max);
// Finite and greater than 0, at most `max`.
CLI::Validator positive_finite(double max, const std::string& unit);

} // namespace zelk::cli
