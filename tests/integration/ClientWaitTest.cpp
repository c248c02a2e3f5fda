// Every wait of a client on the kernel host, or on another instance, ends: each client started
// as a user starts it, with its peer stopped (SIGSTOP) under it, gone, or a socket that accepts
// and never answers. A stop asked with SIGTERM or SIGINT ends the client as its own stop does
// (a recording kept with a right header, status 0 for a stop of an open-ended recording or the
// panel); a peer that never answers is a failure, with a message that names its socket.

#include "ChildProcess.h"
#include "SineWav.h"
#include "WavFileBytes.h"
#include "ProgramSandbox.h"
#include "SilentSocket.h"
#include "WindowSearch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Wav.h"

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using Clock = std::chrono::steady_clock;

namespace {

// How long a client waits for a reply, and for a reply once a stop was asked (ipc/Wait.h,
// ipc/StopRequest.h), with room for a busy machine.
constexpr auto kReplyLimit = 5s;
constexpr auto kStopGrace = 2s;
constexpr auto kSlack = 3s;

enum class Client { AudioPlay, AudioRecord, AudioLoop, MidiList, Panel, PanelSecondStart };
enum class Peer {
    StoppedHost,  // the kernel host stopped (SIGSTOP) under the running client, then SIGTERM to it
    EndedHost,    // the kernel host killed under the running client, then SIGINT to it
    EndedHostUnasked, // the same, and nothing asked: the client gives up by itself
    SilentSocket, // the socket accepts and never answers
};

struct Case {
    const char* name;
    Client client;
    Peer peer;
    int status;              // the client's exit status
    const char* says;        // what standard error must hold ("" for nothing); "$SOCKET" the socket
    bool keeps_recording;    // a WAV file with the frames its header declares
};

const Case kCases[] = {
    { "PlayStoppedHost", Client::AudioPlay, Peer::StoppedHost, 128 + SIGTERM, "stopped by SIGTERM", false },
    { "RecordStoppedHost", Client::AudioRecord, Peer::StoppedHost, 0, "stopped by SIGTERM", true },
    { "LoopStoppedHost", Client::AudioLoop, Peer::StoppedHost, 128 + SIGTERM, "stopped by SIGTERM", true },
    { "PanelStoppedHost", Client::Panel, Peer::StoppedHost, 0, "", false },
    { "RecordEndedHost", Client::AudioRecord, Peer::EndedHost, 0, "stopped by SIGINT", true },
    { "RecordEndedHostUnasked", Client::AudioRecord, Peer::EndedHostUnasked, 1, "no kernel host at $SOCKET", true },
    { "PlaySilentSocket", Client::AudioPlay, Peer::SilentSocket, 1, "at $SOCKET did not answer within 5 s", false },
    { "RecordSilentSocket", Client::AudioRecord, Peer::SilentSocket, 1, "at $SOCKET did not answer within 5 s", false },
    { "LoopSilentSocket", Client::AudioLoop, Peer::SilentSocket, 1, "at $SOCKET did not answer within 5 s", false },
    { "MidiListSilentSocket", Client::MidiList, Peer::SilentSocket, 1, "at $SOCKET did not answer within 5 s", false },
    { "MidiListStoppedHost", Client::MidiList, Peer::StoppedHost, 1, "at $SOCKET did not answer within 5 s", false },
    { "PanelSilentSocket", Client::Panel, Peer::SilentSocket, 0, "at $SOCKET did not answer within 5 s", false },
    { "PanelSecondStartSilentInstance", Client::PanelSecondStart, Peer::SilentSocket, 1,
      "running instance at $SOCKET did not answer within 5 s", false },
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class ClientWaitTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { ASSERT_TRUE(m_sandbox.ok()); }

    void TearDown() override
    {
        // A stopped host takes no signal until it runs again.
        if (m_host_started && m_sandbox.host().started())
            ::kill(m_sandbox.host().pid(), SIGCONT);
        m_client.reset();
        m_display.reset();
    }

    bool panel() const { return GetParam().client == Client::Panel || GetParam().client == Client::PanelSecondStart; }

    std::string path(const std::string& name) const { return m_sandbox.path(name); }

    // The socket the case's peer is at.
    std::string peer_socket() const
    {
        return GetParam().client == Client::PanelSecondStart ? path("run/zelkfw/cpl.sock") : m_sandbox.socket();
    }

    void start_display()
    {
        m_display = std::make_unique<ChildProcess>(std::vector<std::string> { testing_support::program_on_path("Xvfb"),
            "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset" });
        ASSERT_TRUE(m_display->wait_for_stdout_until(
            [](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s)) << m_display->err();
        m_env.push_back("DISPLAY=:" + m_display->out().substr(0, m_display->out().find('\n')));
    }

    std::vector<std::string> command() const
    {
        switch (GetParam().client) {
        case Client::AudioPlay:
            return { ZELKFW_AUDIO, "play", path("in.wav") };
        case Client::AudioRecord:
            return GetParam().peer == Peer::EndedHostUnasked
                ? std::vector<std::string> { ZELKFW_AUDIO, "record", path("out.wav"), "--wait", "2" }
                : std::vector<std::string> { ZELKFW_AUDIO, "record", path("out.wav") };
        case Client::AudioLoop:
            return { ZELKFW_AUDIO, "loop", path("in.wav"), path("out.wav") };
        case Client::MidiList:
            return { ZELKFW_MIDISERVER, "list" };
        case Client::Panel:
        case Client::PanelSecondStart:
            return { ZELK_CPL };
        }
        return {};
    }

    void start_client()
    {
        std::vector<std::string> env = m_sandbox.env();
        env.insert(env.end(), m_env.begin(), m_env.end());
        m_client = std::make_unique<ChildProcess>(command(), env);
        ASSERT_TRUE(m_client->started());
    }

    // Waits until the client is at work with the host: audio running, the panel's window open.
    void wait_until_running()
    {
        if (panel()) {
            std::vector<std::string> env = m_sandbox.env();
            env.insert(env.end(), m_env.begin(), m_env.end());
            const auto shown = testing_support::wait_for_windows("Zelk-i Control", env, 30s);
            ASSERT_TRUE(shown.ok) << shown.why << "\n" << m_client->err();
            return;
        }
        ASSERT_TRUE(m_client->wait_for_stderr("running at", 30s)) << m_client->err();
        // A recording has begun to reach its file.
        if (GetParam().client != Client::AudioPlay) {
            const auto deadline = Clock::now() + 10s;
            struct stat status {};
            while ((::stat(path("out.wav").c_str(), &status) != 0 || status.st_size <= 44 + 4800 * 6)
                   && Clock::now() < deadline)
                m_client->wait_for_stderr("\n\n", 20ms); // reads what it says meanwhile
            ASSERT_GT(status.st_size, 44 + 4800 * 6);
        }
    }

    testing_support::ProgramSandbox m_sandbox { "client-wait" };
    std::vector<std::string> m_env;
    std::unique_ptr<ChildProcess> m_display;
    std::unique_ptr<ChildProcess> m_client;
    bool m_host_started = false;
};

TEST_P(ClientWaitTest, EndsInTimeWithItsStatus)
{
    const Case& c = GetParam();
    if (panel()) {
        ASSERT_NO_FATAL_FAILURE(start_display());
    }
    if (c.client == Client::AudioPlay || c.client == Client::AudioLoop) {
        // Long enough to be still playing when it is stopped.
        const uint32_t frames = c.peer == Peer::SilentSocket ? 48000 / 2 : 30 * 48000;
        ASSERT_EQ(zelkfw_audio::WriteWav(path("in.wav"), SineFromZero(48000, frames)), "");
    }

    std::unique_ptr<testing_support::SilentSocket> silent;
    std::unique_ptr<ChildProcess> first_panel;
    auto limit = kReplyLimit + kSlack; // from the start, or from the stop asked
    int stop_signal = 0;
    if (c.peer == Peer::SilentSocket) {
        if (c.client == Client::PanelSecondStart)
            ::mkdir(path("run/zelkfw").c_str(), 0700);
        silent = std::make_unique<testing_support::SilentSocket>(peer_socket());
        ASSERT_TRUE(silent->ok());
        ASSERT_NO_FATAL_FAILURE(start_client());
        if (c.client == Client::Panel) {
            // The panel carries on without a host; asked to stop, it stops.
            ASSERT_TRUE(m_client->wait_for_stderr("did not answer", 2 * kReplyLimit + kSlack)) << m_client->err();
            stop_signal = SIGTERM;
            limit = kStopGrace + kSlack;
        }
    } else {
        std::string why;
        ASSERT_TRUE(m_sandbox.start_host("zelk-i+loopback", &why)) << why;
        m_host_started = true;
        if (c.client == Client::MidiList) {
            ASSERT_EQ(::kill(m_sandbox.host().pid(), SIGSTOP), 0);
            ASSERT_NO_FATAL_FAILURE(start_client());
        } else {
            ASSERT_NO_FATAL_FAILURE(start_client());
            ASSERT_NO_FATAL_FAILURE(wait_until_running());
            if (c.peer == Peer::StoppedHost) {
                ASSERT_EQ(::kill(m_sandbox.host().pid(), SIGSTOP), 0);
                stop_signal = SIGTERM;
                limit = kStopGrace + kSlack;
            } else {
                ASSERT_EQ(::kill(m_sandbox.host().pid(), SIGKILL), 0);
                ASSERT_EQ(m_sandbox.host().wait(10s), 128 + SIGKILL);
                if (c.peer == Peer::EndedHost) {
                    stop_signal = SIGINT;
                    limit = kStopGrace + kSlack;
                } else {
                    limit = 2s + kReplyLimit + kSlack; // --wait 2
                }
            }
        }
    }

    const auto asked = Clock::now();
    if (stop_signal != 0)
        ::kill(m_client->pid(), stop_signal);
    const int status = m_client->wait(60s);
    const auto took = Clock::now() - asked;
    EXPECT_EQ(status, c.status) << m_client->err();
    EXPECT_LT(took, limit) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms\n" << m_client->err();
    std::string says = c.says;
    if (const size_t at = says.find("$SOCKET"); at != std::string::npos)
        says.replace(at, 7, peer_socket());
    EXPECT_NE(m_client->err().find(says), std::string::npos) << m_client->err();

    if (c.keeps_recording) {
        const std::string file = Contents(path("out.wav"));
        ASSERT_GE(file.size(), 44u);
        EXPECT_EQ(file.size(), 44u + Le32(file, 40)) << "the header does not declare the data the file holds";
        zelkfw_audio::WavAudio recorded;
        EXPECT_EQ(zelkfw_audio::ReadWav(path("out.wav"), &recorded), "");
        EXPECT_GT(recorded.frames(), 4800u);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryClient, ClientWaitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
