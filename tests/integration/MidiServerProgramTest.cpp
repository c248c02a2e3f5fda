// zelkfw-midiserver's command line as a user meets it: bad bytes, delays and endpoint references
// are usage errors found before the plug-in is loaded or the kernel host is asked (none runs).

#include "ProgramSandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Makes the folder the server keeps its setup and log in, as an earlier run would have left it.
bool make_setup_folder(const testing_support::ProgramSandbox& sandbox)
{
    return ::mkdir(sandbox.path("config").c_str(), 0700) == 0 && ::mkdir(sandbox.path("config/zelkfw").c_str(), 0700) == 0;
}

TEST(MidiServerProgramTest, BadArgumentsAreUsageErrors)
{
    testing_support::ProgramSandbox sandbox("midiserver-program");
    ASSERT_TRUE(sandbox.ok());
    struct Case {
        std::vector<std::string> words;
        const char* named;
    };
    const Case cases[] = {
        { { "send", "1", "zz" }, "\"zz\" is not a byte" },
        { { "send", "1", "100" }, "\"100\" is not a byte" },
        { { "send", "1", "0x" }, "\"0x\" is not a byte" },
        { { "send", "1", "90", "4G" }, "\"4G\" is not a byte" },
        { { "send", "1" }, "BYTE" },
        { { "send", "one", "90" }, "'one' is not an endpoint reference" },
        { { "send", "1", "--in", "-5", "90" }, "--in" },
        { { "send", "1", "--in", "3600001", "90" }, "--in" },
        { { "send", "1", "--in", "1.5", "90" }, "--in" },
        { { "monitor", "1", "--seconds", "0" }, "--seconds" },
        { { "monitor", "source" }, "'source' is not an endpoint reference" },
        { { "list", "extra" }, "extra" },
        { { "--bundle" }, "--bundle" },
        { {}, "subcommand" },
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv { ZELKFW_MIDISERVER };
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const auto result = sandbox.run(argv, 20s);
        std::string line;
        for (const std::string& w : c.words)
            line += w + " ";
        EXPECT_EQ(result.status, 2) << line << ": " << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << line << ": " << result.err;
        EXPECT_NE(result.err.find("--help"), std::string::npos) << line << ": " << result.err;
        EXPECT_EQ(result.out, "") << line;
    }
    // Nothing was started, so no setup file was written either.
    EXPECT_NE(::access(sandbox.path("config/zelkfw/midi-setup.txt").c_str(), F_OK), 0);
}

// The running server's command socket named, by mistake, where another file is: the file is kept
// and the server says what it is.
TEST(MidiServerProgramTest, AFileWhereTheCommandSocketGoesIsKept)
{
    testing_support::ProgramSandbox sandbox("midiserver-program");
    ASSERT_TRUE(sandbox.ok());
    const std::string file = sandbox.path("notes.txt");
    std::ofstream(file) << "keep me\n";
    std::vector<std::string> env = sandbox.env();
    env.push_back("ZELKFW_MIDISERVER_SOCKET=" + file);
    const auto result = testing_support::run_program({ ZELKFW_MIDISERVER, "--no-bundle", "run" }, 20s, env);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("zelkfw-midiserver: " + file + " is a regular file, not a socket"), std::string::npos)
        << result.err;
    std::string kept;
    std::getline(std::ifstream(file), kept);
    EXPECT_EQ(kept, "keep me");
}

// The setup file named by --setup is a folder: refused as the guarded reader refuses it, with
// status 1, for every command, before anything is started or asked of a kernel host.
TEST(MidiServerProgramTest, ASetupThatIsAFolderIsRefusedAsTheReaderRefusesIt)
{
    testing_support::ProgramSandbox sandbox("midiserver-program");
    ASSERT_TRUE(sandbox.ok());
    const std::vector<std::vector<std::string>> commands = { { "list" }, { "run" }, { "send", "1", "90" }, { "monitor", "1" } };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        std::vector<std::string> arguments = { ZELKFW_MIDISERVER, "--no-bundle", "--setup", sandbox.dir() };
        arguments.insert(arguments.end(), command.begin(), command.end());
        const auto result = sandbox.run(arguments, 20s);
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_EQ(result.err, "zelkfw-midiserver: " + sandbox.dir() + " refused (it is a folder)\n");
        EXPECT_EQ(result.out, "");
    }
}

// A one-shot command with a kernel host: the plug-in's banner goes to the server's log beside
// the setup file, not to the terminal.
TEST(MidiServerProgramTest, AOneShotCommandKeepsThePlugInsBannerInTheLog)
{
    testing_support::ProgramSandbox sandbox("midiserver-program");
    ASSERT_TRUE(sandbox.ok());
    std::string why;
    ASSERT_TRUE(sandbox.start_host("zelk-i", &why)) << why;
    std::vector<std::string> env = sandbox.env();
    env.push_back("HOME=" + sandbox.dir());
    env.push_back("XDG_RUNTIME_DIR=" + sandbox.dir());
    const auto result = testing_support::run_program({ ZELKFW_MIDISERVER, "list" }, 30s, env);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.find("MIDI Driver - "), std::string::npos) << result.out;
    std::ifstream log(sandbox.path("config/zelkfw/midiserver.log"));
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_EQ(line.rfind("Zelk FireWire MIDI Driver - 4.1.0.14624 - ", 0), 0u) << line;

    // An endpoint the setup does not have is named as such.
    const auto monitor = testing_support::run_program({ ZELKFW_MIDISERVER, "monitor", "999999", "--seconds", "1" }, 30s, env);
    EXPECT_EQ(monitor.status, 1);
    EXPECT_NE(monitor.err.find("\"999999\" is not a source"), std::string::npos) << monitor.err;
}

// A one-shot send whose destination's mixer is absent says that it waits for it, and how long,
// before it fails.
TEST(MidiServerProgramTest, ASendToAnAbsentMixerSaysThatItWaitsThenFails)
{
    testing_support::ProgramSandbox sandbox("midiserver-program");
    ASSERT_TRUE(sandbox.ok());
    std::string why;
    ASSERT_TRUE(sandbox.start_host("zelk-i", &why)) << why;
    // A device of the plug-in kept from an earlier run, whose mixer is not on the bus.
    ASSERT_TRUE(make_setup_folder(sandbox));
    std::ofstream(sandbox.path("config/zelkfw/midi-setup.txt"))
        << "zelk-midi-setup 1\nnext-id 5\ndevice 1 C6B39A1E-CB12-1BB4-9913-9E0D7C604D0E\nint SornVersion 1\n"
           "entity 2 0\nsource 3\ndestination 4\n";
    std::vector<std::string> env = sandbox.env();
    env.push_back("HOME=" + sandbox.dir());
    env.push_back("XDG_RUNTIME_DIR=" + sandbox.dir());
    const auto result = testing_support::run_program({ ZELKFW_MIDISERVER, "send", "4", "90", "3C", "7F" }, 30s, env);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "zelkfw-midiserver: waiting for the mixer of destination 4 (up to 5 s in all)\n"
                          "zelkfw-midiserver: destination 4 is offline: its mixer is not connected; nothing was sent\n");
}

// One-shot lists at once all succeed, each saving the setup under a temporary name of its own; and
// a list that cannot keep the setup at all (its folder cannot be made) still lists, and says so.
TEST(MidiServerProgramTest, OneShotListsSucceedAtOnceAndWhenTheSetupCannotBeKept)
{
    testing_support::ProgramSandbox sandbox("midiserver-program");
    ASSERT_TRUE(sandbox.ok());
    std::string why;
    ASSERT_TRUE(sandbox.start_host("zelk-i", &why)) << why;
    std::vector<std::unique_ptr<testing_support::ChildProcess>> lists;
    for (int i = 0; i < 24; ++i)
        lists.push_back(std::make_unique<testing_support::ChildProcess>(std::vector<std::string> { ZELKFW_MIDISERVER, "list" }, sandbox.env()));
    for (auto& list : lists) {
        EXPECT_EQ(list->wait(60s), 0) << list->err();
        EXPECT_NE(list->out().find("device"), std::string::npos) << list->out();
    }
    std::ifstream setup(sandbox.path("config/zelkfw/midi-setup.txt"));
    std::string first;
    EXPECT_TRUE(std::getline(setup, first));
    EXPECT_EQ(first, "zelk-midi-setup 1");

    // A file where a folder of the path should be: no folder can be made there, not even by root.
    std::ofstream(sandbox.path("blocked")) << "a file\n";
    std::vector<std::string> env = sandbox.env();
    for (std::string& variable : env)
        if (variable.rfind("XDG_CONFIG_HOME=", 0) == 0)
            variable = "XDG_CONFIG_HOME=" + sandbox.path("blocked/config");
    const auto result = testing_support::run_program({ ZELKFW_MIDISERVER, "list" }, 30s, env);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("device"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(sandbox.path("blocked/config/zelkfw/midi-setup.txt") + " not saved ("), std::string::npos) << result.err;
}

// A FIFO where the log goes is refused at once (opening it to write would wait for a reader for
// good): the command says so, runs, and its plug-in's banner goes to standard error.
TEST(MidiServerProgramTest, ALogThatIsAFifoIsRefusedWithoutWaiting)
{
    testing_support::ProgramSandbox sandbox("midiserver-program");
    ASSERT_TRUE(sandbox.ok());
    std::string why;
    ASSERT_TRUE(sandbox.start_host("zelk-i", &why)) << why;
    ASSERT_TRUE(make_setup_folder(sandbox));
    const std::string log = sandbox.path("config/zelkfw/midiserver.log");
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    const auto result = sandbox.run({ ZELKFW_MIDISERVER, "list" }, 20s);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("cannot open the log " + log + ": it is a FIFO"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("MIDI Driver - "), std::string::npos) << result.err;
}

} // namespace
