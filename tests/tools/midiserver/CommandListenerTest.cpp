// The MIDI server's command socket in this process, on a server without drivers. A client for
// which no thread can be made is told so and closed; the listener goes on, and the next client
// is served. Thread creation fails through the listener's thread starter, as it does when the
// user's process limit is reached.

#include "CommandSocket.h"
#include "RawSocketClient.h"

#include <coremidi/MidiServer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::RawSocketClient;

namespace {

class CommandListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/command-listener-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        m_path = m_dir + "/midiserver.sock";
        std::string error;
        m_server = coremidi::MidiServer::create({}, &error);
        ASSERT_TRUE(m_server) << error;
        m_server->start();
    }
    void TearDown() override
    {
        m_listener.reset();
        m_server.reset();
        std::system(("rm -rf -- '" + m_dir + "'").c_str());
    }

    std::string m_dir;
    std::string m_path;
    std::unique_ptr<coremidi::MidiServer> m_server;
    std::unique_ptr<CommandListener> m_listener;
};

TEST_F(CommandListenerTest, AClientForWhichNoThreadCanBeMadeIsRefusedAndTheNextIsServed)
{
    // The first thread cannot be made, the ones after can.
    std::atomic<int> asked { 0 };
    auto start_thread = [&](std::function<void()> serve) {
        if (asked++ == 0)
            throw std::system_error(EAGAIN, std::generic_category(), "no thread");
        CommandListener::start_detached(std::move(serve));
    };
    std::string error;
    m_listener = CommandListener::start(*m_server, m_path, &error, start_thread);
    ASSERT_TRUE(m_listener) << error;

    RawSocketClient refused(m_path);
    ASSERT_TRUE(refused.connected());
    EXPECT_TRUE(refused.read_to_end(20s));
    EXPECT_EQ(refused.received(), "error the MIDI server cannot serve another client now: no thread: "
                                  + std::generic_category().message(EAGAIN) + "\n");

    RawSocketClient served(m_path);
    ASSERT_TRUE(served.connected());
    ASSERT_TRUE(served.send("list\n"));
    std::string line;
    EXPECT_TRUE(served.read_line(&line, 20s));
    EXPECT_EQ(line, "ok");
    EXPECT_EQ(asked.load(), 2);
}

} // namespace
