// What the programs make of a kernel host's answers that are not what a host sends: a reply that
// is not a reply is named as malformed (not as a host that closed the connection or does not
// answer), and a host's text is printed with its control characters written out, as is a running
// MIDI server's. The host (or MIDI server) is a stand-in that answers every request with the
// message the case gives.

#include "ProgramSandbox.h"
#include "ScriptedReplyHost.h"

#include <iokit/IOKitWire.h>
#include <simctl/SimControlProtocol.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A stand-in for a running MIDI server that answers every client's command line with `text`
// and closes the connection.
class ScriptedTextServer {
public:
    ScriptedTextServer(const std::string& path, std::string text)
        : m_text(std::move(text))
        , m_fd(testing_support::listen_unix(path, 16))
    {
        if (m_fd >= 0)
            m_acceptor = std::thread([this] { serve(); });
    }
    ~ScriptedTextServer()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        if (m_acceptor.joinable())
            m_acceptor.join();
        ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

private:
    void serve()
    {
        for (int client; (client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(client)) {
            // The command line first, so that the client's request went whole.
            std::string line;
            char c = 0;
            while (line.find('\n') == std::string::npos && ::read(client, &c, 1) == 1)
                line += c;
            [[maybe_unused]] ssize_t n = ::send(client, m_text.data(), m_text.size(), MSG_NOSIGNAL);
        }
    }

    std::string m_text;
    int m_fd;
    std::thread m_acceptor;
};

TEST(HostAnswerTest, MalformedRepliesAreNamedAndAHostsTextIsPrintedWithItsControlsEscaped)
{
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        uint32_t kind;
        std::vector<uint8_t> body; // for a MIDI server in place of the host: its text
        bool midi_server_answers;
        int status;
        std::string out;
        std::string err; // after the socket's path, when `named_socket`
        bool named_socket;
    };
    const std::vector<uint8_t> two_bytes { 1, 2 };
    const auto bytes_of = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    const Case cases[] = {
        { "zelkfw-sim: a list with escape sequences", { ZELKFW_SIM, "list" },
          simctl::kReply,
          simctl::make_reply(0, "guid:02c3a11001800001 zelk-i\x1b[2J\x1b]0;owned\a\n").body, false, 0,
          "guid:02c3a11001800001 zelk-i\\x1B[2J\\x1B]0;owned\\x07\n", "", false },
        { "zelkfw-sim: a refusal with escape sequences", { ZELKFW_SIM, "bus-reset" },
          simctl::kReply,
          simctl::make_reply(1, "no bus\r\x1b[1A\n").body, false, 1, "", "zelkfw-sim: no bus\\x0D\\x1B[1A\n", false },
        { "zelkfw-sim: a reply of another kind", { ZELKFW_SIM, "list" }, 0x1234, two_bytes, false, 1, "",
          " sent a malformed reply\n", true },
        { "zelkfw-sim: a reply too short for its status", { ZELKFW_SIM, "list" }, simctl::kReply, two_bytes,
          false, 1, "", " sent a malformed reply\n", true },
        { "zelkfw-midiserver: an IOKit reply without its header", { ZELKFW_MIDISERVER, "--no-bundle", "list" },
          iokit_wire::kReply, two_bytes, false, 1, "", " sent a malformed reply\n", true },
        { "zelkfw-midiserver: a MIDI server's list with control characters", { ZELKFW_MIDISERVER, "list" }, 0,
          bytes_of("device 1 driver \x1b[2J\x9b\r\b\n  name = \"\x1b]0;x\a\"\nok\n"), true, 0,
          "device 1 driver \\x1B[2J\\x9B\\x0D\\x08\n  name = \"\\x1B]0;x\\x07\"\n", "", false },
        { "zelkfw-midiserver: a MIDI server's error with control characters", { ZELKFW_MIDISERVER, "send", "4", "90" },
          0, bytes_of("error no\x1b[1A\x9b such\r\n"), true, 1, "",
          "zelkfw-midiserver: no\\x1B[1A\\x9B such\\x0D\n", false },
    };
    for (const Case& c : cases) {
        testing_support::ProgramSandbox sandbox("host-answer");
        ASSERT_TRUE(sandbox.ok());
        std::unique_ptr<testing_support::ScriptedReplyHost> host;
        std::unique_ptr<ScriptedTextServer> midi_server;
        if (c.midi_server_answers)
            midi_server = std::make_unique<ScriptedTextServer>(
                sandbox.path("midiserver.sock"), std::string(c.body.begin(), c.body.end()));
        else
            host = std::make_unique<testing_support::ScriptedReplyHost>(sandbox.socket(), c.kind, c.body);
        ASSERT_TRUE(midi_server ? midi_server->ok() : host->ok()) << c.name;
        const auto result = sandbox.run(c.argv, 30s);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
        EXPECT_EQ(result.out, c.out) << c.name;
        const std::string program = c.argv[0].substr(c.argv[0].rfind('/') + 1);
        EXPECT_EQ(result.err, c.named_socket ? program + ": the kernel host at " + sandbox.socket() + c.err : c.err)
            << c.name;
    }
}

} // namespace
