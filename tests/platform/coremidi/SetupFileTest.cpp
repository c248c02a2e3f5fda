/*
 * Tests the text form of a MIDI setup record. format_setup writes one item per line under a
 * version header. parse_setup reads that text back, or fills an error that starts with the line
 * number. load_setup_file and save_setup_file move the same text to and from a path. sample_setup
 * packs in every value kind and edge case, so each round trip must keep all of them.
 */
#include <coremidi/SetupFile.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using coremidi::SetupRecord;

// Device 7 holds entities 8 and 11, and device 13 has an empty driver and no entities; every
// reference stays below next_id 40.
SetupRecord sample_setup()
{
    SetupRecord setup;
    setup.next_id = 40;
    // The fields go in this order: reference, driver, properties, entities, the same order the
    // literal in FormatsOneItemALine uses.
    coremidi::DeviceRecord device { 7, "C6B39A1E-CB12-1BB4-9913-9E0D7C604D0E", {}, {} };
    device.properties["name"] = std::string("Zelk FireWire 2");
    device.properties["SornGUID"] = std::string("0000ab1001800123");
    device.properties["offline"] = int32_t(1);
    // Both key and value hold a percent sign, a quote and a newline, and the value also has a tab
    // and a trailing space. Since each item takes one line, these survive only if they are
    // escaped.
    device.properties["odd key%\n"] = std::string("100% \"sure\"\nnext line\t ");
    device.properties["empty"] = std::string();
    // The minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit in
    // int, so negating it would give a wider type.
    device.properties["negative"] = int32_t(-2147483647 - 1);
    // The fields go in this order: reference, embedded flag, properties, sources, destinations, as
    // FormatsOneItemALine shows in "entity 2 0", "source 3" and "destination 4".
    coremidi::EntityRecord entity { 8, false, {}, {}, {} };
    entity.properties["name"] = std::string("Zelk FireWire Port 1");
    entity.sources.push_back({ 9, {} });
    // This destination carries its own property, so endpoint properties must round trip too.
    entity.destinations.push_back({ 10, { { "note", std::string("x") } } });
    device.entities.push_back(entity);
    device.entities.push_back({ 11, true, {}, {}, { { 12, {} } } });
    setup.devices.push_back(device);
    // FormatsOneItemALine shows that an empty driver is written as "-".
    setup.devices.push_back({ 13, "", { { "name", std::string("Other") } }, {} });
    return setup;
}

void expect_same(const SetupRecord& a, const SetupRecord& b)
{
    // Formatting is canonical, so equal texts mean equal setups.
    EXPECT_EQ(coremidi::format_setup(a), coremidi::format_setup(b));
    EXPECT_EQ(a.next_id, b.next_id);
    ASSERT_EQ(a.devices.size(), b.devices.size());
}

// In the expected output, the driver "-" stands for an empty one, each property line reads as its
// type, key and value, and the embedded flag appears as 0 or 1. The space in "A b" is written as
// is.
TEST(SetupFile, FormatsOneItemALine)
{
    SetupRecord setup;
    setup.next_id = 5;
    setup.devices.push_back({ 1, "", { { "name", std::string("A b") }, { "offline", int32_t(0) } },
        { { 2, false, {}, { { 3, {} } }, { { 4, {} } } } } });
    EXPECT_EQ(coremidi::format_setup(setup),
        "zelk-midi-setup 1\n"
        "next-id 5\n"
        "device 1 -\n"
        "string name A b\n"
        "int offline 0\n"
        "entity 2 0\n"
        "source 3\n"
        "destination 4\n");
}

TEST(SetupFile, RoundTripsEveryKindOfValue)
{
    SetupRecord setup = sample_setup();
    std::string error;
    // On failure parse_setup gives back something that tests false and fills error.
    auto parsed = coremidi::parse_setup(coremidi::format_setup(setup), &error);
    ASSERT_TRUE(parsed) << error;
    expect_same(*parsed, setup);
    EXPECT_EQ(std::get<std::string>(parsed->devices[0].properties.at("odd key%\n")), "100% \"sure\"\nnext line\t ");
    EXPECT_EQ(std::get<std::string>(parsed->devices[0].properties.at("empty")), "");
    EXPECT_EQ(std::get<int32_t>(parsed->devices[0].properties.at("negative")), -2147483647 - 1);
    EXPECT_TRUE(parsed->devices[0].entities[1].embedded);
    EXPECT_EQ(parsed->devices[1].driver, "");
}

// The header says next-id 2, but device 30 is in use, so parsing raises next_id to 30 + 1 = 31.
TEST(SetupFile, NextIdStaysAboveEveryReference)
{
    std::string error;
    auto parsed = coremidi::parse_setup("zelk-midi-setup 1\nnext-id 2\ndevice 30 -\n", &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->next_id, 31u);
}

TEST(SetupFile, RefusesMalformedText)
{
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        { "", "empty file" },
        { "zelk-midi-setup 2\n", "line 1: not a MIDI setup file of version 1" },
        { "zelk-midi-setup 1\nint name 3\n", "line 2: a property before any object" },
        { "zelk-midi-setup 1\nentity 1 0\n", "line 2: entity without device" },
        { "zelk-midi-setup 1\ndevice 1 -\nsource 2\n", "line 3: source without entity" },
        { "zelk-midi-setup 1\ndevice 1 -\ndevice 1 -\n", "line 3: reference 1 used twice" },
        { "zelk-midi-setup 1\ndevice 0 -\n", "line 2: malformed reference" },
        { "zelk-midi-setup 1\ndevice x -\n", "line 2: malformed reference" },
        { "zelk-midi-setup 1\ndevice 1 -\nint offline 2147483648\n", "line 3: malformed integer" },
        { "zelk-midi-setup 1\ndevice 1 -\nstring name bad%4\n", "line 3: malformed string" },
        { "zelk-midi-setup 1\ndevice 1 -\nstring name bad%G0\n", "line 3: malformed string" },
        { "zelk-midi-setup 1\ndevice 1 -\nentity 2 yes\n", "line 3: malformed embedded flag" },
        { "zelk-midi-setup 1\nport 1\n", "line 2: unknown keyword \"port\"" },
    };
    // SCOPED_TRACE puts the failing text into any failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(coremidi::parse_setup(c.text, &error));
        EXPECT_EQ(error, c.reason);
    }
}

class SetupFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so pattern holds the folder it made.
        char pattern[] = "/tmp/coremidi-setup-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + m_folder + "'").c_str()); }

    std::string m_folder;
};

// A missing file loads as an empty setup, not an error. Saving makes the missing folders a and b,
// and no file named path plus ".tmp" is left behind.
TEST_F(SetupFileOnDisk, AMissingFileIsAnEmptySetupAndSavingMakesItsFolders)
{
    std::string path = m_folder + "/a/b/midi-setup.txt";
    std::string error;
    auto empty = coremidi::load_setup_file(path, &error);
    ASSERT_TRUE(empty) << error;
    EXPECT_TRUE(empty->devices.empty());

    ASSERT_TRUE(coremidi::save_setup_file(path, sample_setup(), &error)) << error;
    auto loaded = coremidi::load_setup_file(path, &error);
    ASSERT_TRUE(loaded) << error;
    expect_same(*loaded, sample_setup());
    EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
}

// The load error is the parse error with the path and a colon put in front.
TEST_F(SetupFileOnDisk, ABrokenFileIsAnErrorNamingTheFile)
{
    std::string path = m_folder + "/midi-setup.txt";
    std::ofstream(path) << "zelk-midi-setup 1\nbogus\n";
    std::string error;
    EXPECT_FALSE(coremidi::load_setup_file(path, &error));
    EXPECT_EQ(error, path + ": line 2: unknown keyword \"bogus\"");
}

} // namespace
