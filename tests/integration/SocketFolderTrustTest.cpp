// A user's programs find the kernel host, the MIDI server and the running panel in the user's
// runtime folder. When another user made that folder first, or anyone may write to it, whatever
// listens there may be an impostor: here a kernel host of another user, which would answer. Each
// program, run as an ordinary user, refuses the folder with its name and the reason and ends with
// status 1; neither the MIDI server nor the panel listens there (the panel on an X server of its
// own). A socket the user names (--socket) is refused when another ordinary user serves it, and
// so is a folder that passed its check but was swapped before the connect (by a user who can write
// the folder above it): it holds a listener of that user, and each client refuses it by who serves it.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testing_support::ChildProcess;

namespace {

// The ordinary user the programs run as.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;
// Another ordinary user, who serves the socket a user names by mistake.
constexpr uid_t kOtherUser = 65533;
// The impostor of a swapped folder: neither the user nor root.
constexpr uid_t kImpostor = 1002;

enum class Folder {
    another_users,     // made by root (the impostor's user), mode 0755
    writable_by_others, // the user's own, mode 0777
    named_other_users,  // a socket named with --socket, served by another ordinary user
    swapped_in,         // the user's own, mode 0700, holding another user's socket, as a swap
                        // of the folder after its check leaves it
};

enum class Program { sim_list, audio_record, midi_list, midi_run, midi_run_with_plug_in, panel };

struct TrustCase {
    const char* name;
    Program program;
    Folder folder;
    const char* reason;
};

const TrustCase kTrustCases[] = {
    { "SimListAnotherUsersFolder", Program::sim_list, Folder::another_users, "belongs to user 0, not to you" },
    { "SimListWritableFolder", Program::sim_list, Folder::writable_by_others, "is writable by others (mode 0777)" },
    { "AudioRecordAnotherUsersFolder", Program::audio_record, Folder::another_users, "belongs to user 0, not to you" },
    { "AudioRecordWritableFolder", Program::audio_record, Folder::writable_by_others, "is writable by others (mode 0777)" },
    { "MidiListAnotherUsersFolder", Program::midi_list, Folder::another_users, "belongs to user 0, not to you" },
    { "MidiListWritableFolder", Program::midi_list, Folder::writable_by_others, "is writable by others (mode 0777)" },
    { "MidiRunAnotherUsersFolder", Program::midi_run, Folder::another_users, "belongs to user 0, not to you" },
    { "MidiRunWritableFolder", Program::midi_run, Folder::writable_by_others, "is writable by others (mode 0777)" },
    { "MidiRunNamedSocketOfAnotherUser", Program::midi_run_with_plug_in, Folder::named_other_users,
      "is served by user 65533, neither you nor root" },
    { "PanelAnotherUsersFolder", Program::panel, Folder::another_users, "belongs to user 0, not to you" },
    { "PanelWritableFolder", Program::panel, Folder::writable_by_others, "is writable by others (mode 0777)" },
    { "SimListSwappedFolder", Program::sim_list, Folder::swapped_in, "is served by user 1002, neither you nor root" },
    { "AudioRecordSwappedFolder", Program::audio_record, Folder::swapped_in, "is served by user 1002, neither you nor root" },
    { "MidiListSwappedFolder", Program::midi_list, Folder::swapped_in, "is served by user 1002, neither you nor root" },
};

class SocketFolderTrustTest : public ::testing::TestWithParam<TrustCase> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the programs must run as another user than the folder's maker: needs root to switch users";
        char dir[] = "/tmp/socket-trust-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        // The user's home and runtime folder are the user's; the test's folder only lets it in.
        ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
        for (const char* own : { "/home", "/run" }) {
            ASSERT_EQ(::mkdir((m_dir + own).c_str(), 0700), 0);
            ASSERT_EQ(::chown((m_dir + own).c_str(), kUser, kGroup), 0);
        }
        m_folder = m_dir + "/run/zelkfw";
        ASSERT_EQ(::mkdir(m_folder.c_str(), 0755), 0);
        if (GetParam().folder == Folder::writable_by_others || GetParam().folder == Folder::swapped_in) {
            ASSERT_EQ(::chown(m_folder.c_str(), kUser, kGroup), 0);
            ASSERT_EQ(::chmod(m_folder.c_str(), GetParam().folder == Folder::swapped_in ? 0700 : 0777), 0);
        }
        if (GetParam().folder == Folder::named_other_users) {
            m_folder = m_dir + "/other";
            ASSERT_EQ(::mkdir(m_folder.c_str(), 0755), 0);
            ASSERT_EQ(::chown(m_folder.c_str(), kOtherUser, kOtherUser), 0);
        }
    }
    void TearDown() override
    {
        m_impostor.reset();
        m_display.reset();
        if (!m_dir.empty())
            std::system(("rm -rf -- '" + m_dir + "'").c_str());
    }

    // The socket the program looks for first.
    std::string first_socket() const
    {
        return m_folder + (GetParam().program == Program::midi_list ? "/midiserver.sock" : "/kernel.sock");
    }

    // Another user's kernel host in the folder, open to everyone, as the impostor would leave it.
    // In a swapped folder it is a user's other than root, who listened in a folder of its own
    // that took the place of the user's after the program's check: its socket is moved into the
    // user's folder, where the program finds it.
    void start_impostor()
    {
        const bool swapped = GetParam().folder == Folder::swapped_in;
        const bool named = GetParam().folder == Folder::named_other_users;
        const std::string theirs = m_dir + "/theirs";
        const std::string socket = (swapped ? theirs : m_folder) + "/kernel.sock";
        std::vector<std::string> argv;
        std::string home = m_dir;
        if (swapped) {
            ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
            ASSERT_EQ(::chown(theirs.c_str(), kImpostor, kImpostor), 0);
        }
        if (swapped || named) {
            // Run as the other user, in a folder of that user's.
            const uid_t other = swapped ? kImpostor : kOtherUser;
            argv = { testing_support::program_on_path("setpriv"), "--reuid=" + std::to_string(other),
                     "--regid=" + std::to_string(other), "--clear-groups", "--" };
            if (named)
                home = m_folder;
        }
        argv.insert(argv.end(), { ZELKFW_KERNELD, "--mixers", "zelk-i+loopback", "--socket", socket,
                                  "--no-settings-daemon", "--no-log-service" });
        m_impostor = std::make_unique<ChildProcess>(
            argv, std::vector<std::string> { "ZELKFW_SETTINGSD_SOCKET=" + home + "/settingsd.sock", "HOME=" + home });
        ASSERT_TRUE(m_impostor->wait_for_stdout("zelkfw-kerneld: ready", 20s)) << m_impostor->err();
        ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);
        if (swapped) {
            ASSERT_EQ(::rename(socket.c_str(), first_socket().c_str()), 0);
        }
    }

    // An X server for the panel, open to the user's connections as a desktop's is.
    void start_display()
    {
        m_display = std::make_unique<ChildProcess>(std::vector<std::string> { testing_support::program_on_path("Xvfb"),
            "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset" });
        ASSERT_TRUE(m_display->wait_for_stdout_until(
            [](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s)) << m_display->err();
        m_display_env = "DISPLAY=:" + m_display->out().substr(0, m_display->out().find('\n'));
    }

    std::vector<std::string> command() const
    {
        switch (GetParam().program) {
        case Program::sim_list:
            return { ZELKFW_SIM, "list" };
        case Program::audio_record:
            return { ZELKFW_AUDIO, "record", m_dir + "/home/out.wav", "--seconds", "0.1" };
        case Program::midi_list:
            return { ZELKFW_MIDISERVER, "list" };
        case Program::midi_run:
            return { ZELKFW_MIDISERVER, "--no-bundle", "run" };
        case Program::midi_run_with_plug_in:
            return { ZELKFW_MIDISERVER, "--socket", m_folder + "/kernel.sock", "run" };
        case Program::panel:
            return { ZELK_CPL };
        }
        return {};
    }

    std::string m_dir;
    std::string m_folder;
    std::unique_ptr<ChildProcess> m_impostor;
    std::unique_ptr<ChildProcess> m_display;
    std::string m_display_env = "DISPLAY=";
};

TEST_P(SocketFolderTrustTest, TheProgramRefusesTheFolderWithItsReason)
{
    ASSERT_NO_FATAL_FAILURE(start_impostor());
    if (GetParam().program == Program::panel) {
        ASSERT_NO_FATAL_FAILURE(start_display());
    }
    std::vector<std::string> argv = { testing_support::program_on_path("setpriv"), "--reuid=" + std::to_string(kUser),
                                      "--regid=" + std::to_string(kGroup), "--clear-groups", "--" };
    for (const std::string& word : command())
        argv.push_back(word);
    const auto result = testing_support::run_program(
        argv, 60s,
        { "HOME=" + m_dir + "/home", "XDG_CONFIG_HOME=" + m_dir + "/home/config", "XDG_RUNTIME_DIR=" + m_dir + "/run",
          "ZELKFW_KERNEL_SOCKET=",
          std::string("ZELKFW_MIDISERVER_SOCKET=")
              + (GetParam().folder == Folder::named_other_users ? m_dir + "/home/midiserver.sock" : ""),
          m_display_env });

    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const std::string refused = GetParam().folder == Folder::named_other_users ? "the socket " + m_folder + "/kernel.sock"
        : GetParam().folder == Folder::swapped_in                             ? "the socket " + first_socket()
                                                                              : "the socket folder " + m_folder;
    EXPECT_NE(result.err.find(refused + " " + GetParam().reason), std::string::npos) << result.err;
    // Nothing of the impostor's reached the user.
    EXPECT_EQ(result.out.find("guid"), std::string::npos) << result.out;
    if (GetParam().folder != Folder::swapped_in) { // a folder of the user's own may be listened in
        struct stat st {};
        EXPECT_NE(::lstat((m_folder + "/midiserver.sock").c_str(), &st), 0) << "the MIDI server listens in the folder";
        EXPECT_NE(::lstat((m_folder + "/cpl.sock").c_str(), &st), 0) << "the panel listens in the folder";
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, SocketFolderTrustTest, ::testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
