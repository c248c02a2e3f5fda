// The running MIDI server (zelkfw-midiserver run, no plug-in) and clients that do not play by its
// protocol: more connections than it serves at once, a command line without end. Each is answered
// with an error and closed, and the server goes on serving the others.

#include "ChildProcess.h"
#include "MidiServerSession.h"
#include "RawSocketClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::RawSocketClient;

namespace {

// As the server says them (CommandSocket.h).
constexpr size_t kMaxClients = 64;
constexpr size_t kMaxLineBytes = 64 * 1024;

class MidiServerClientsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/midi-clients-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        m_socket = m_dir + "/midiserver.sock";
        m_env = { "ZELKFW_KERNEL_SOCKET=" + m_dir + "/kernel.sock", "ZELKFW_MIDISERVER_SOCKET=" + m_socket,
            "HOME=" + m_dir, "XDG_CONFIG_HOME=" + m_dir + "/config", "XDG_RUNTIME_DIR=" + m_dir };
        m_server = std::make_unique<ChildProcess>(
            std::vector<std::string> { ZELKFW_MIDISERVER, "--no-bundle", "--setup", m_dir + "/midi-setup.txt", "run" },
            m_env, ChildProcess::Input::Pipe);
        // It answers on standard input once its socket listens.
        ASSERT_TRUE(m_server->write_input("list\n"));
        ASSERT_TRUE(m_server->wait_for_stdout("ok", 20s)) << m_server->err();
    }
    void TearDown() override
    {
        m_server.reset();
        std::system(("rm -rf -- '" + m_dir + "'").c_str());
    }

    // A one-shot list through the running server, as a user runs it.
    testing_support::RunResult one_shot_list()
    {
        return testing_support::run_program({ ZELKFW_MIDISERVER, "--no-bundle", "list" }, 30s, m_env);
    }

    // A client the server serves: its list was answered.
    RawSocketClient served_client()
    {
        RawSocketClient client(m_socket);
        std::string line;
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(client.send("list\n"));
        EXPECT_TRUE(client.read_line(&line, 20s));
        EXPECT_EQ(line, "ok");
        return client;
    }

    std::string m_dir;
    std::string m_socket;
    std::vector<std::string> m_env;
    std::unique_ptr<ChildProcess> m_server;
};

TEST_F(MidiServerClientsTest, AClientPastTheCapIsToldSoAndClosedAndTheServerServesOn)
{
    std::vector<RawSocketClient> clients;
    for (size_t i = 0; i < kMaxClients; ++i)
        clients.push_back(served_client());
    ASSERT_FALSE(HasFailure());

    const std::string refusal = "error the MIDI server serves 64 clients at once; try again when one has finished\n";
    RawSocketClient extra(m_socket);
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.read_to_end(20s));
    EXPECT_EQ(extra.received(), refusal);

    // Many turned away at once: each is told so, with status 1, and none runs a server of its own
    // (which, with no kernel host here, would say that there is none), whether the refusal came
    // before its request went or after.
    std::vector<std::unique_ptr<ChildProcess>> turned_away;
    for (int i = 0; i < 30; ++i)
        turned_away.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string> { ZELKFW_MIDISERVER, "--no-bundle", "send", "1", "90" }, m_env));
    for (auto& client : turned_away) {
        EXPECT_EQ(client->wait(30s), 1) << client->err();
        EXPECT_EQ(client->err(), "zelkfw-midiserver: " + refusal.substr(6)) << client->err();
    }

    // One client leaves: another is served in its place (once the server has seen it go).
    clients.pop_back();
    testing_support::RunResult listed;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        listed = one_shot_list();
        if (listed.status == 0)
            break;
        std::this_thread::sleep_for(50ms); // polling the server's count of clients: nothing to wait on
    }
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(m_server->wait_for_stderr("zelkfw-midiserver: refused a client: 64 are served", 20s))
        << m_server->err();
}

TEST_F(MidiServerClientsTest, ALineLongerThanTheLimitGetsAnErrorAndTheConnectionEnds)
{
    const std::string too_long = "error a command line is at most 65536 bytes long";
    std::string long_send = "send 999";
    while (long_send.size() < kMaxLineBytes - 3)
        long_send += " 00";
    // "send " and the argument: 65,535 bytes.
    const std::string long_argument(kMaxLineBytes - 1 - 5, '9');
    struct Case {
        const char* name;
        std::string sent;
        std::string answer;
        bool closed;
    };
    const Case cases[] = {
        { "one byte past the limit, no newline", std::string(kMaxLineBytes + 1, 'a'), too_long, true },
        { "one byte past the limit, then its newline", std::string(kMaxLineBytes + 1, 'a') + "\n", too_long, true },
        { "a megabyte without a newline", std::string(1u << 20, 'x'), too_long, true },
        { "a send just within the limit is read whole", long_send + "\n", "error \"999\" is not a destination (see list)",
          false },
        { "a bad argument as long as a line may be is quoted in part", "send " + long_argument + "\n",
          "error \"" + long_argument.substr(0, 32) + "...\" (" + std::to_string(long_argument.size())
              + " bytes) is not a destination (see list)",
          false },
    };
    for (const Case& c : cases) {
        RawSocketClient client(m_socket);
        ASSERT_TRUE(client.connected()) << c.name;
        client.send(c.sent); // the server may close before it took all: what matters is its answer
        std::string line;
        EXPECT_TRUE(client.read_line(&line, 20s)) << c.name;
        EXPECT_EQ(line, c.answer) << c.name;
        if (c.closed) {
            EXPECT_TRUE(client.read_to_end(20s)) << c.name;
            EXPECT_EQ(client.received(), "") << c.name;
        } else {
            EXPECT_TRUE(client.send("list\n"));
            EXPECT_TRUE(client.read_line(&line, 20s)) << c.name;
            EXPECT_EQ(line, "ok") << c.name;
        }
        // The server reads no more of such a client and answers the next one at once.
        const auto listed = one_shot_list();
        EXPECT_EQ(listed.status, 0) << c.name << ": " << listed.err;
    }
    // No client was taken for one that does not read.
    EXPECT_EQ(m_server->err().find("did not read"), std::string::npos) << m_server->err();
}

// A second server started at the path after the first one's socket was removed (by a user,
// say): the first, stopping, leaves the second's socket, and the second serves on.
TEST_F(MidiServerClientsTest, AStoppingServerRemovesOnlyItsOwnSocket)
{
    ASSERT_EQ(::unlink(m_socket.c_str()), 0);
    ChildProcess second({ ZELKFW_MIDISERVER, "--no-bundle", "--setup", m_dir + "/second-setup.txt", "run" }, m_env,
                        ChildProcess::Input::Pipe);
    ASSERT_TRUE(second.write_input("list\n"));
    ASSERT_TRUE(second.wait_for_stdout("ok", 20s)) << second.err();

    m_server->close_input(); // the end of its commands, as "quit"
    EXPECT_EQ(m_server->wait(20s), 0) << m_server->err();
    const auto listed = one_shot_list();
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(::access(m_socket.c_str(), F_OK), 0) << "the second server's socket is gone";
}

} // namespace
