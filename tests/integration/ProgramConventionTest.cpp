// The command line every program shares, as a user meets it: --help on standard output with
// status 0, --version, a usage error on standard error with status 2 that names what was wrong
// and points at --help, and status 1 when what was meant for standard output could not be
// written. No kernel host runs but in the last test: none of the others may need one.

#include "ProgramSandbox.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <regex>

using namespace std::chrono_literals;
using testing_support::run_program;

namespace {

struct Program {
    const char* name;  // as --version and the messages name it
    const char* path;
    const char* usage_error_words; // arguments that are a usage error
    const char* named;             // what the error message must name
};

void PrintTo(const Program& p, std::ostream* os)
{
    *os << p.name;
}

const Program kPrograms[] = {
    { "zelkfw-kerneld", ZELKFW_KERNELD, "--no-such-option", "--no-such-option" },
    { "zelkfw-sim", ZELKFW_SIM, "--no-such-option list", "--no-such-option" },
    { "zelkfw-audio", ZELKFW_AUDIO, "play", "FILE" },
    { "zelkfw-midiserver", ZELKFW_MIDISERVER, "dance", "dance" },
    { "Zelk-i Control Uninstaller", ZELK_UNINSTALLER, "--remove-everything", "--remove-everything" },
    { "Zelk-i Control", ZELK_CPL, "--no-such-option", "--no-such-option" },
    { "lsbom", ZELK_LSBOM, "-s", "FILE" },
    { "pkgutil", ZELK_PKGUTIL, "--packages --files com.example.pkg", "--files" },
};

std::vector<std::string> split_on(const std::string& words, char separator)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < words.size()) {
        const size_t end = words.find(separator, at);
        out.push_back(words.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? words.size() : end + 1;
    }
    return out;
}

// Runs `argv` in `sandbox` with its standard output on a device that is always full.
testing_support::RunResult run_to_full_device(const std::vector<std::string>& argv,
                                              const testing_support::ProgramSandbox& sandbox)
{
    std::vector<std::string> shell { "/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh" };
    shell.insert(shell.end(), argv.begin(), argv.end());
    std::vector<std::string> env = sandbox.env();
    env.push_back("ZELK_INSTALL_ROOT=" + sandbox.dir());
    return run_program(shell, 20s, env);
}

class ProgramConventionTest : public ::testing::TestWithParam<Program> {
protected:
    void SetUp() override { ASSERT_TRUE(m_sandbox.ok()); }

    // Nothing to reach, and an install root of its own for the uninstaller.
    testing_support::RunResult run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv { GetParam().path };
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = m_sandbox.env();
        env.push_back("ZELK_INSTALL_ROOT=" + m_sandbox.dir());
        return run_program(argv, 20s, env);
    }

    testing_support::ProgramSandbox m_sandbox { "program-convention" };
};

TEST_P(ProgramConventionTest, HelpGoesToStandardOutputAndSucceeds)
{
    const auto result = run({ "--help" });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("Usage: " + std::string(GetParam().name)), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("--version"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    // A value's name once (a check's name added to it would read "FILE:FILE").
    std::smatch doubled;
    EXPECT_FALSE(std::regex_search(result.out, doubled, std::regex("\\b([A-Z]+):\\1\\b"))) << doubled[0];
}

TEST_P(ProgramConventionTest, VersionNamesTheProgramAndThePackageVersion)
{
    const auto result = run({ "--version" });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, std::string(GetParam().name) + " 4.1.0.14624\n");
    EXPECT_EQ(result.err, "");
}

TEST_P(ProgramConventionTest, AUsageErrorSaysWhatWasWrongAndPointsAtHelp)
{
    const auto result = run(split_on(GetParam().usage_error_words, ' '));
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind(std::string(GetParam().name) + ": ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(GetParam().named), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Try '" + std::string(GetParam().name) + " --help'"), std::string::npos) << result.err;
}

// An option the program does not know is what the message names, also where no command follows.
TEST_P(ProgramConventionTest, AnUnknownOptionAloneIsNamed)
{
    const auto result = run({ "--no-such-option" });
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("--no-such-option"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("subcommand"), std::string::npos) << result.err;
}

TEST_P(ProgramConventionTest, AFailedWriteToStandardOutputIsAnError)
{
    for (const char* flag : { "--help", "--version" }) {
        const auto result = run_to_full_device({ GetParam().path, flag }, m_sandbox);
        EXPECT_EQ(result.status, 1) << flag << ": " << result.err;
        EXPECT_EQ(result.err, std::string(GetParam().name) + ": write error: " + std::strerror(ENOSPC) + "\n") << flag;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramConventionTest, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// Every program the build makes, helpers included, is in the table above.
TEST(ProgramConventionCoverage, EveryProgramOfTheBuildIsChecked)
{
    for (const std::string& path : split_on(ZELK_ALL_PROGRAMS, '|')) {
        bool listed = false;
        for (const Program& program : kPrograms)
            listed = listed || path == program.path;
        EXPECT_TRUE(listed) << path << " is not in the table of programs whose command line is checked";
    }
}

// An option's value after "=" or as the next word means the same.
TEST(ProgramOptionForms, EqualsAndSeparateWordAreTheSame)
{
    const std::string socket = "/tmp/program-convention-no-such-dir/kernel.sock";
    const auto joined = run_program({ ZELKFW_SIM, "--socket=" + socket, "list" }, 20s);
    const auto separate = run_program({ ZELKFW_SIM, "--socket", socket, "list" }, 20s);
    EXPECT_EQ(joined.status, 1);
    EXPECT_EQ(separate.status, 1);
    EXPECT_NE(joined.err.find(socket), std::string::npos) << joined.err;
    EXPECT_EQ(joined.err, separate.err);

    const auto audio_joined = run_program({ ZELKFW_AUDIO, "record", "x.wav", "--seconds=inf" }, 20s);
    const auto audio_separate = run_program({ ZELKFW_AUDIO, "record", "x.wav", "--seconds", "inf" }, 20s);
    EXPECT_EQ(audio_joined.status, 2);
    EXPECT_EQ(audio_joined.err, audio_separate.err);
}

// Results lost on their way out fail the program too, when a kernel host answered.
TEST(ProgramResults, ResultsThatCannotBeWrittenFailTheProgram)
{
    testing_support::ProgramSandbox sandbox("program-results");
    ASSERT_TRUE(sandbox.ok());
    std::string why;
    ASSERT_TRUE(sandbox.start_host("zelk-i", &why)) << why;
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        { "zelkfw-sim", { ZELKFW_SIM, "list" } },
        { "zelkfw-midiserver", { ZELKFW_MIDISERVER, "list" } },
    };
    for (const Case& c : cases) {
        ASSERT_NE(sandbox.run(c.argv, 30s).out, "") << c.name << " has results to write";
        const auto result = run_to_full_device(c.argv, sandbox);
        EXPECT_EQ(result.status, 1) << c.name << ": " << result.err;
        EXPECT_NE(result.err.find(std::string(c.name) + ": write error"), std::string::npos) << result.err;
    }
}

// A program's options may follow its command's words, so each command's help lists them too.
TEST(ProgramHelpText, EachCommandsHelpListsTheProgramsOwnOptions)
{
    struct Case {
        const char* program;
        std::vector<const char*> commands;
        std::vector<const char*> options;
    };
    const Case cases[] = {
        { ZELKFW_AUDIO, { "play", "record", "loop" }, { "--socket PATH", "--wait S" } },
        { ZELKFW_SIM, { "list", "plug", "fault" }, { "--socket PATH", "--timeout S" } },
        { ZELKFW_MIDISERVER, { "list", "send", "run" }, { "--socket PATH", "--setup FILE", "--no-bundle" } },
    };
    for (const Case& c : cases)
        for (const char* command : c.commands) {
            const auto result = run_program({ c.program, command, "--help" }, 20s);
            ASSERT_EQ(result.status, 0) << c.program << " " << command << ": " << result.err;
            const size_t shared = result.out.find("(before or after the command):");
            ASSERT_NE(shared, std::string::npos) << c.program << " " << command << ":\n" << result.out;
            for (const char* option : c.options)
                EXPECT_NE(result.out.find(option, shared), std::string::npos)
                    << option << " in " << c.program << " " << command << ":\n" << result.out;
            EXPECT_EQ(result.out.find("--version"), std::string::npos) << result.out;
        }
}

// Every program that reaches the kernel host names the whole order its socket is looked for in.
TEST(ProgramHelpText, TheKernelSocketsDefaultIsSpelledOut)
{
    for (const char* program : { ZELKFW_KERNELD, ZELKFW_SIM, ZELKFW_AUDIO, ZELKFW_MIDISERVER }) {
        const auto result = run_program({ program, "--help" }, 20s);
        ASSERT_EQ(result.status, 0) << program << ": " << result.err;
        for (const char* named : { "--socket PATH", "$ZELKFW_KERNEL_SOCKET,", "else $XDG_RUNTIME_DIR/zelkfw/kernel.sock",
                                   "else /tmp/zelkfw-<uid>/kernel.sock" })
            EXPECT_NE(result.out.find(named), std::string::npos) << named << " in the help of " << program << ":\n"
                                                                 << result.out;
    }
}

// The kernel host's help names every suffix a mixer of --mixers takes and every option it has.
TEST(ProgramHelpText, TheKernelHostsHelpNamesEveryMixerSuffixAndOption)
{
    const auto result = run_program({ ZELKFW_KERNELD, "--help" }, 20s);
    ASSERT_EQ(result.status, 0) << result.err;
    for (const char* named : { "+loopback", "+dual-wire", "+no-midi", "--socket", "--mixers", "--log",
             "--no-log-service", "--no-settings-daemon", "--frame-time-limit" })
        EXPECT_NE(result.out.find(named), std::string::npos) << named << " in:\n" << result.out;
}

} // namespace
