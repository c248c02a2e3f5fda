// The MIDI plug-in end to end: zelkfw-kerneld with a looping-back mixer, zelkfw-midiserver loading
// the plug-in and driven over its standard input, zelkfw-sim plugging and unplugging mixers.

#include "ChildProcess.h"
#include "MidiServerSession.h"
#include "RawSocketClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::ChildProcess;

namespace {

using Bytes = testing_support::MidiBytes;
using testing_support::ListedMidiDevice;
using testing_support::midi_hex;
using testing_support::MidiPacket;
using testing_support::MidiServerSession;

const ListedMidiDevice* find_by_guid(const std::vector<ListedMidiDevice>& devices, const std::string& guid)
{
    for (const ListedMidiDevice& device : devices)
        if (device.properties.count("SornGUID") && device.properties.at("SornGUID") == "\"" + guid + "\"")
            return &device;
    return nullptr;
}

uint64_t monotonic_ns()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

class MidiPluginIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/midi-integration-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        m_env = { "ZELKFW_KERNEL_SOCKET=" + m_dir + "/kernel.sock",
            "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock" };
        m_host = std::make_unique<ChildProcess>(std::vector<std::string> { ZELKFW_KERNELD, "--mixers",
                                                    mixers(), "--log", m_dir + "/kernel.log" },
            m_env);
        ASSERT_TRUE(m_host->wait_for_stdout("zelkfw-kerneld: ready", 20s)) << m_host->err();
    }
    void TearDown() override
    {
        m_server.reset();
        m_host.reset();
        std::system(("rm -rf -- '" + m_dir + "'").c_str());
    }

    // The kernel host's --mixers list.
    virtual std::string mixers() const { return "zelk-i+loopback"; }

    void start_server()
    {
        m_server = std::make_unique<MidiServerSession>(ZELKFW_MIDISERVER, m_dir + "/midi-setup.txt", m_env);
    }

    ChildProcess& server() { return m_server->process(); }

    // Runs one command line and waits for its "ok".
    void command(const std::string& line) { ASSERT_TRUE(m_server->command(line)) << m_server->why(); }

    std::vector<ListedMidiDevice> list()
    {
        std::vector<ListedMidiDevice> devices = m_server->list();
        EXPECT_EQ(m_server->failure(), "") << m_server->why();
        return devices;
    }

    // Lists until `ready` holds for the devices listed, at most `limit`.
    template <typename Ready>
    std::vector<ListedMidiDevice> list_until(Ready ready, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<ListedMidiDevice> devices = list();
        while (!ready(devices) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(250ms);   // polling a child's state: nothing to wait on
            devices = list();
        }
        return devices;
    }

    // Sends a clock byte to the device's first destination until one comes back from its first
    // source (monitored), at most `limit`. A device may be listed before streaming has settled:
    // until the driver's first restart has built its streams, nothing goes out or comes back.
    bool wait_until_midi_flows(const ListedMidiDevice& device, std::chrono::milliseconds limit)
    {
        const std::string send = "send " + std::to_string(device.destinations[0]) + midi_hex({ 0xF8 });
        const unsigned source = device.sources[0];
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const size_t from = server().out().size();
            if (!m_server->command(send))
                return false;
            auto echoed = [&](const std::string& out) {
                return !testing_support::parse_midi_packets(out.substr(from), source).empty();
            };
            if (server().wait_for_stdout_until(echoed, 1s))
                return true;
        }
        return false;
    }

    std::string sim(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv { ZELKFW_SIM };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto result = testing_support::run_program(argv, 20s, m_env);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        return result.out;
    }

public:
    const std::vector<std::string>& env() const { return m_env; }

protected:
    std::string m_dir;
    std::vector<std::string> m_env;
    std::unique_ptr<ChildProcess> m_host;
    std::unique_ptr<MidiServerSession> m_server;
};

class TwoMixerMidiTest : public MidiPluginIntegrationTest {
protected:
    std::string mixers() const override { return "zelk-i+loopback,zelk-i+loopback"; }
};

} // namespace

TEST_F(MidiPluginIntegrationTest, EveryByteSentComesBackFromTheMatchingSourceInOrder)
{
    start_server();
    std::vector<ListedMidiDevice> devices = list();
    ASSERT_EQ(devices.size(), 1u) << server().out() << server().err();
    ListedMidiDevice& mixer = devices[0];
    EXPECT_EQ(mixer.properties["SornVersion"], "1");
    EXPECT_EQ(mixer.properties["SornIndex"], "0");
    EXPECT_EQ(mixer.properties["offline"], "0");
    ASSERT_FALSE(mixer.sources.empty());
    ASSERT_FALSE(mixer.destinations.empty());
    const unsigned source = mixer.sources[0];
    const std::string destination = std::to_string(mixer.destinations[0]);
    command("monitor " + std::to_string(source));

    const uint64_t start = monotonic_ns();
    // Notes with running status; a clock byte inside a note; a system exclusive message of 1000
    // bytes.
    command("send " + destination + midi_hex({ 0x90, 0x3C, 0x7F, 0x3E, 0x7F, 0x40, 0x00 }));
    command("send " + destination + midi_hex({ 0x90, 0x41, 0xF8, 0x7F }));
    Bytes sysex { 0xF0 };
    for (int i = 0; i < 998; ++i)
        sysex.push_back((i * 7) & 0x7F);
    sysex.push_back(0xF7);
    command("send " + destination + midi_hex(sysex));

    std::vector<Bytes> expected { { 0x90, 0x3C, 0x7F }, { 0x90, 0x3E, 0x7F }, { 0x90, 0x40, 0x00 }, { 0xF8 },
        { 0x90, 0x41, 0x7F } };
    size_t expected_bytes = sysex.size();
    for (const Bytes& packet : expected)
        expected_bytes += packet.size();
    auto received_all = [&](const std::string& out) {
        return testing_support::received_midi_bytes(out, source).size() >= expected_bytes;
    };
    EXPECT_TRUE(server().wait_for_stdout_until(received_all, 30s)) << server().out();
    const uint64_t end = monotonic_ns();

    std::vector<MidiPacket> packets = testing_support::parse_midi_packets(server().out(), source);
    ASSERT_GE(packets.size(), expected.size() + 4) << server().out();
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(packets[i].bytes, expected[i]) << "packet " << i;
    // The system exclusive message in chunks of at most 256 bytes, together intact.
    Bytes joined;
    for (size_t i = expected.size(); i < packets.size(); ++i) {
        EXPECT_LE(packets[i].bytes.size(), 256u);
        joined.insert(joined.end(), packets[i].bytes.begin(), packets[i].bytes.end());
    }
    EXPECT_EQ(joined, sysex);

    // Time stamps: set, in the order the bytes arrived, never later than their delivery, and
    // no further apart than the exchange took.
    for (const MidiPacket& packet : packets) {
        EXPECT_GT(packet.time, 0u);
        EXPECT_LE(packet.time, end);
    }
    for (size_t i = 1; i < packets.size(); ++i) {
        // The clock byte comes out at once, ahead of the note it interrupted (stamped at its 0x90).
        if (packets[i - 1].bytes == Bytes { 0xF8 })
            EXPECT_LE(packets[i].time, packets[i - 1].time);
        else
            EXPECT_GE(packets[i].time, packets[i - 1].time) << "packet " << i;
    }
    EXPECT_LE(packets.back().time - packets.front().time, end - start);
    EXPECT_EQ(server().err().find("Zelk FireWire MIDI Driver:"), std::string::npos) << server().err();
}

// The stamp of a received packet is host time (the client's clock) at the bytes' arrival, not
// some other time base of the kernel host: it falls between the host time just before the send
// and the host time at which the monitor printed the packet.
TEST_F(MidiPluginIntegrationTest, AReceivedPacketIsStampedWithTheHostTimeOfItsArrival)
{
    // The bus runs the cycles that have begun in batches 8 ms apart, so a packet may go out in a
    // cycle that nominally began up to that long before the byte was queued; the margin covers it.
    constexpr uint64_t kCycleLagNs = 10'000'000;

    start_server();
    std::vector<ListedMidiDevice> devices = list();
    ASSERT_EQ(devices.size(), 1u) << server().out() << server().err();
    ASSERT_FALSE(devices[0].sources.empty());
    ASSERT_FALSE(devices[0].destinations.empty());
    const unsigned source = devices[0].sources[0];
    command("monitor " + std::to_string(source));

    const uint64_t before = monotonic_ns();
    command("send " + std::to_string(devices[0].destinations[0]) + midi_hex({ 0x90, 0x3C, 0x7F }));
    auto received = [&](const std::string& out) { return !testing_support::parse_midi_packets(out, source).empty(); };
    ASSERT_TRUE(server().wait_for_stdout_until(received, 30s)) << server().out();
    const uint64_t after = monotonic_ns();

    const MidiPacket packet = testing_support::parse_midi_packets(server().out(), source)[0];
    EXPECT_EQ(packet.bytes, (Bytes { 0x90, 0x3C, 0x7F }));
    EXPECT_GE(packet.time + kCycleLagNs, before) << "stamped " << (before - packet.time) << " ns before the send";
    EXPECT_LE(packet.time, after) << "stamped " << (packet.time - after) << " ns after it was printed";
}

// A note stamped 300 ms ahead is held by the driver until it is due, then sent. What is queued
// after it on the same port waits behind it (a port's bytes leave in the order queued); another
// mixer's port is not held up.
TEST_F(TwoMixerMidiTest, AStampedNoteIsSentWhenDueAndHoldsBackOnlyWhatFollowsItOnItsPort)
{
    constexpr uint64_t kDelayNs = 300'000'000;
    // The driver sends a stamped byte up to 4 ms ahead of its time, reckoned from the interrupt
    // time of the callback that fills its packet; 2 ms more of slack.
    constexpr uint64_t kEarlyAllowanceNs = 6'000'000;
    // Loose enough for a loaded machine, tight enough to tell a held byte from a lost stamp.
    constexpr uint64_t kLateAllowanceNs = 100'000'000;

    start_server();
    std::vector<ListedMidiDevice> devices = list_until([](const std::vector<ListedMidiDevice>& d) {
        return d.size() == 2 && !d[0].sources.empty() && !d[1].sources.empty();
    }, 20s);
    ASSERT_EQ(devices.size(), 2u) << server().out() << server().err();
    for (const ListedMidiDevice& device : devices) {
        ASSERT_FALSE(device.destinations.empty());
        command("monitor " + std::to_string(device.sources[0]));
        ASSERT_TRUE(wait_until_midi_flows(device, 20s)) << server().out() << server().err();
    }
    const unsigned held_source = devices[0].sources[0];
    const unsigned other_source = devices[1].sources[0];
    const std::string held_destination = std::to_string(devices[0].destinations[0]);
    // What comes back from here on, without a late echo of a clock byte sent above.
    const size_t from = server().out().size();
    auto received = [from](const std::string& out, unsigned source) {
        std::vector<MidiPacket> packets = testing_support::parse_midi_packets(out.substr(from), source);
        packets.erase(std::remove_if(packets.begin(), packets.end(),
                          [](const MidiPacket& p) { return p.bytes == Bytes { 0xF8 }; }),
            packets.end());
        return packets;
    };

    const uint64_t before = monotonic_ns();
    command("send " + held_destination + " --in " + std::to_string(kDelayNs / 1'000'000)
        + midi_hex({ 0x90, 0x3C, 0x7F }));
    const uint64_t stamped_by = monotonic_ns();
    command("send " + held_destination + midi_hex({ 0x80, 0x3C, 0x00 }));
    command("send " + std::to_string(devices[1].destinations[0]) + midi_hex({ 0x90, 0x3E, 0x7F }));

    auto received_all = [&](const std::string& out) {
        return received(out, held_source).size() >= 2 && !received(out, other_source).empty();
    };
    ASSERT_TRUE(server().wait_for_stdout_until(received_all, 10s)) << server().out() << server().err();

    // The server stamped the note with a time in [due_min, due_max].
    const uint64_t due_min = before + kDelayNs;
    const uint64_t due_max = stamped_by + kDelayNs;
    const std::vector<MidiPacket> held = received(server().out(), held_source);
    ASSERT_EQ(held.size(), 2u) << server().out();
    EXPECT_EQ(held[0].bytes, (Bytes { 0x90, 0x3C, 0x7F }));
    EXPECT_EQ(held[1].bytes, (Bytes { 0x80, 0x3C, 0x00 }));
    for (const MidiPacket& packet : held) {
        EXPECT_GE(packet.time + kEarlyAllowanceNs, due_min)
            << "came back " << (due_min - packet.time) / 1000 << " us before it was due";
        EXPECT_LE(packet.time, due_max + kLateAllowanceNs)
            << "came back " << (packet.time - due_max) / 1000 << " us after it was due";
    }
    const MidiPacket other = received(server().out(), other_source)[0];
    EXPECT_EQ(other.bytes, (Bytes { 0x90, 0x3E, 0x7F }));
    EXPECT_LT(other.time + kEarlyAllowanceNs, due_min) << "held back by another mixer's pending note";
    EXPECT_EQ(server().err().find("Zelk FireWire MIDI Driver:"), std::string::npos) << server().err();
}

TEST_F(MidiPluginIntegrationTest, DevicesFollowPlugsAndAreFoundAgainByTheirGUIDAfterARestart)
{
    start_server();
    std::vector<ListedMidiDevice> devices = list();
    ASSERT_EQ(devices.size(), 1u) << server().out() << server().err();
    const std::string first_guid = devices[0].properties["SornGUID"].substr(1, 16);
    const unsigned first_id = devices[0].id;

    // A second mixer of the same product: a second device, "SornIndex" 1, online.
    sim({ "plug", "zelk-i+loopback" });
    devices = list_until([](const std::vector<ListedMidiDevice>& d) {
        return d.size() == 2 && d[1].properties.count("offline") && d[1].properties.at("offline") == "0";
    }, 20s);
    ASSERT_EQ(devices.size(), 2u) << server().out() << server().err();
    const ListedMidiDevice second = devices[1];
    EXPECT_EQ(second.properties.at("SornIndex"), "1");
    EXPECT_EQ(second.properties.at("name"), "\"Zelk FireWire 2\"");
    EXPECT_FALSE(second.sources.empty());
    const std::string second_guid = second.properties.at("SornGUID").substr(1, 16);
    EXPECT_NE(second_guid, first_guid);

    // Unplugged: marked offline, kept; the first mixer stays online.
    sim({ "unplug", second_guid });
    devices = list_until([&](const std::vector<ListedMidiDevice>& d) {
        const ListedMidiDevice* gone = find_by_guid(d, second_guid);
        return gone && gone->properties.at("offline") == "1";
    }, 20s);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(find_by_guid(devices, second_guid)->properties.at("offline"), "1");
    EXPECT_EQ(find_by_guid(devices, first_guid)->properties.at("offline"), "0");

    ASSERT_TRUE(server().write_input("quit\n"));
    ASSERT_EQ(server().wait(30s), 0) << server().err();

    // Rename the first device in the saved setup: it must still be recognised by its GUID.
    std::string setup_path = m_dir + "/midi-setup.txt";
    std::ifstream in(setup_path);
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    std::string setup = text.str();
    const std::string old_name = "string name Zelk FireWire\n";
    ASSERT_NE(setup.find(old_name), std::string::npos) << setup;
    setup.replace(setup.find(old_name), old_name.size(), "string name Studio Left\n");
    std::ofstream(setup_path) << setup;

    start_server();
    devices = list();
    ASSERT_EQ(devices.size(), 2u) << server().out() << server().err();
    const ListedMidiDevice* first = find_by_guid(devices, first_guid);
    const ListedMidiDevice* absent = find_by_guid(devices, second_guid);
    ASSERT_TRUE(first && absent);
    EXPECT_EQ(first->id, first_id);
    EXPECT_EQ(first->properties.at("name"), "\"Studio Left\"");
    EXPECT_EQ(first->properties.at("offline"), "0");
    EXPECT_EQ(absent->id, second.id);
    EXPECT_EQ(absent->properties.at("SornIndex"), "1");
    EXPECT_EQ(absent->properties.at("offline"), "1");
}

// A node that is no mixer, and a mixer without MIDI ports, each get their one pass (or two), not a
// train of repeats on the watcher's thread: MIDI to a mixer flows on meanwhile, the mixer without
// ports gets no device, a mixer unplugged right after them is marked offline without waiting
// behind their passes, and a mixer plugged in later is published with its ports. (The passes used
// to be repeated for about 3.65 s per arrival on the watcher's thread, one arrival after the
// other, so the unplugging went unnoticed for over 7 s.)
TEST_F(TwoMixerMidiTest, ANodeThatIsNoMixerAndAMixerWithoutMIDIPortsHoldUpNeitherMIDINorTheWatcher)
{
    // The arrivals used to hold the watcher for over 7 s of sleeping alone, however idle the
    // machine; now their settling delays and passes take about 1.5 s on an idle one.
    constexpr long long kNoticedWithinMs = 6000;

    start_server();
    std::vector<ListedMidiDevice> devices = list_until([](const std::vector<ListedMidiDevice>& d) {
        return d.size() == 2 && !d[0].sources.empty() && !d[1].sources.empty();
    }, 20s);
    ASSERT_EQ(devices.size(), 2u) << server().out() << server().err();
    const ListedMidiDevice first = devices[0];
    const std::string second = devices[1].properties.at("SornGUID").substr(1, 16);
    ASSERT_FALSE(first.destinations.empty());
    command("monitor " + std::to_string(first.sources[0]));
    ASSERT_TRUE(wait_until_midi_flows(first, 20s)) << server().out() << server().err();

    auto guid_of = [](const std::string& plugged) {
        const size_t at = plugged.find("guid:");
        return at == std::string::npos ? std::string() : plugged.substr(at + 5, 16);
    };
    sim({ "plug", "unsupported" });
    const std::string portless = guid_of(sim({ "plug", "zelk-i+no-midi" }));
    ASSERT_EQ(portless.size(), 16u);
    sim({ "unplug", second });
    const auto unplugged = std::chrono::steady_clock::now();

    devices = list_until([&](const std::vector<ListedMidiDevice>& d) {
        const ListedMidiDevice* gone = find_by_guid(d, second);
        return gone && gone->properties.at("offline") == "1";
    }, 20s);
    const auto noticed = std::chrono::steady_clock::now();
    ASSERT_NE(find_by_guid(devices, second), nullptr);
    EXPECT_EQ(find_by_guid(devices, second)->properties.at("offline"), "1");
    const long long noticedMs = std::chrono::duration_cast<std::chrono::milliseconds>(noticed - unplugged).count();
    EXPECT_LT(noticedMs, kNoticedWithinMs) << "the unplugging waited behind the arrivals' passes";
    EXPECT_EQ(find_by_guid(devices, portless), nullptr) << "a mixer without MIDI ports has no device";
    // The first mixer's MIDI goes on (across the restarts the arrivals caused).
    EXPECT_TRUE(wait_until_midi_flows(first, 10s)) << server().out() << server().err();

    // A mixer with ports that comes now is published with them, and its MIDI flows.
    const std::string third = guid_of(sim({ "plug", "quennet+loopback" }));
    devices = list_until([&](const std::vector<ListedMidiDevice>& d) {
        const ListedMidiDevice* device = find_by_guid(d, third);
        return device && device->properties.at("offline") == "0" && !device->sources.empty();
    }, 20s);
    const ListedMidiDevice* added = find_by_guid(devices, third);
    ASSERT_TRUE(added) << server().out() << server().err();
    ASSERT_FALSE(added->destinations.empty());
    EXPECT_EQ(find_by_guid(devices, portless), nullptr);
    command("monitor " + std::to_string(added->sources[0]));
    EXPECT_TRUE(wait_until_midi_flows(*added, 20s)) << server().out() << server().err();
    EXPECT_EQ(server().err().find("Zelk FireWire MIDI Driver:"), std::string::npos) << server().err();
}

TEST_F(MidiPluginIntegrationTest, WithoutTheKernelHostAOneShotCommandFailsAndTheServerRunsOn)
{
    std::vector<std::string> env = m_env;
    env[0] = "ZELKFW_KERNEL_SOCKET=" + m_dir + "/nobody.sock";
    auto result = testing_support::run_program(
        { ZELKFW_MIDISERVER, "--setup", m_dir + "/midi-setup.txt", "list" }, 20s, env);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zelkfw-midiserver: no kernel host at " + m_dir
            + "/nobody.sock: No such file or directory (is zelkfw-kerneld running?)\n");
    EXPECT_NE(::access((m_dir + "/midi-setup.txt").c_str(), F_OK), 0) << "a failed command wrote the setup";

    // A server runs on without one, the plug-in's complaint on standard error and its banner in
    // the server's log beside the setup file.
    result = testing_support::run_program(
        { ZELKFW_MIDISERVER, "--setup", m_dir + "/midi-setup.txt", "run" }, 20s, env);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Zelk FireWire MIDI Driver: Could not connect to the driver.\n");
    std::ifstream log(m_dir + "/midiserver.log");
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_EQ(line.rfind("Zelk FireWire MIDI Driver - 4.1.0.14624 - ", 0), 0u) << line;
}

namespace {

// One-shot zelkfw-midiserver commands with the test's setup file and kernel socket.
class MidiProgramTest : public MidiPluginIntegrationTest {
public:
    std::vector<std::string> program(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), { ZELKFW_MIDISERVER, "--setup", m_dir + "/midi-setup.txt" });
        return arguments;
    }
protected:
    testing_support::RunResult one_shot(std::vector<std::string> arguments)
    {
        return testing_support::run_program(program(std::move(arguments)), 30s, m_env);
    }
    // The mixer's first source and destination, with the mixer online.
    void find_mixer(unsigned* source, std::string* destination)
    {
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            const auto run = one_shot({ "list" });
            const std::vector<ListedMidiDevice> devices = testing_support::parse_midi_list(run.out);
            if (devices.size() == 1 && !devices[0].sources.empty() && !devices[0].destinations.empty()) {
                *source = devices[0].sources[0];
                *destination = std::to_string(devices[0].destinations[0]);
                return;
            }
            std::this_thread::sleep_for(250ms); // polling a child's state: nothing to wait on
        }
        FAIL() << "no mixer listed";
    }
};

// With the MIDI server running (true) or not.
class MidiOneShotTest : public MidiProgramTest, public ::testing::WithParamInterface<bool> {};

// Sends one-shot `send`s of a clock byte until `monitor` prints one: the monitor is listening.
bool wait_until_monitored(MidiProgramTest& test, ChildProcess& monitor, unsigned source, const std::string& destination);

} // namespace

// A one-shot send beside a monitor in another process: with a MIDI server running the commands
// are its clients; without one each opens its own connection. Either way every send exits 0
// once its bytes are on their way and each arrives; a one-shot list does not stop the monitor.
TEST_P(MidiOneShotTest, SendsBesideAMonitorInAnotherProcessAllArriveAndAListStopsNothing)
{
    const bool with_server = GetParam();
    if (with_server)
        start_server();
    unsigned source = 0;
    std::string destination;
    ASSERT_NO_FATAL_FAILURE(find_mixer(&source, &destination));
    ChildProcess monitor(program({ "monitor", std::to_string(source) }), m_env);
    ASSERT_TRUE(wait_until_monitored(*this, monitor, source, destination)) << monitor.out() << monitor.err();

    const size_t from = monitor.out().size();
    Bytes expected;
    for (int i = 0; i < 6; ++i) {
        const Bytes note { 0x90, 0x30 + i, 0x40 + i };
        std::vector<std::string> arguments { "send", destination };
        for (int b : note)
            arguments.push_back(midi_hex({ b }).substr(1));
        const auto sent = one_shot(arguments);
        EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
        expected.insert(expected.end(), note.begin(), note.end());
        if (i == 2) {
            const auto listed = one_shot({ "list" });
            EXPECT_EQ(listed.status, 0) << listed.err;
        }
    }
    auto all = [&](const std::string& out) {
        return testing_support::received_midi_bytes(out.substr(from), source).size() >= expected.size();
    };
    EXPECT_TRUE(monitor.wait_for_stdout_until(all, 20s)) << monitor.out() << monitor.err();
    EXPECT_EQ(testing_support::received_midi_bytes(monitor.out().substr(from), source), expected);
    EXPECT_EQ(monitor.stop(SIGTERM, 10s), 0) << monitor.err();
}

INSTANTIATE_TEST_SUITE_P(Server, MidiOneShotTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithTheServerRunning" : "WithoutAServer");
                         });

namespace {

bool wait_until_monitored(MidiProgramTest& test, ChildProcess& monitor, unsigned source, const std::string& destination)
{
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        const size_t from = monitor.out().size();
        ChildProcess sender(test.program({ "send", destination, "F8" }), test.env());
        sender.wait(30s);
        auto echoed = [&](const std::string& out) {
            return !testing_support::parse_midi_packets(out.substr(from), source).empty();
        };
        if (monitor.wait_for_stdout_until(echoed, 1s))
            return true;
    }
    return false;
}

} // namespace

// Through the running server: a system exclusive message of 5000 bytes (more than a ring holds)
// comes back whole; sent again while a bus reset restarts streaming, what was still queued for
// the mixer goes out after the restart, so only the few bytes already on the wire when the host
// stopped listening can be missing, in one stretch; a send to a destination whose mixer has gone
// fails with a clear reason and a nonzero exit.
TEST_F(MidiProgramTest, ALongSysExComesBackWholeKeepsItsQueuedBytesAcrossARestartAndAnOfflineSendFails)
{
    start_server();
    unsigned source = 0;
    std::string destination;
    ASSERT_NO_FATAL_FAILURE(find_mixer(&source, &destination));
    std::vector<ListedMidiDevice> devices = list();
    ASSERT_EQ(devices.size(), 1u);
    command("monitor " + std::to_string(source));
    ASSERT_TRUE(wait_until_midi_flows(devices[0], 20s));

    Bytes sysex { 0xF0 };
    for (int i = 0; i < 4998; ++i)
        sysex.push_back((i * 11 + 3) & 0x7F);
    sysex.push_back(0xF7);
    std::vector<std::string> arguments { "send", destination };
    for (int b : sysex)
        arguments.push_back(midi_hex({ b }).substr(1));
    auto send_and_receive = [&](bool reset_on_the_way) {
        const size_t from = server().out().size();
        ChildProcess sender(program(arguments), m_env);
        if (reset_on_the_way) {
            std::this_thread::sleep_for(300ms); // the message is on its way (it takes over a second)
            sim({ "bus-reset" });
        }
        EXPECT_EQ(sender.wait(30s), 0) << sender.out() << sender.err();
        auto all = [&](const std::string& out) {
            return testing_support::received_midi_bytes(out.substr(from), source).size() >= sysex.size();
        };
        server().wait_for_stdout_until(all, reset_on_the_way ? 5s : 30s);
        return testing_support::received_midi_bytes(server().out().substr(from), source);
    };

    EXPECT_EQ(send_and_receive(false), sysex);

    const Bytes received = send_and_receive(true);
    const size_t head = size_t(std::mismatch(received.begin(), received.end(), sysex.begin(), sysex.end()).first
                               - received.begin());
    const size_t tail = size_t(std::mismatch(received.rbegin(), received.rend(), sysex.rbegin(), sysex.rend()).first
                               - received.rbegin());
    EXPECT_GE(head + tail, received.size()) << "one stretch missing, the rest in order";
    EXPECT_LE(sysex.size() - received.size(), 32u) << received.size() << " bytes of " << sysex.size() << " back";

    const std::string guid = devices[0].properties["SornGUID"];
    sim({ "unplug", guid.substr(1, guid.size() - 2) });
    list_until([](const std::vector<ListedMidiDevice>& d) { return d.size() == 1 && d[0].properties.at("offline") == "1"; },
               20s);
    const auto offline = one_shot({ "send", destination, "90", "3C", "7F" });
    EXPECT_EQ(offline.status, 1);
    EXPECT_NE(offline.err.find("destination " + destination + " is offline"), std::string::npos) << offline.err;
}

// A client that monitors a source and never reads, beside a monitor that reads: the reader gets
// every packet, in order, while the other's lines pile up; the server drops the one that does not
// read once its queue is full, and the driver's I/O thread never waits on it. The bytes go in
// rounds, each sent once the reader has had the one before.
TEST_F(MidiProgramTest, AClientThatDoesNotReadHoldsUpNoOtherMonitorAndIsDropped)
{
    start_server();
    unsigned source = 0;
    std::string destination;
    ASSERT_NO_FATAL_FAILURE(find_mixer(&source, &destination));

    testing_support::RawSocketClient stalled(m_dir + "/midiserver.sock", 1024);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(stalled.send("monitor " + std::to_string(source) + "\n"));
    // Its "ok" came (left unread): it monitors from now on.
    ASSERT_TRUE(stalled.readable_within(20s));

    ChildProcess monitor(program({ "monitor", std::to_string(source) }), m_env);
    ASSERT_TRUE(wait_until_monitored(*this, monitor, source, destination)) << monitor.out() << monitor.err();
    const size_t from = monitor.out().size();

    constexpr int kRounds = 40;
    constexpr int kBytesARound = 250;
    std::string send = "send " + destination;
    for (int i = 0; i < kBytesARound; ++i)
        send += " F8";
    size_t expected = 0;
    for (int round = 0; round < kRounds; ++round) {
        command(send);
        expected += kBytesARound;
        auto arrived = [&](const std::string& out) {
            return testing_support::received_midi_bytes(out.substr(from), source).size() >= expected;
        };
        ASSERT_TRUE(monitor.wait_for_stdout_until(arrived, 20s))
            << "round " << round << ": " << testing_support::received_midi_bytes(monitor.out().substr(from), source).size()
            << " of " << expected << " bytes";
    }
    EXPECT_EQ(testing_support::received_midi_bytes(monitor.out().substr(from), source), Bytes(expected, 0xF8));
    EXPECT_TRUE(server().wait_for_stderr("disconnected a client that did not read", 20s)) << server().err();
    EXPECT_TRUE(stalled.read_to_end(20s)) << "the server ended the connection";
}
