// The plug-in bundle as the MIDI server loads it, and the zelkfw-midiserver program.

#include <CoreFoundation/ZelkCFExtensions.h>
#include <CoreMIDI/CoreMIDI.h>
#include <CoreMIDI/MIDIDriver.h>
#include <coremidi/MidiServer.h>
#include <coremidi/SetupFile.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kFactory[] = "C6B39A1E-CB12-1BB4-9913-9E0D7C604D0E";

// No kernel host for the plug-in loaded here, whatever runs at the default socket: set before
// the first IOKit call of the process.
const bool kNoKernelHost = ::setenv("ZELKFW_KERNEL_SOCKET", "/nonexistent/zelkfw-midi-bundle-tests.sock", 1) == 0;

CFUUIDRef factory_id()
{
    CFUUIDRef id = CFUUIDCreateFromString(nullptr, CFSTR("c6b39a1E-cb12-1bb4-9913-9e0d7c604d0e"));
    CFRelease(id);   // identifiers are unique per value and kept by the plug-in registry
    return id;
}

SInt32 integer_property(MIDIObjectRef object, CFStringRef key)
{
    SInt32 value = -1;
    EXPECT_EQ(MIDIObjectGetIntegerProperty(object, key, &value), noErr);
    return value;
}

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/midi-plugin-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_setup_path = m_folder + "/midi-setup.txt";
    }
    void TearDown() override { std::system(("rm -rf '" + m_folder + "'").c_str()); }

    std::unique_ptr<coremidi::MidiServer> start_server()
    {
        EXPECT_TRUE(kNoKernelHost);
        std::string error;
        auto server = coremidi::MidiServer::create({ m_setup_path }, &error);
        EXPECT_TRUE(server) << error;
        if (!server)
            return nullptr;
        EXPECT_TRUE(server->load_bundle(MIDI_PLUGIN_BUNDLE, &error)) << error;
        server->start();
        return server;
    }

    // Runs the program with `arguments` and `input` on its standard input; returns its
    // standard output and error, and its exit status in *status.
    std::string run_program(const std::string& arguments, const std::string& input, int* status)
    {
        std::string input_path = m_folder + "/input.txt";
        std::ofstream(input_path) << input;
        // No kernel host: the plug-in finds no driver.
        std::string command = "HOME='" + m_folder + "' XDG_CONFIG_HOME='" + m_folder + "/config' XDG_RUNTIME_DIR='"
            + m_folder + "' ZELKFW_KERNEL_SOCKET='" + m_folder + "/no-kernel.sock' '" + MIDISERVER_PROGRAM + "' --bundle '" + MIDI_PLUGIN_BUNDLE
            + "' --setup '" + m_setup_path + "' " + arguments + " < '" + input_path + "' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        std::string output;
        char buffer[512];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        int raw = ::pclose(pipe);
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return output;
    }

    std::string m_folder;
    std::string m_setup_path;
};

TEST_F(BundleTest, TheServerCreatesTheDriverThroughTheBundlesFactory)
{
    auto server = start_server();
    ASSERT_TRUE(server);
    ASSERT_EQ(server->drivers().size(), 1u);
    EXPECT_EQ(server->driver_identity(server->drivers()[0]), kFactory);
    EXPECT_EQ(ZelkCFPlugInGetInstanceCountForFactory(factory_id()), 1);
    server->stop();
    EXPECT_EQ(ZelkCFPlugInGetInstanceCountForFactory(factory_id()), 0) << "the last release deleted the driver";
}

TEST_F(BundleTest, TheDriversDevicesAndTheSetupLastAcrossRuns)
{
    MIDIDeviceRef device = 0;
    MIDIEntityRef entity = 0;
    {
        auto server = start_server();
        ASSERT_TRUE(server);
        MIDIDriverRef driver = server->drivers()[0];
        // What publishing a mixer does.
        ASSERT_EQ(MIDIDeviceCreate(driver, CFSTR("Zelk FireWire"), CFSTR("TARV Technologies Inc."),
                      CFSTR("Zelk FireWire"), &device), noErr);
        MIDIObjectSetIntegerProperty(device, CFSTR("SornVersion"), 1);
        MIDIObjectSetStringProperty(device, CFSTR("SornGUID"), CFSTR("0000ab1001800123"));
        MIDIObjectSetIntegerProperty(device, kMIDIPropertyOffline, 0);
        ASSERT_EQ(MIDIDeviceAddEntity(device, CFSTR("Zelk FireWire Port 1"), false, 1, 1, &entity), noErr);
        ASSERT_EQ(MIDISetupAddDevice(device), noErr);
        std::string error;
        ASSERT_TRUE(server->stop(&error)) << error;
    }
    {
        auto server = start_server();
        ASSERT_TRUE(server);
        MIDIDeviceListRef list = MIDIGetDriverDeviceList(server->drivers()[0]);
        ASSERT_EQ(MIDIDeviceListGetNumberOfDevices(list), 1u);
        EXPECT_EQ(MIDIDeviceListGetDevice(list, 0), device);
        MIDIDeviceListDispose(list);
        // The driver was handed its kept device at Start and took it offline until its mixer
        // is found again.
        EXPECT_EQ(integer_property(device, kMIDIPropertyOffline), 1);
        EXPECT_EQ(integer_property(device, CFSTR("SornVersion")), 1);
        EXPECT_EQ(MIDIDeviceGetEntity(device, 0), entity);
    }
    std::string error;
    auto saved = coremidi::load_setup_file(m_setup_path, &error);
    ASSERT_TRUE(saved) << error;
    ASSERT_EQ(saved->devices.size(), 1u);
    EXPECT_EQ(saved->devices[0].driver, kFactory);
    EXPECT_EQ(std::get<int32_t>(saved->devices[0].properties.at("offline")), 1);
}

TEST_F(BundleTest, TheProgramListsSendsAndMonitorsFromCommandLines)
{
    coremidi::SetupRecord setup;
    // The plug-in's own device ("SornVersion"): kept at Start, offline while its mixer is absent.
    setup.devices.push_back({ 1, kFactory,
        { { "name", std::string("Zelk FireWire") }, { "offline", int32_t(0) }, { "SornVersion", int32_t(1) } },
        { { 2, false, { { "name", std::string("Zelk FireWire Port 1") } }, { { 3, {} } }, { { 4, {} } } } } });
    std::string error;
    ASSERT_TRUE(coremidi::save_setup_file(m_setup_path, setup, &error)) << error;

    int status = -1;
    std::string output = run_program("run", "list\nsend 4 90 3C 7F\nsend 3 90\nmonitor 3\nunmonitor 3\nbogus\nquit\n", &status);
    EXPECT_EQ(status, 0) << output;
    const std::string expected =
        "device 1 driver C6B39A1E-CB12-1BB4-9913-9E0D7C604D0E\n"
        "  SornVersion = 1\n"
        "  name = \"Zelk FireWire\"\n"
        "  offline = 1\n"
        "  entity 2\n"
        "    name = \"Zelk FireWire Port 1\"\n"
        "    source 3\n"
        "    destination 4\n"
        "ok\n"
        "error destination 4 is offline: its mixer is not connected; nothing was sent\n"
        "error \"3\" is not a destination (see list)\n"
        "ok\n"
        "ok\n"
        "error unknown command; use list | send DEST BYTE... | monitor SOURCE | unmonitor SOURCE | save | quit\n";
    EXPECT_NE(output.find(expected), std::string::npos) << output;

    // No kernel host: a one-shot command says so and fails, without waiting for a mixer.
    for (const char* command : { "list", "send 4 90 3C 7F", "monitor 4 --seconds 1" }) {
        output = run_program(command, "", &status);
        EXPECT_EQ(status, 1) << command << ": " << output;
        EXPECT_NE(output.find("zelkfw-midiserver: no kernel host at " + m_folder + "/no-kernel.sock"), std::string::npos)
            << command << ": " << output;
        EXPECT_EQ(output.find("destination 4"), std::string::npos) << command << ": " << output;
    }
    // A bad byte is a usage error, found before the plug-in is loaded.
    output = run_program("send 4 1FF", "", &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(output.find("\"1FF\" is not a byte in hex"), std::string::npos) << output;
    output = run_program("frobnicate", "", &status);
    EXPECT_EQ(status, 2);
}

} // namespace
