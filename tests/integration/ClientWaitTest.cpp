// Every wait of a client on the kernel host, or on another instance, ends: each client started
// as a user starts it, with its peer stopped (SIGSTOP) under it, gone, a socket that accepts
// and never answers, or a relay that hands the peer's replies on a byte a second, in half, or
// as a header announcing far more than comes (one deadline holds for a whole reply), or a listener
// whose queue is full. A stop asked with SIGTERM or SIGINT ends the client as its own stop does
// (a recording kept with a right header, status 0 for a stop of an open-ended recording or the
// panel); a peer that never answers is a failure, with a message that names its socket.

#include "ChildProcess.h"
#include "SineWav.h"
#include "WavFileBytes.h"
#include "ProgramSandbox.h"
#include "SilentSocket.h"
#include "SlowRelay.h"
#include "StalledListener.h"
#include "MidiServerSession.h"

#include <firewire_user/FireWireUserWire.h>
#include "WindowSearch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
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

enum class Client {
    AudioPlay, AudioRecord, AudioLoop, MidiList, Panel, PanelSecondStart,
    Sim,        // zelkfw-sim list
    MidiClient, // zelkfw-midiserver list, a client of a running MIDI server
    MidiSend,   // zelkfw-midiserver send 4 90 40 40, with no server running
    MidiMonitor, // zelkfw-midiserver monitor 3, with no server running
};
enum class Peer {
    StoppedHost,  // the kernel host stopped (SIGSTOP) under the running client, then SIGTERM to it
    StoppedHostUnasked, // the same, and nothing asked: the client gives up after one reply limit
    EndedHost,    // the kernel host killed under the running client, then SIGINT to it
    EndedHostUnasked, // the same, and nothing asked: the client gives up by itself
    SilentSocket, // the socket accepts and never answers
    FullQueue,    // the socket listens and never accepts, its queue full: a connect finds no room
    SlowReplies,  // a relay in front of the host (or the MIDI server) hands its replies on as `relay`
                  // says; with `signal`, that is sent once a reply is held back
};
using Relay = testing_support::SlowRelay::Mode;

struct Case {
    const char* name;
    Client client;
    Peer peer;
    int status;              // the client's exit status
    const char* says;        // what standard error must hold ("" for nothing); "$SOCKET" the socket
    bool keeps_recording;    // a WAV file with the frames its header declares
    Relay relay = Relay::pass;
    int signal = 0;
    uint64_t after_frames = 0; // the relay passes this many frames first
};

const Case kCases[] = {
    { "PlayStoppedHost", Client::AudioPlay, Peer::StoppedHost, 128 + SIGTERM, "stopped by SIGTERM", false },
    { "RecordStoppedHost", Client::AudioRecord, Peer::StoppedHost, 0, "stopped by SIGTERM", true },
    { "LoopStoppedHost", Client::AudioLoop, Peer::StoppedHost, 128 + SIGTERM, "stopped by SIGTERM", true },
    { "PanelStoppedHost", Client::Panel, Peer::StoppedHost, 0, "", false },
    { "RecordEndedHost", Client::AudioRecord, Peer::EndedHost, 0, "stopped by SIGINT", true },
    { "RecordStoppedHostUnasked", Client::AudioRecord, Peer::StoppedHostUnasked, 1, "at $SOCKET did not answer within 5 s",
      true },
    { "PlayStoppedHostUnasked", Client::AudioPlay, Peer::StoppedHostUnasked, 1, "at $SOCKET did not answer within 5 s",
      false },
    { "RecordEndedHostUnasked", Client::AudioRecord, Peer::EndedHostUnasked, 1, "no kernel host at $SOCKET", true },
    { "PlaySilentSocket", Client::AudioPlay, Peer::SilentSocket, 1, "at $SOCKET did not answer within 5 s", false },
    { "RecordSilentSocket", Client::AudioRecord, Peer::SilentSocket, 1, "at $SOCKET did not answer within 5 s", false },
    { "LoopSilentSocket", Client::AudioLoop, Peer::SilentSocket, 1, "at $SOCKET did not answer within 5 s", false },
    { "MidiListSilentSocket", Client::MidiList, Peer::SilentSocket, 1, "at $SOCKET did not answer within 5 s", false },
    { "MidiListStoppedHost", Client::MidiList, Peer::StoppedHost, 1, "at $SOCKET did not answer within 5 s", false },
    { "PanelSilentSocket", Client::Panel, Peer::SilentSocket, 0, "at $SOCKET did not answer within 5 s", false },
    { "PanelFullQueueStopped", Client::Panel, Peer::FullQueue, 0, "", false },
    { "PanelSecondStartSilentInstance", Client::PanelSecondStart, Peer::SilentSocket, 1,
      "running instance at $SOCKET did not answer within 5 s", false },
    { "SimByteASecond", Client::Sim, Peer::SlowReplies, 1, "at $SOCKET did not answer within 5 s", false,
      Relay::byte_a_second },
    { "SimHalfReply", Client::Sim, Peer::SlowReplies, 1, "at $SOCKET did not answer within 5 s", false,
      Relay::half_reply },
    { "SimHugeHeader", Client::Sim, Peer::SlowReplies, 1, "at $SOCKET did not answer within 5 s", false,
      Relay::huge_header },
    { "MidiClientByteASecond", Client::MidiClient, Peer::SlowReplies, 1, "at $SOCKET did not answer within 10 s",
      false, Relay::byte_a_second },
    { "MidiClientHalfReplyStopped", Client::MidiClient, Peer::SlowReplies, 1,
      "stopped by SIGTERM while waiting for the MIDI server at $SOCKET", false, Relay::half_reply, SIGTERM },
    { "MidiClientByteASecondHungUp", Client::MidiClient, Peer::SlowReplies, 1,
      "stopped by SIGHUP while waiting for the MIDI server at $SOCKET", false, Relay::byte_a_second, SIGHUP },
    { "PanelByteASecondStopped", Client::Panel, Peer::SlowReplies, 0, "", false, Relay::byte_a_second, SIGTERM },
    { "PanelHalfReplyStopped", Client::Panel, Peer::SlowReplies, 0, "", false, Relay::half_reply, SIGTERM },
    { "PanelHugeHeaderStopped", Client::Panel, Peer::SlowReplies, 0, "", false, Relay::huge_header, SIGTERM },
    { "PanelHugeHeaderHungUp", Client::Panel, Peer::SlowReplies, 0, "", false, Relay::huge_header, SIGHUP },
    // The host answers the first request, then stops halfway through a reply to the plug-in: the
    // command's requests share one deadline, and its last word is the host's silence.
    { "MidiListHalfReplyAfterOne", Client::MidiList, Peer::SlowReplies, 1, "at $SOCKET did not answer within 5 s",
      false, Relay::half_reply, 0, 1 },
    { "MidiSendHalfReplyAfterOne", Client::MidiSend, Peer::SlowReplies, 1, "at $SOCKET did not answer within 5 s",
      false, Relay::half_reply, 0, 1 },
    { "MidiMonitorHalfReplyAfterOne", Client::MidiMonitor, Peer::SlowReplies, 1,
      "at $SOCKET did not answer within 5 s", false, Relay::half_reply, 0, 1 },
    { "MidiSendByteASecondAfterOne", Client::MidiSend, Peer::SlowReplies, 1, "at $SOCKET did not answer within 5 s",
      false, Relay::byte_a_second, 0, 1 },
    { "MidiListHalfReplyAfterOneInterrupted", Client::MidiList, Peer::SlowReplies, 1,
      "stopped by SIGINT while waiting for the kernel host at $SOCKET", false, Relay::half_reply, SIGINT, 1 },
    { "MidiSendHalfReplyAfterOneStopped", Client::MidiSend, Peer::SlowReplies, 1,
      "stopped by SIGTERM while waiting for the kernel host at $SOCKET", false, Relay::half_reply, SIGTERM, 1 },
    { "MidiMonitorHalfReplyAfterOneHungUp", Client::MidiMonitor, Peer::SlowReplies, 1,
      "stopped by SIGHUP while waiting for the kernel host at $SOCKET", false, Relay::half_reply, SIGHUP, 1 },
};

bool midi_command(Client client)
{
    return client == Client::MidiList || client == Client::MidiClient || client == Client::MidiSend
        || client == Client::MidiMonitor;
}

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Whether something listens on the Unix socket at `path`.
bool accepts(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return connected;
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
        if (GetParam().peer == Peer::SlowReplies)
            return path("relay.sock");
        return GetParam().client == Client::PanelSecondStart ? path("run/zelkfw/cpl.sock") : m_sandbox.socket();
    }

    // The client's environment: the sandbox's, with the relay in the place of its peer.
    std::vector<std::string> client_env() const
    {
        std::vector<std::string> env = m_sandbox.env();
        env.insert(env.end(), m_env.begin(), m_env.end());
        if (GetParam().peer != Peer::SlowReplies)
            return env;
        const std::string name = GetParam().client == Client::MidiClient ? "ZELKFW_MIDISERVER_SOCKET=" : "ZELKFW_KERNEL_SOCKET=";
        for (std::string& entry : env)
            if (entry.rfind(name, 0) == 0)
                entry = name + peer_socket();
        if (GetParam().client == Client::MidiClient)
            env.push_back(name + peer_socket());
        return env;
    }

    // A running MIDI server at midiserver.sock, whose clients the relay's are.
    void start_midi_server()
    {
        std::vector<std::string> env = m_sandbox.env();
        env.push_back("ZELKFW_MIDISERVER_SOCKET=" + path("midiserver.sock"));
        m_midi_server = std::make_unique<ChildProcess>(std::vector<std::string> { ZELKFW_MIDISERVER, "run" }, env,
                                                       ChildProcess::Input::Pipe);
        // Serving once its socket takes a connection (a one-shot list would also answer without it).
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline && !accepts(path("midiserver.sock")))
            m_midi_server->wait_for_stderr("\x01never", 100ms); // reads what it says meanwhile
        ASSERT_LT(Clock::now(), deadline) << m_midi_server->err();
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
        case Client::MidiClient:
            return { ZELKFW_MIDISERVER, "list" };
        case Client::MidiSend:
            return { ZELKFW_MIDISERVER, "send", "4", "90", "40", "40" };
        case Client::MidiMonitor:
            return { ZELKFW_MIDISERVER, "monitor", "3" };
        case Client::Sim:
            return { ZELKFW_SIM, "list" };
        case Client::Panel:
        case Client::PanelSecondStart:
            return { ZELK_CPL };
        }
        return {};
    }

    void start_client()
    {
        m_client = std::make_unique<ChildProcess>(command(), client_env());
        ASSERT_TRUE(m_client->started());
    }

    // Waits (at most `limit`) until a thread of the client is in a connect waiting for room in a
    // listener's queue, as the kernel tells (its wait channel).
    bool waits_for_room(std::chrono::milliseconds limit)
    {
        const std::string tasks = "/proc/" + std::to_string(m_client->pid()) + "/task";
        for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
            if (DIR* folder = ::opendir(tasks.c_str())) {
                bool waiting = false;
                while (const dirent* entry = ::readdir(folder))
                    waiting = waiting || Contents(tasks + "/" + entry->d_name + "/wchan") == "unix_wait_for_peer";
                ::closedir(folder);
                if (waiting)
                    return true;
            }
            m_client->wait_for_stderr("\x01never", 5ms); // reads what it says meanwhile
        }
        return false;
    }

    // Waits until the client is at work with the host: audio running, the panel's window open.
    void wait_until_running()
    {
        if (panel()) {
            const auto shown = testing_support::wait_for_windows("Zelk-i Control", client_env(), 30s);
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
    std::unique_ptr<ChildProcess> m_midi_server;
    std::unique_ptr<testing_support::SlowRelay> m_relay;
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
    std::unique_ptr<testing_support::StalledListener> stalled;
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
    } else if (c.peer == Peer::FullQueue) {
        stalled = std::make_unique<testing_support::StalledListener>(peer_socket());
        ASSERT_TRUE(stalled->ok());
        ASSERT_TRUE(stalled->fill());
        ASSERT_NO_FATAL_FAILURE(start_client());
        // Stopped while it waits in its connect, on whichever of its threads that is.
        ASSERT_TRUE(waits_for_room(30s)) << m_client->err();
        stop_signal = SIGTERM;
        limit = kStopGrace + kSlack;
    } else if (c.peer == Peer::SlowReplies) {
        std::string why;
        ASSERT_TRUE(m_sandbox.start_host("zelk-i+loopback", &why)) << why;
        m_host_started = true;
        if (c.client == Client::MidiClient) {
            ASSERT_NO_FATAL_FAILURE(start_midi_server());
        }
        m_relay = std::make_unique<testing_support::SlowRelay>(
            peer_socket(), c.client == Client::MidiClient ? path("midiserver.sock") : m_sandbox.socket());
        ASSERT_TRUE(m_relay->ok());
        // The panel meets the slow replies on its device link (FireWireLink), which reads its
        // mixers' state, while its IOKit connection finds them at the usual pace.
        if (panel())
            m_relay->set_only_protocol(fwuser_wire::kKindBase);
        m_relay->set_mode(c.relay, c.after_frames);
        ASSERT_NO_FATAL_FAILURE(start_client());
        limit = (c.client == Client::MidiClient ? 2 * kReplyLimit : kReplyLimit) + kSlack;
        if (c.signal != 0) {
            ASSERT_TRUE(m_relay->wait_until_holding(30s)) << m_client->err();
            stop_signal = c.signal;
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
            } else if (c.peer == Peer::StoppedHostUnasked) {
                // One reply limit from the first request the host leaves unanswered, not two.
                ASSERT_EQ(::kill(m_sandbox.host().pid(), SIGSTOP), 0);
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
    // The MIDI server's last word is the true cause, whatever followed from it.
    if (midi_command(c.client) && !says.empty()) {
        const std::string& err = m_client->err();
        const size_t last = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
        EXPECT_NE(err.substr(last == std::string::npos ? 0 : last + 1).find(says), std::string::npos)
            << "not the last word:\n" << err;
    }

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

// A stop asked while a program starts (the signal it sends itself at a named point of its start,
// through $ZELKFW_STOP_AT, lands there as one from outside would), or the kernel host ending
// under a monitor: each program ends in order, soon, with its status. A program started with
// the signal ignored carries on through it.
enum class Program {
    Play, Record, MidiRun, Monitor,
    MonitorThroughServer, // a monitor that is a client of a running MIDI server
    MidiRunNoHostRoom,    // "run" with a kernel socket that never accepts, its queue full
};
enum class Happening {
    AtPoint,    // the signal at the start point
    HostTerm,   // the kernel host ended by SIGTERM under the running program
    HostKill,   // the kernel host killed (SIGKILL) under it
    ReaderGone, // the monitor's output piped to "head -n 1", which ends after its line
    ConnectWaits, // the signal once a thread of the program waits in connect() for room
};

// How the program is started. A program started with a signal ignored goes on through it, as its
// user asked: the ignoring is done only in the program's own start (nohup, or the shell that runs
// it in the background), never in this test process, whose children would all inherit it.
enum class Start {
    Shell,      // as a shell starts it in the foreground: every signal at its default action
    NoHangUp,   // under nohup: SIGHUP ignored
    Background, // by a script as a background job (`PROGRAM &`): SIGINT (and SIGQUIT) ignored
};

struct StopCase {
    const char* name;
    Program program;
    Happening happening;
    const char* point; // with AtPoint
    int signal;        // with AtPoint
    int status;
    const char* says;  // in standard error ("" for anything)
    Start start = Start::Shell;
};

const StopCase kStopCases[] = {
    { "PlayTerminatedRightAfterTheRateChange", Program::Play, Happening::AtPoint, "rate-changed", SIGTERM, 128 + SIGTERM,
      "stopped by SIGTERM" },
    { "PlayHungUpRightAfterTheRateChange", Program::Play, Happening::AtPoint, "rate-changed", SIGHUP, 128 + SIGHUP,
      "stopped by SIGHUP" },
    { "RecordInterruptedBeforeTheEngineRan", Program::Record, Happening::AtPoint, "engine-wait", SIGINT, 0,
      "stopped by SIGINT before the engine ran; nothing was recorded" },
    { "MidiRunTerminatedAsItListens", Program::MidiRun, Happening::AtPoint, "listening", SIGTERM, 0, "" },
    { "MidiRunHungUpAsItListens", Program::MidiRun, Happening::AtPoint, "listening", SIGHUP, 0, "" },
    { "MonitorInterruptedAsItStarts", Program::Monitor, Happening::AtPoint, "monitoring", SIGINT, 0, "" },
    { "MonitorHungUpAsItStarts", Program::Monitor, Happening::AtPoint, "monitoring", SIGHUP, 0, "" },
    { "MonitorHostTerminated", Program::Monitor, Happening::HostTerm, "", 0, 1, "closed the connection" },
    // A recording of a second whose terminal closes as it starts, or a script's Ctrl-C: it records
    // on to its end.
    { "RecordUnderNohupHungUp", Program::Record, Happening::AtPoint, "engine-wait", SIGHUP, 0, "recorded 1.000 s",
      Start::NoHangUp },
    { "RecordInTheBackgroundInterrupted", Program::Record, Happening::AtPoint, "engine-wait", SIGINT, 0,
      "recorded 1.000 s", Start::Background },
    { "MonitorHostKilled", Program::Monitor, Happening::HostKill, "", 0, 1, "closed the connection" },
    { "MonitorReaderGone", Program::Monitor, Happening::ReaderGone, "", 0, 1, "zelkfw-midiserver: write error" },
    { "MonitorThroughServerReaderGone", Program::MonitorThroughServer, Happening::ReaderGone, "", 0, 1,
      "zelkfw-midiserver: write error" },
    { "MidiRunNoHostRoomTerminated", Program::MidiRunNoHostRoom, Happening::ConnectWaits, "", SIGTERM, 0, "" },
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopInOrderTest : public ::testing::TestWithParam<StopCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sandbox.ok());
        std::string why;
        ASSERT_TRUE(m_sandbox.start_host("zelk-i+loopback", &why)) << why;
    }

    std::string path(const std::string& name) const { return m_sandbox.path(name); }

    std::vector<std::string> env() const
    {
        std::vector<std::string> env = m_sandbox.env();
        if (GetParam().happening == Happening::AtPoint)
            env.push_back(std::string("ZELKFW_STOP_AT=") + GetParam().point + ":" + std::to_string(GetParam().signal));
        return env;
    }

    // `argv` as the case starts it.
    std::vector<std::string> started(std::vector<std::string> argv) const
    {
        switch (GetParam().start) {
        case Start::Shell:
            break;
        case Start::NoHangUp:
            argv.insert(argv.begin(), testing_support::program_on_path("nohup"));
            break;
        case Start::Background:
            // A shell without job control runs `&` with SIGINT ignored; its wait passes the
            // program's status on.
            argv.insert(argv.begin(), { testing_support::program_on_path("sh"), "-c", "\"$0\" \"$@\" & wait $!" });
            break;
        }
        return argv;
    }

    // The mixer's first MIDI source and destination, once the driver lists them.
    void find_midi_ports(unsigned* source, std::string* destination)
    {
        for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
            const auto listed = m_sandbox.run({ ZELKFW_MIDISERVER, "list" }, 30s);
            const auto devices = testing_support::parse_midi_list(listed.out);
            if (devices.size() == 1 && !devices[0].sources.empty() && !devices[0].destinations.empty()) {
                *source = devices[0].sources[0];
                *destination = std::to_string(devices[0].destinations[0]);
                return;
            }
            m_sandbox.host().wait_for_stderr("\x01never", 250ms); // the driver finds the mixer meanwhile
        }
        FAIL() << "no MIDI ports listed";
    }

    // Sends a clock byte to the loopback mixer until the monitor prints one: it is at work.
    bool wait_until_monitored(ChildProcess& monitor, unsigned source, const std::string& destination)
    {
        for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
            const size_t from = monitor.out().size();
            m_sandbox.run({ ZELKFW_MIDISERVER, "send", destination, "F8" }, 30s);
            auto echoed = [&](const std::string& out) {
                return !testing_support::parse_midi_packets(out.substr(from), source).empty();
            };
            if (monitor.wait_for_stdout_until(echoed, 1s))
                return true;
        }
        return false;
    }

    // Waits until a thread of `program` is inside connect() (as /proc shows its system call): the
    // plug-in waits there for room in the kernel socket's full queue.
    static bool wait_until_connecting(ChildProcess& program)
    {
        const std::string tasks = "/proc/" + std::to_string(program.pid()) + "/task";
        for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
            if (DIR* folder = ::opendir(tasks.c_str())) {
                bool connecting = false;
                while (const dirent* task = ::readdir(folder)) {
                    std::string call;
                    std::ifstream(tasks + "/" + task->d_name + "/syscall") >> call;
                    connecting = connecting || call == std::to_string(SYS_connect);
                }
                ::closedir(folder);
                if (connecting)
                    return true;
            }
            program.wait_for_stderr("\x01never", 20ms); // reads what it says meanwhile
        }
        return false;
    }

    testing_support::ProgramSandbox m_sandbox { "stop-in-order" };
};

TEST_P(StopInOrderTest, EndsInOrderWithItsStatus)
{
    const StopCase& c = GetParam();
    std::unique_ptr<ChildProcess> program;
    std::unique_ptr<ChildProcess> server;
    std::unique_ptr<testing_support::StalledListener> stalled;
    switch (c.program) {
    case Program::Play:
        // A 44.1 kHz file switches the engine from its 48 kHz; long enough to be playing still.
        ASSERT_EQ(zelkfw_audio::WriteWav(path("in.wav"), SineFromZero(44100, 30 * 44100)), "");
        program = std::make_unique<ChildProcess>(std::vector<std::string> { ZELKFW_AUDIO, "play", path("in.wav") }, env());
        break;
    case Program::Record:
        program = std::make_unique<ChildProcess>(
            started(c.start == Start::Shell ? std::vector<std::string> { ZELKFW_AUDIO, "record", path("out.wav") }
                                            : std::vector<std::string> { ZELKFW_AUDIO, "record", path("out.wav"),
                                                                         "--seconds", "1" }),
            env());
        break;
    case Program::MidiRun:
    case Program::MidiRunNoHostRoom: {
        std::vector<std::string> run_env = env();
        if (c.program == Program::MidiRunNoHostRoom) {
            // The plug-in's connect waits for room there, on a thread of its own, when the stop comes.
            stalled = std::make_unique<testing_support::StalledListener>(path("stalled.sock"));
            ASSERT_TRUE(stalled->ok() && stalled->fill());
            for (std::string& entry : run_env)
                if (entry.rfind("ZELKFW_KERNEL_SOCKET=", 0) == 0)
                    entry = "ZELKFW_KERNEL_SOCKET=" + path("stalled.sock");
            run_env.push_back("ZELKFW_MIDISERVER_SOCKET=" + path("midiserver.sock"));
        }
        program = std::make_unique<ChildProcess>(std::vector<std::string> { ZELKFW_MIDISERVER, "run" }, run_env,
                                                 ChildProcess::Input::Pipe);
        if (c.happening == Happening::ConnectWaits) {
            ASSERT_TRUE(wait_until_connecting(*program)) << program->err();
            ASSERT_EQ(::kill(program->pid(), c.signal), 0);
        }
        break;
    }
    case Program::Monitor:
    case Program::MonitorThroughServer: {
        if (c.program == Program::MonitorThroughServer) {
            server = std::make_unique<ChildProcess>(std::vector<std::string> { ZELKFW_MIDISERVER, "run" }, env(),
                                                    ChildProcess::Input::Pipe);
            // It answers on standard input once its socket listens.
            ASSERT_TRUE(server->write_input("list\n"));
            ASSERT_TRUE(server->wait_for_stdout("ok", 30s)) << server->err();
        }
        unsigned source = 0;
        std::string destination;
        ASSERT_NO_FATAL_FAILURE(find_midi_ports(&source, &destination));
        const std::vector<std::string> monitor { ZELKFW_MIDISERVER, "monitor", std::to_string(source) };
        if (c.happening == Happening::ReaderGone) {
            // As a user's shell runs "monitor SOURCE | head -n 1", with the monitor's status.
            program = std::make_unique<ChildProcess>(
                std::vector<std::string> { testing_support::program_on_path("bash"), "-c",
                    "\"$0\" \"$@\" | head -n 1; exit ${PIPESTATUS[0]}", monitor[0], monitor[1], monitor[2] },
                env());
        } else {
            program = std::make_unique<ChildProcess>(monitor, env());
        }
        if (c.happening != Happening::AtPoint) {
            ASSERT_TRUE(wait_until_monitored(*program, source, destination)) << program->err();
        }
        if (c.happening == Happening::HostTerm || c.happening == Happening::HostKill) {
            ASSERT_EQ(::kill(m_sandbox.host().pid(), c.happening == Happening::HostKill ? SIGKILL : SIGTERM), 0);
        }
        if (c.happening == Happening::ReaderGone) {
            // "head" has its line and ends: the monitor's next line has no reader. Packets come
            // until the monitor ends (it ends at the first that finds the reader gone).
            for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && program->wait(100ms) < 0;)
                m_sandbox.run({ ZELKFW_MIDISERVER, "send", destination, "F8" }, 30s);
        }
        break;
    }
    }
    ASSERT_TRUE(program->started());

    // From its start (or the host's end) to its own: the start, the grace of a stop, room.
    const auto asked = Clock::now();
    const int status = program->wait(30s);
    const auto took = Clock::now() - asked;
    EXPECT_EQ(status, c.status) << program->err();
    // A stop that lands while the plug-in waits to connect (on a thread the signal does not
    // interrupt) ends that wait within the grace too.
    EXPECT_LT(took, c.program == Program::MidiRunNoHostRoom ? kStopGrace + 2s : 25s) << program->err();
    EXPECT_NE(program->err().find(c.says), std::string::npos) << program->err();

    if (c.program == Program::Play) {
        // Put back for every later client.
        EXPECT_NE(program->err().find("the engine runs at 48000 Hz again"), std::string::npos) << program->err();
        const auto later = m_sandbox.run({ ZELKFW_AUDIO, "record", path("after.wav"), "--seconds", "0.1" }, 60s);
        EXPECT_NE(later.err.find("running at 48000 Hz"), std::string::npos) << later.err;
    }
    if (c.program == Program::Record && c.start == Start::Shell) {
        struct stat status_of {};
        EXPECT_NE(::stat(path("out.wav").c_str(), &status_of), 0) << "a file of nothing is left";
    }
    if (c.program == Program::Record && c.start != Start::Shell) {
        zelkfw_audio::WavAudio recorded;
        EXPECT_EQ(zelkfw_audio::ReadWav(path("out.wav"), &recorded), "");
        EXPECT_EQ(recorded.frames(), 48000u);
    }
    if (c.program == Program::MidiRun || c.program == Program::MidiRunNoHostRoom) {
        // As "quit" leaves it: the setup saved, the socket gone.
        struct stat status_of {};
        EXPECT_EQ(::stat(path("config/zelkfw/midi-setup.txt").c_str(), &status_of), 0);
        EXPECT_NE(::lstat(path("midiserver.sock").c_str(), &status_of), 0) << "the socket is left behind";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, StopInOrderTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

} // namespace
