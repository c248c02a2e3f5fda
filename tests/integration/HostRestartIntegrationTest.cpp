// Clients that outlive the kernel host: zelkfw-kerneld stops (SIGTERM, or SIGKILL) and a new one
// starts on the same socket while a client keeps running. This test process, as an IOKit client,
// hears its services terminate and the new host's services published; a running zelkfw-midiserver
// lists the mixer offline, then online again under the same references, and MIDI sent through it
// (also by a one-shot command) comes back from the loopback mixer to the monitors started before
// the restart (its own, and a one-shot monitor in a process of its own), also when the new host
// lists the mixer before it has read its ports. A zelkfw-audio recording through the restart
// follows the engine to the new host and records to the end.

#include "ChildProcess.h"
#include "IOKitRelay.h"
#include "MidiServerSession.h"
#include "Wav.h"

#include <IOKit/IOKitLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::ListedMidiDevice;
using testing_support::midi_hex;
using testing_support::MidiServerSession;

namespace {

class HostRestartIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/host-restart-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        m_env = { "ZELKFW_KERNEL_SOCKET=" + m_dir + "/kernel.sock",
            "ZELKFW_SETTINGSD_SOCKET=" + m_dir + "/settingsd.sock" };
        // This process's own IOKit calls go to the same host.
        ::setenv("ZELKFW_KERNEL_SOCKET", (m_dir + "/kernel.sock").c_str(), 1);
        start_host();
    }
    void TearDown() override
    {
        m_server.reset();
        m_host.reset();
        std::system(("rm -rf -- '" + m_dir + "'").c_str());
    }

    // A kernel host with one loopback mixer on the socket; each start logs to a file of its own.
    void start_host()
    {
        ++m_starts;
        m_host = std::make_unique<ChildProcess>(std::vector<std::string> { ZELKFW_KERNELD, "--mixers", "zelk-i+loopback",
                                                    "--log", m_dir + "/kernel-" + std::to_string(m_starts) + ".log" },
            m_env);
        ASSERT_TRUE(m_host->wait_for_stdout("zelkfw-kerneld: ready", 20s)) << m_host->err();
    }

    // Stops the host by `signal` (SIGTERM or SIGKILL).
    void stop_host(int signal = SIGTERM)
    {
        EXPECT_EQ(m_host->stop(signal, 20s), signal == SIGKILL ? 128 + SIGKILL : 0) << m_host->err();
        m_host.reset();
    }

    std::string m_dir;
    std::vector<std::string> m_env;
    int m_starts = 0;
    std::unique_ptr<ChildProcess> m_host;
    std::unique_ptr<MidiServerSession> m_server;
};

//==== The IOKit client

// Drains its iterator in every callback (which re-arms it) and keeps the services it saw.
struct Listener {
    std::vector<io_service_t> seen;

    static void callback(void* refcon, io_iterator_t iterator) { static_cast<Listener*>(refcon)->drain(iterator); }

    void drain(io_iterator_t iterator)
    {
        while (io_service_t service = IOIteratorNext(iterator))
            seen.push_back(service);
    }

    ~Listener()
    {
        for (io_service_t service : seen)
            IOObjectRelease(service);
    }
};

// Runs this thread's run loop until `done` or `limit`.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
    }
    return true;
}

uint64_t guid_of(io_service_t service)
{
    uint64_t guid = 0;
    if (CFTypeRef value = IORegistryEntryCreateCFProperty(service, CFSTR("GUID"), kCFAllocatorDefault, 0)) {
        if (CFGetTypeID(value) == CFNumberGetTypeID())
            CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &guid);
        CFRelease(value);
    }
    return guid;
}

// The driver's services, published and terminated, on this thread's run loop; released at the end.
class ServiceWatch {
public:
    explicit ServiceWatch(const char* service_class)
    {
        m_port = IONotificationPortCreate(kIOMasterPortDefault);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(m_port), kCFRunLoopDefaultMode);
        // Terminations first: a new host registers them again before the publications.
        m_ok = add(kIOTerminatedNotification, service_class, terminated)
            && add(kIOFirstPublishNotification, service_class, published);
    }
    ~ServiceWatch()
    {
        for (io_iterator_t iterator : m_iterators)
            IOObjectRelease(iterator);
        IONotificationPortDestroy(m_port);
    }

    bool ok() const { return m_ok; }

    Listener published;
    Listener terminated;

private:
    bool add(const char* type, const char* service_class, Listener& listener)
    {
        io_iterator_t iterator = 0;
        if (IOServiceAddMatchingNotification(m_port, type, IOServiceMatching(service_class), &Listener::callback,
                                             &listener, &iterator)
            != kIOReturnSuccess)
            return false;
        listener.drain(iterator);
        m_iterators.push_back(iterator);
        return true;
    }

    IONotificationPortRef m_port = nullptr;
    std::vector<io_iterator_t> m_iterators;
    bool m_ok = false;
};

//==== The MIDI server

const ListedMidiDevice* find_by_guid(const std::vector<ListedMidiDevice>& devices, const std::string& guid)
{
    for (const ListedMidiDevice& device : devices)
        if (device.properties.count("SornGUID") && device.properties.at("SornGUID") == guid)
            return &device;
    return nullptr;
}

bool online(const ListedMidiDevice* device, const char* state)
{
    return device && device->properties.count("offline") && device->properties.at("offline") == state;
}

// How the host goes and comes back.
struct RestartCase {
    const char* name;
    int signal;               // stops the host
    bool plug_first;          // a mixer is plugged in right before: the plug-in follows its arrival
    bool ports_read_late;     // the new host lists its mixer without ports until the plug-in has
                              // brought the mixer's device online again (as a host does until its
                              // first streaming restart has read its mixers' streams)
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

const RestartCase kRestartCases[] = {
    { "StoppedBySIGTERM", SIGTERM, false, false },
    { "KilledRightAfterAPlugWithThePortsListedLate", SIGKILL, true, true },
    { "StoppedBySIGTERMRightAfterAPlugWithThePortsListedLate", SIGTERM, true, true },
};

// The running server and its clients reach the host through a relay, which can make the new host
// list its mixer without ports for as long as the test needs.
class MidiServerRestartTest : public HostRestartIntegrationTest, public ::testing::WithParamInterface<RestartCase> {
protected:
    void SetUp() override
    {
        HostRestartIntegrationTest::SetUp();
        m_relay = std::make_unique<testing_support::IOKitRelay>(m_dir + "/relay.sock", m_dir + "/kernel.sock");
        ASSERT_TRUE(m_relay->ok());
        m_server_env = m_env;
        m_server_env[0] = "ZELKFW_KERNEL_SOCKET=" + m_relay->path();
    }
    void TearDown() override
    {
        HostRestartIntegrationTest::TearDown(); // the server first, then the relay it goes through
        m_relay.reset();
    }

    std::vector<std::string> program(std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), { ZELKFW_MIDISERVER, "--setup", m_dir + "/midi-setup.txt" });
        return arguments;
    }

    // Plugs a mixer into the running host; returns once the driver owns it.
    void plug(const std::string& product)
    {
        const auto plugged = testing_support::run_program({ ZELKFW_SIM, "plug", product }, 30s, m_env);
        EXPECT_EQ(plugged.status, 0) << plugged.out << plugged.err;
    }

    // Lists (through the running server) until `ready` holds, at most `limit`.
    template <typename Ready>
    std::vector<ListedMidiDevice> list_until(Ready ready, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<ListedMidiDevice> devices = m_server->list();
        while (!ready(devices) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(250ms); // polling a child's state: nothing to wait on
            devices = m_server->list();
        }
        return devices;
    }

    // Sends a clock byte through the running server until one comes back on the monitored
    // `source`, at most `limit`: a mixer listed again streams once the driver's restart is done.
    bool wait_until_midi_flows(const std::string& destination, unsigned source, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const size_t from = m_server->process().out().size();
            if (!m_server->command("send " + destination + midi_hex({ 0xF8 })))
                return false;
            auto echoed = [&](const std::string& out) {
                return !testing_support::parse_midi_packets(out.substr(from), source).empty();
            };
            if (m_server->process().wait_for_stdout_until(echoed, 1s))
                return true;
        }
        return false;
    }

    std::unique_ptr<testing_support::IOKitRelay> m_relay;
    std::vector<std::string> m_server_env; // the server's and its clients': through the relay
};

} // namespace

TEST_F(HostRestartIntegrationTest, AnIOKitClientHearsTheServicesTerminateAndThoseOfTheNewHostPublished)
{
    ServiceWatch driver("ZelkFireWire");
    ServiceWatch nodes("IOFireWireDevice");
    ASSERT_TRUE(driver.ok());
    ASSERT_TRUE(nodes.ok());
    ASSERT_EQ(driver.published.seen.size(), 1u);
    ASSERT_GE(nodes.published.seen.size(), 1u);
    std::vector<uint64_t> first_guids;
    for (io_service_t node : nodes.published.seen)
        first_guids.push_back(guid_of(node));
    ASSERT_EQ(std::count(first_guids.begin(), first_guids.end(), 0u), 0);
    io_connect_t old_connect = 0;
    ASSERT_EQ(IOServiceOpen(driver.published.seen[0], mach_task_self(), 0, &old_connect), kIOReturnSuccess);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round));
        const size_t drivers = driver.published.seen.size();
        const size_t node_count = nodes.published.seen.size();
        stop_host();
        // Every service the host had terminates, the driver and each node.
        ASSERT_TRUE(run_until([&] { return driver.terminated.seen.size() == size_t(round); }, 10s));
        EXPECT_EQ(driver.terminated.seen.back(), driver.published.seen.back());
        ASSERT_TRUE(run_until([&] { return nodes.terminated.seen.size() == node_count; }, 10s));
        // A connection to the host that went answers at once.
        uint64_t output[2] = {};
        uint32_t outputs = 2;
        EXPECT_EQ(IOConnectCallScalarMethod(old_connect, 0, nullptr, 0, output, &outputs), kIOReturnNoDevice);

        start_host();
        ASSERT_TRUE(run_until([&] { return driver.published.seen.size() == drivers + 1; }, 20s));
        ASSERT_TRUE(run_until([&] { return nodes.published.seen.size() >= node_count + first_guids.size(); }, 20s));
        const io_service_t service = driver.published.seen.back();
        EXPECT_EQ(std::count(driver.published.seen.begin(), driver.published.seen.end(), service), 1);
        // The new host's driver opens and answers its version call; the nodes are there again
        // under their GUIDs.
        io_connect_t connect = 0;
        ASSERT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
        outputs = 2;
        EXPECT_EQ(IOConnectCallScalarMethod(connect, 0, nullptr, 0, output, &outputs), kIOReturnSuccess);
        EXPECT_EQ(outputs, 2u);
        EXPECT_EQ(IOServiceClose(old_connect), kIOReturnSuccess);
        old_connect = connect;
        std::vector<uint64_t> new_guids;
        for (size_t i = node_count; i < nodes.published.seen.size(); ++i)
            new_guids.push_back(guid_of(nodes.published.seen[i]));
        for (uint64_t guid : first_guids)
            EXPECT_NE(std::find(new_guids.begin(), new_guids.end(), guid), new_guids.end()) << std::hex << guid;
    }
    IOServiceClose(old_connect);
}

TEST_P(MidiServerRestartTest, ARunningServerAndItsClientsKeepTheMixersReferencesAcrossHostRestarts)
{
    const RestartCase& how = GetParam();
    m_server = std::make_unique<MidiServerSession>(ZELKFW_MIDISERVER, m_dir + "/midi-setup.txt", m_server_env);
    std::vector<ListedMidiDevice> devices =
        list_until([](const std::vector<ListedMidiDevice>& d) { return d.size() == 1 && online(&d[0], "0"); }, 20s);
    ASSERT_EQ(devices.size(), 1u) << m_server->why();
    ASSERT_FALSE(devices[0].sources.empty());
    ASSERT_FALSE(devices[0].destinations.empty());
    const std::string guid = devices[0].properties.at("SornGUID");
    const std::vector<unsigned> sources = devices[0].sources;
    const std::vector<unsigned> destinations = devices[0].destinations;
    const unsigned source = devices[0].sources[0];
    const std::string destination = std::to_string(devices[0].destinations[0]);
    ASSERT_TRUE(m_server->command("monitor " + std::to_string(source))) << m_server->why();
    ASSERT_TRUE(wait_until_midi_flows(destination, source, 20s)) << m_server->process().out();
    // A one-shot monitor in a process of its own, a client of the running server: listening
    // once a clock byte sent after it started reaches it.
    ChildProcess monitor(program({ "monitor", std::to_string(source) }), m_server_env);
    auto monitored = [&](const std::string& out) { return !testing_support::parse_midi_packets(out, source).empty(); };
    bool listening = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !listening && std::chrono::steady_clock::now() < deadline;) {
        ASSERT_TRUE(m_server->command("send " + destination + midi_hex({ 0xF8 }))) << m_server->why();
        listening = monitor.wait_for_stdout_until(monitored, 1s);
    }
    ASSERT_TRUE(listening) << monitor.out() << monitor.err();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("restart " + std::to_string(round));
        if (how.plug_first)
            plug("zelk-i");
        stop_host(how.signal);
        devices = list_until([&](const auto& d) { return online(find_by_guid(d, guid), "1"); }, 20s);
        ASSERT_TRUE(online(find_by_guid(devices, guid), "1")) << m_server->process().out();
        // Meanwhile a send says that its destination is offline, and the server carries on.
        const auto offline = testing_support::run_program(program({ "send", destination, "F8" }), 30s, m_server_env);
        EXPECT_EQ(offline.status, 1) << offline.out << offline.err;

        // Where the ports come late, the new host lists its mixer without them until the plug-in
        // has brought the device online from such a list: the order that a pass run right after
        // the host's start (one the plug left pending, say) meets by chance.
        m_relay->report_streams_unread(how.ports_read_late);
        start_host();
        devices = list_until([&](const auto& d) { return online(find_by_guid(d, guid), "0"); }, 30s);
        const ListedMidiDevice* mixer = find_by_guid(devices, guid);
        ASSERT_TRUE(online(mixer, "0")) << m_server->process().out() << m_server->process().err();
        // The same device, endpoints and all, also while its ports are not listed yet: what
        // clients hold of it stays valid.
        EXPECT_EQ(mixer->sources, sources);
        EXPECT_EQ(mixer->destinations, destinations);
        m_relay->report_streams_unread(false);
        ASSERT_TRUE(wait_until_midi_flows(destination, source, 30s)) << m_server->process().out();

        // A one-shot list and send are the running server's clients: the mixer is there, and the
        // note reaches it and comes back to the monitor started before the restarts.
        const auto listed = testing_support::run_program(program({ "list" }), 30s, m_server_env);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_TRUE(online(find_by_guid(testing_support::parse_midi_list(listed.out), guid), "0")) << listed.out;
        const size_t from = m_server->process().out().size();
        const size_t monitor_from = monitor.out().size();
        const auto sent = testing_support::run_program(program({ "send", destination, "90", "3C", "7F" }), 30s, m_server_env);
        EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
        const testing_support::MidiBytes note { 0x90, 0x3C, 0x7F };
        auto noted_after = [&](size_t start) {
            return [&, start](const std::string& out) {
                const auto bytes = testing_support::received_midi_bytes(out.substr(start), source);
                return std::search(bytes.begin(), bytes.end(), note.begin(), note.end()) != bytes.end();
            };
        };
        EXPECT_TRUE(m_server->process().wait_for_stdout_until(noted_after(from), 20s)) << m_server->process().out();
        EXPECT_TRUE(monitor.wait_for_stdout_until(noted_after(monitor_from), 20s)) << monitor.out() << monitor.err();
    }
    EXPECT_EQ(monitor.stop(SIGTERM, 10s), 0) << monitor.err();
}

INSTANTIATE_TEST_SUITE_P(HostRestart, MidiServerRestartTest, ::testing::ValuesIn(kRestartCases),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

TEST_F(HostRestartIntegrationTest, ARecordingAudioClientFollowsTheEngineToTheNewHost)
{
    const std::string file = m_dir + "/recorded.wav";
    ChildProcess recorder({ ZELKFW_AUDIO, "record", file, "--seconds", "4" }, m_env);
    // Under way once frames reach the file (a WAV header is 44 bytes; a tenth of a second at
    // 48 kHz, 2 channels, 3 bytes a sample is 28800).
    bool recording = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !recording && std::chrono::steady_clock::now() < deadline;) {
        struct stat status {};
        recording = ::stat(file.c_str(), &status) == 0 && status.st_size > 44 + 28800;
        if (!recording)
            std::this_thread::sleep_for(20ms); // polling a child's file: nothing to wait on
    }
    ASSERT_TRUE(recording) << recorder.err();

    stop_host();
    start_host();
    EXPECT_EQ(recorder.wait(60s), 0) << recorder.out() << recorder.err();
    EXPECT_NE(recorder.err().find("the engine was replaced"), std::string::npos) << recorder.err();
    EXPECT_NE(recorder.out().find("recorded_frames=192000"), std::string::npos) << recorder.out();
}
