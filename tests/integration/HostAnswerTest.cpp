// What the programs make of a kernel host's answers that are not what a host sends: a reply that
// is not a reply is named as malformed (not as a host that closed the connection or does not
// answer), and a host's text is printed with its control characters written out. The host is a
// stand-in that answers every request with the message the case gives.

#include "ProgramSandbox.h"
#include "ScriptedReplyHost.h"

#include <iokit/IOKitWire.h>
#include <simctl/SimControlProtocol.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(HostAnswerTest, MalformedRepliesAreNamedAndAHostsTextIsPrintedWithItsControlsEscaped)
{
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        uint32_t kind;
        std::vector<uint8_t> body;
        int status;
        std::string out;
        std::string err; // after the socket's path, when `named_socket`
        bool named_socket;
    };
    const std::vector<uint8_t> two_bytes { 1, 2 };
    const Case cases[] = {
        { "zelkfw-sim: a list with escape sequences", { ZELKFW_SIM, "list" },
          simctl::kReply,
          simctl::make_reply(0, "guid:02c3a11001800001 zelk-i\x1b[2J\x1b]0;owned\a\n").body, 0,
          "guid:02c3a11001800001 zelk-i\\x1B[2J\\x1B]0;owned\\x07\n", "", false },
        { "zelkfw-sim: a refusal with escape sequences", { ZELKFW_SIM, "bus-reset" },
          simctl::kReply,
          simctl::make_reply(1, "no bus\r\x1b[1A\n").body, 1, "", "zelkfw-sim: no bus\\x0D\\x1B[1A\n", false },
        { "zelkfw-sim: a reply of another kind", { ZELKFW_SIM, "list" }, 0x1234, two_bytes, 1, "",
          " sent a malformed reply\n", true },
        { "zelkfw-sim: a reply too short for its status", { ZELKFW_SIM, "list" }, simctl::kReply, two_bytes,
          1, "", " sent a malformed reply\n", true },
        { "zelkfw-midiserver: an IOKit reply without its header", { ZELKFW_MIDISERVER, "--no-bundle", "list" },
          iokit_wire::kReply, two_bytes, 1, "", " sent a malformed reply\n", true },
    };
    for (const Case& c : cases) {
        testing_support::ProgramSandbox sandbox("host-answer");
        ASSERT_TRUE(sandbox.ok());
        testing_support::ScriptedReplyHost host(sandbox.socket(), c.kind, c.body);
        ASSERT_TRUE(host.ok()) << c.name;
        const auto result = sandbox.run(c.argv, 30s);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.err;
        EXPECT_EQ(result.out, c.out) << c.name;
        const std::string program = c.argv[0].substr(c.argv[0].rfind('/') + 1);
        EXPECT_EQ(result.err, c.named_socket ? program + ": the kernel host at " + sandbox.socket() + c.err : c.err)
            << c.name;
    }
}

} // namespace
