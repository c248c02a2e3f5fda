// zelkfw-sim as a user runs it: arguments are judged before the kernel host is asked, a host
// that does not answer is given up on, and GUIDs read the same way everywhere (16 hex digits).

#include "ProgramSandbox.h"
#include "SilentSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>

using namespace std::chrono_literals;

namespace {

class SimProgramTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_sandbox.ok()); }

    void start_host()
    {
        std::string why;
        ASSERT_TRUE(m_sandbox.start_host("zelk-i", &why)) << why;
    }

    testing_support::RunResult sim(std::vector<std::string> words)
    {
        words.insert(words.begin(), ZELKFW_SIM);
        return m_sandbox.run(words, 30s);
    }

    // The list once the host owns `count` mixers (it takes them some time after it starts).
    std::string wait_until_owned(size_t count);

    testing_support::ProgramSandbox m_sandbox { "sim-program" };
    const std::string& m_socket = m_sandbox.socket();
};

size_t owned_count(const std::string& listed);

std::string SimProgramTest::wait_until_owned(size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string listed = sim({ "list" }).out;
    while (owned_count(listed) < count && std::chrono::steady_clock::now() < deadline)
        listed = sim({ "list" }).out;
    return listed;
}

// No kernel host runs: each of these must be judged by zelkfw-sim itself (status 2), not sent.
TEST_F(SimProgramTest, BadArgumentsAreRefusedLocally)
{
    struct Case {
        std::vector<std::string> words;
        const char* named;
    };
    const Case cases[] = {
        { { "unplug", "xyz" }, "'xyz' is not a GUID" },
        { { "unplug", "12345678901234567" }, "is not a GUID" },
        { { "unplug", "guid:" }, "is not a GUID" },
        { { "unplug", "-1" }, "-1" },
        { { "notify", "0x", "1" }, "is not a GUID" },
        { { "notify", "02c3a11001800001", "0x100000000" }, "is not a quadlet" },
        { { "notify", "02c3a11001800001", "ten" }, "is not a quadlet" },
        { { "fault", "nope", "clear" }, "is not a GUID" },
        { { "fault", "02c3a11001800001", "explode" }, "fail, lose, lose-response, delay or clear" },
        { { "plug", "zelk-ii" }, "unknown product 'zelk-ii'" },
        { { "plug", "quennet+dual-wire+loopback" }, "unknown product" },
        { { "plug", "" }, "unknown product" },
        { { "plug" }, "PRODUCT" },
        { { "list", "--verbose" }, "--verbose" },
        { { "--timeout", "0", "list" }, "--timeout" },
        { { "--timeout", "inf", "list" }, "--timeout" },
        { { "isoch", "now" }, "now" },
        { { "reboot" }, "reboot" },
        { {}, "subcommand" },
    };
    for (const Case& c : cases) {
        const auto result = sim(c.words);
        std::string line;
        for (const std::string& w : c.words)
            line += w + " ";
        EXPECT_EQ(result.status, 2) << line << ": " << result.err;
        EXPECT_NE(result.err.find(c.named), std::string::npos) << line << ": " << result.err;
        EXPECT_EQ(result.err.find("cannot reach"), std::string::npos) << line << ": " << result.err;
    }
}

TEST_F(SimProgramTest, AHostThatDoesNotAnswerIsGivenUpOn)
{
    testing_support::SilentSocket silent(m_socket);
    ASSERT_TRUE(silent.ok());

    const auto result = sim({ "--timeout", "0.5", "list" });
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("did not answer within 0.5 s"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(m_socket), std::string::npos) << result.err;
}

TEST_F(SimProgramTest, GuidsAreSixteenHexDigitsAndShorterFormsAreAccepted)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    const std::regex guid_field("guid:([0-9a-f]+)");
    const auto plugged = sim({ "plug", "quennet" });
    ASSERT_EQ(plugged.status, 0) << plugged.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(plugged.out, match, guid_field)) << plugged.out;
    const std::string guid = match[1].str();
    EXPECT_EQ(guid.size(), 16u) << plugged.out;

    const auto listed = sim({ "list" });
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (std::sregex_iterator it(listed.out.begin(), listed.out.end(), guid_field), end; it != end; ++it)
        EXPECT_EQ((*it)[1].str().size(), 16u) << listed.out;
    EXPECT_NE(listed.out.find("guid:" + guid), std::string::npos) << listed.out;

    // The form list prints, with "guid:", and without leading zeros all name the same mixer.
    const std::string short_form = guid.substr(guid.find_first_not_of('0'));
    ASSERT_EQ(sim({ "fault", "guid:" + guid, "clear" }).status, 0);
    ASSERT_EQ(sim({ "fault", short_form, "clear" }).status, 0);
    const auto unplugged = sim({ "unplug", short_form });
    EXPECT_EQ(unplugged.status, 0) << unplugged.err;
    EXPECT_EQ(unplugged.out, "unplugged guid:" + guid + "\n");

    // Well formed but not on the bus: the kernel host says so, whatever the command.
    for (const std::vector<std::string>& words : { std::vector<std::string> { "unplug", guid },
                                                   std::vector<std::string> { "notify", guid, "0x10" },
                                                   std::vector<std::string> { "fault", guid, "clear" } }) {
        const auto gone = sim(words);
        EXPECT_EQ(gone.status, 1) << words[0];
        EXPECT_EQ(gone.err, "zelkfw-sim: no mixer with guid " + guid + "\n") << words[0];
    }
}

// The lines of a list that show mixers (not the host's own first line).
std::vector<std::string> mixer_lines(const std::string& listed)
{
    std::vector<std::string> lines;
    std::istringstream text(listed);
    for (std::string line; std::getline(text, line);)
        if (line.rfind("guid:", 0) == 0)
            lines.push_back(line);
    return lines;
}

size_t owned_count(const std::string& listed)
{
    size_t count = 0;
    for (const std::string& line : mixer_lines(listed))
        count += line.find(" owner this host (") != std::string::npos;
    return count;
}

// `plug && list`: the list shows the driver owning the new mixer and the ones it owned before,
// whose owners the plug's bus reset took away; a node the driver refuses is not waited for.
TEST_F(SimProgramTest, PlugReturnsOnceTheDriverOwnsTheMixersAgain)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_EQ(owned_count(wait_until_owned(1)), 1u);

    const auto plugged = sim({ "plug", "zelk-i" });
    ASSERT_EQ(plugged.status, 0) << plugged.err;
    EXPECT_EQ(plugged.err, "");
    std::string listed = sim({ "list" }).out;
    EXPECT_EQ(mixer_lines(listed).size(), 2u) << listed;
    EXPECT_EQ(owned_count(listed), 2u) << listed;

    const auto refused = sim({ "plug", "unsupported" });
    ASSERT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.err, "") << "waited for a node the driver never owns";
    listed = sim({ "list" }).out;
    EXPECT_EQ(mixer_lines(listed).size(), 3u) << listed;
    EXPECT_EQ(owned_count(listed), 2u) << listed;
    EXPECT_NE(listed.find("owner none"), std::string::npos) << listed;
}

// A mixer the driver does not take (it has room for five): plug gives up waiting at its limit and
// names the mixer, and the plug itself stands.
TEST_F(SimProgramTest, PlugSaysWhichMixerTheDriverHasNotTakenByItsLimit)
{
    std::string why;
    ASSERT_TRUE(m_sandbox.start_host("zelk-i,zelk-i,zelk-i,zelk-i,zelk-i", &why)) << why;
    ASSERT_EQ(owned_count(wait_until_owned(5)), 5u);

    const auto plugged = sim({ "plug", "quennet" });
    ASSERT_EQ(plugged.status, 0) << plugged.err;
    const std::string guid = plugged.out.substr(plugged.out.find("guid:") + 5, 16);
    EXPECT_EQ(plugged.err, "zelkfw-sim: the driver has not taken guid:" + guid
                               + " within 10 s ('zelkfw-sim list' shows its owner)\n");
    const std::string listed = sim({ "list" }).out;
    EXPECT_EQ(mixer_lines(listed).size(), 6u) << listed;
    EXPECT_EQ(owned_count(listed), 5u) << listed;
}

// The isochronous counters of a host whose driver streams one mixer: every counter is there, and
// the cycles, the packets and the time the simulated hardware spent on them move on.
TEST_F(SimProgramTest, TheIsochronousCountersMoveWhileAMixerStreams)
{
    ASSERT_NO_FATAL_FAILURE(start_host());
    auto counters = [&] {
        const auto result = sim({ "isoch" });
        EXPECT_EQ(result.status, 0) << result.err;
        std::map<std::string, uint64_t> values;
        std::istringstream lines(result.out);
        std::string name;
        uint64_t value = 0;
        while (lines >> name >> value)
            values[name] = value;
        return values;
    };
    const std::map<std::string, uint64_t> first = counters();
    for (const char* name : { "cycles_run", "cycles_skipped", "host_packets_sent", "device_packets_sent",
                              "callbacks_run", "callbacks_lost", "cycles_ns" })
        EXPECT_EQ(first.count(name), 1u) << name;

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::map<std::string, uint64_t> later = first;
    auto moved = [&](const char* name) { return later[name] > first.at(name); };
    while (!(moved("cycles_run") && moved("device_packets_sent") && moved("host_packets_sent")
               && moved("callbacks_run") && moved("cycles_ns"))
        && std::chrono::steady_clock::now() < deadline)
        later = counters();
    EXPECT_TRUE(moved("cycles_run") && moved("device_packets_sent") && moved("host_packets_sent")
        && moved("callbacks_run") && moved("cycles_ns"));
}

} // namespace
