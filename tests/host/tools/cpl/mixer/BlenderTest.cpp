// The Blender against a recording EAP device on a bus of the test's own: loading, announcing,
// the writes of each message, saving per device and following a device that leaves and returns.

#include "../gui/JuceTestEnvironment.h"

#include <Blender.h>
#include <EapDescription.h>
#include <EapProperties.h>
#include <MixerLaw.h>

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using namespace std::chrono_literals;
using krel::uint32;
using krel::uint64;
using krel::sorn::reference;

// Two different GUIDs, so the tests can tell whether settings are kept per device; only their
// being distinct matters here.
constexpr uint64 kGuidA = 0x02C3A11001801234ull;
constexpr uint64 kGuidB = 0x02C3A11001805678ull;

// Stands in for a device on the bus and keeps what the Blender writes instead of sending it. The
// constructor sets the inherited fields the tests vary: whether EAP is present, the product id and
// the second capability word. The first and third words are the same for every instance.
class RecordingDevice : public event_device {
public:
    explicit RecordingDevice (uint32 product = 6, bool eap = true, uint32 mixerCaps = 0x10120001)
    {
        m_eap = eap;
        m_eap_caps[0] = 0x00800001;
        m_eap_caps[1] = mixerCaps;
        m_eap_caps[2] = 0x00000421;
        m_app_info.product_id = product;
    }
    using event_device::mixer_write;
    // Every write is expected to start at input 0 and replaces the whole row for that output, so
    // rows holds the last coefficients each output received. mixerWrites counts calls, and one
    // accepted control message makes two of them.
    void mixer_write (uint32 input, uint32 output, const uint32* coefficients, uint32 count) override
    {
        EXPECT_EQ (input, 0u);
        rows[output].assign (coefficients, coefficients + count);
        ++mixerWrites;
    }
    void router_write (const uint32* block, uint32 flags) override
    {
        // The block's first word is its entry count, so 1 + block[0] words are kept. A block with
        // 16 routes is stored as 17 words, and the tests read entry n as second[1 + n].
        routerWrites.push_back ({ flags, std::vector<uint32> (block, block + 1 + block[0]) });
    }
    void stream_config_write (const uint32*, uint32 flags) override { streamWrites.push_back (flags); }

    std::map<uint32, std::vector<uint32>> rows;
    int mixerWrites = 0;
    std::vector<std::pair<uint32, std::vector<uint32>>> routerWrites;
    std::vector<uint32> streamWrites;
};

// A bus whose devices are exactly the ones in the map. find returns an empty reference for a GUID
// not in it, which is how an unplugged device looks to the Blender.
class TestBus : public event_bus {
public:
    reference<event_device> find (unsigned long long guid) const override
    {
        const auto it = devices.find (guid);
        return it == devices.end() ? reference<event_device>() : it->second;
    }
    std::map<uint64, reference<event_device>> devices;
};

// Records every notice of a Blender.
class NoticeLog : public juce::ChangeListener {
public:
    // Holds the Blender by reference and unregisters in its destructor, so it must be destroyed
    // first. Each test declares it after its Blender, and locals are destroyed in reverse order.
    explicit NoticeLog (Blender& b) : blender (b) { blender.addChangeListener (this); }
    ~NoticeLog() override { blender.removeChangeListener (this); }
    void changeListenerCallback (juce::ChangeBroadcaster*) override
    {
        BlenderChange change;
        blender.getLastChange (change);
        notices.push_back (change);
    }
    int count (int kind) const
    {
        int n = 0;
        // A bool adds as 0 or 1, so n ends as the number of notices of that kind.
        for (const auto& c : notices)
            n += c.kind == kind;
        return n;
    }
    Blender& blender;
    std::vector<BlenderChange> notices;
};

class BlenderTest : public ::testing::Test {
protected:
    // SetUp points the settings at this temporary path, so each test starts with no stored
    // descriptions and leaves the usual ones untouched. TearDown closes the files, points back at
    // mixerSettingsFolder and deletes the path.
    juce::TemporaryFile folder;
    reference<TestBus> bus { new TestBus() };

    void SetUp() override
    {
        auto* properties = mixer::EapProperties::getInstance();
        properties->closeFiles();
        properties->setBaseFolder (folder.getFile());
    }
    void TearDown() override
    {
        auto* properties = mixer::EapProperties::getInstance();
        properties->closeFiles();
        properties->setBaseFolder (cpl_test::mixerSettingsFolder());
        folder.getFile().deleteRecursively();
    }
    RecordingDevice* plug (uint64 guid, uint32 product = 6, bool eap = true, uint32 mixerCaps = 0x10120001)
    {
        // The raw pointer returned is for reading the device's writes. Plugging a GUID again
        // replaces its map entry with a new object, which the leave-and-return test relies on.
        auto* device = new RecordingDevice (product, eap, mixerCaps);
        bus->devices[guid] = reference<event_device> (device);
        return device;
    }
    // The device leaves: the bus unmounts it and lets it go.
    void unplug (uint64 guid)
    {
        // The device is unmounted while still in the map and then erased, so later finds for that
        // GUID come back empty.
        bus->devices[guid]->unmount();
        bus->devices.erase (guid);
    }
    static juce::String storedDescription (uint64 guid)
    {
        // Closes the open files and sets the storage parameters again before asking for the user
        // settings, so the value is read from a freshly opened file. A null settings object gives
        // a non-empty marker, so an isEmpty check cannot pass when there is no file.
        auto* properties = mixer::EapProperties::getInstance();
        properties->closeFiles();
        properties->setStorageParameters ("ZelkFireWire", ".eap.settings", -1, mixer::EapPropertiesFile::storeAsXML);
        auto* settings = properties->getUserSettings();
        return settings != nullptr ? settings->getValue (mixer::settingsKey (guid)) : juce::String ("(no settings file)");
    }
};

TEST_F (BlenderTest, FirstMountLoadsTheBuiltInAnnouncesItAndWritesEverything)
{
    auto* device = plug (kGuidA);
    Blender blender;
    NoticeLog log (blender);
    // selectDevice alone produces no notice; loading, announcing and writing all wait for
    // activate.
    blender.selectDevice (kGuidA, bus);
    EXPECT_TRUE (log.notices.empty()) << "nothing before activate";
    blender.activate();

    // With nothing stored for the GUID, the built-in description is loaded: two mixers (the first
    // named HP), 16 channels, 4 labels, one completion notice and a meter factor for each channel.
    EXPECT_EQ (blender.getSource(), "built-in");
    EXPECT_EQ (log.count (BlenderChange::mixersCleared), 0);
    EXPECT_EQ (log.count (BlenderChange::mixerAdded), 2);
    EXPECT_EQ (log.count (BlenderChange::channelAdded), 16);
    EXPECT_EQ (log.count (BlenderChange::labelAdded), 4);
    EXPECT_EQ (log.count (BlenderChange::mixersComplete), 1);
    EXPECT_EQ (log.count (BlenderChange::channelLevel), 16) << "every meter factor reported";
    EXPECT_EQ (log.notices.front().kind, BlenderChange::mixerAdded);
    EXPECT_EQ (log.notices.front().text, "HP");

    // The stream configuration is written twice and the router twice; the second router block
    // holds 16 entries after its count word.
    EXPECT_EQ (device->streamWrites, (std::vector<uint32> { 0x80010000, 0x80020000 }));
    ASSERT_EQ (device->routerWrites.size(), 2u);
    EXPECT_EQ (device->routerWrites[1].first, 0x80020000u);
    EXPECT_EQ (device->routerWrites[1].second, (std::vector<uint32> { 16, 0x40b0, 0x41b1, 0x04b2, 0x05b3, 0x4020, 0x4121, 0x0422, 0x0523,
                                                                      0xb024, 0xb125, 0xb226, 0xb327, 0x2040, 0x2141, 0x2204, 0x2305 }));
    // Each of the four rows should hold 18 coefficients, the first 8 at 16384 and the rest 0, so
    // rows[r][7] is 16384 and rows[r][8] is 0.
    std::vector<uint32> unity (18, 0);
    for (int i = 0; i < 8; ++i)
        unity[size_t (i)] = 16384;
    for (uint32 row = 0; row < 4; ++row)
        EXPECT_EQ (device->rows[row], unity) << row;
}

TEST_F (BlenderTest, EachControlWritesItsMixersRows)
{
    // Each case sends one message of the form kind:MM+CC=value and checks one coefficient in one
    // of that mixer's rows: mixer 00 owns rows 0 and 1, mixer 01 rows 2 and 3. For example, pan
    // -25 on mixer 0, channel 1 gives 8192 in row 0 but leaves 16384 in row 1.
    struct Case {
        const char* message;
        uint32 row;      // a row of the message's mixer
        int input;
        uint32 expected; // the coefficient at that input
    };
    const Case cases[] = {
        { "gain:00+02=130", 0, 2, 32690 },
        { "gain:01+00=0", 2, 0, 0 },
        { "pan:00+01=-25", 0, 1, 8192 },
        { "pan:00+01=-25", 1, 1, 16384 },
        { "mute:01+03=1", 3, 3, 0 },
        { "master_gain:00+00=130", 1, 5, 32690 },
        { "master_mute:01+00=1", 2, 7, 0 },
        { "solo:00+04=1", 0, 3, 0 },
        { "solo:00+04=1", 1, 4, 16384 },
    };
    for (const auto& c : cases) {
        // Each pass starts from an empty settings folder with the files closed, a newly plugged
        // device and a new Blender, so no case sees an earlier case's change; the bus is emptied
        // at the end of the pass.
        folder.getFile().deleteRecursively();
        mixer::EapProperties::getInstance()->closeFiles();
        auto* device = plug (kGuidA);
        Blender blender;
        blender.selectDevice (kGuidA, bus);
        blender.activate();
        const auto writesBefore = device->mixerWrites;
        blender.actionListenerCallback (c.message);
        // An accepted message rewrites both rows of its mixer, which is why exactly two more
        // writes are expected.
        EXPECT_EQ (device->mixerWrites, writesBefore + 2) << c.message;
        ASSERT_EQ (device->rows[c.row].size(), 18u);
        EXPECT_EQ (device->rows[c.row][size_t (c.input)], c.expected) << c.message;
        bus->devices.clear();
    }
}

TEST_F (BlenderTest, MuteReportsTheMeterFactorAndDirectOutRewritesTheRouter)
{
    auto* device = plug (kGuidA);
    Blender blender;
    NoticeLog log (blender);
    blender.selectDevice (kGuidA, bus);
    blender.activate();
    // Cleared so that only the notices caused by the messages below are counted.
    log.notices.clear();

    // Muting channel 3 of mixer 0 gives one notice: a meter factor of 0 for that channel.
    blender.actionListenerCallback ("mute:00+03=1");
    ASSERT_EQ (log.notices.size(), 1u) << "no solo: only the factor";
    EXPECT_EQ (log.notices[0].kind, BlenderChange::channelLevel);
    EXPECT_EQ (log.notices[0].channel, 3);
    EXPECT_EQ (log.notices[0].level, 0.0f);

    device->routerWrites.clear();
    // The direct-out message rewrites the router twice. In the first block, entries 14 and 15 take
    // new routes while entry 12 keeps its value from the initial write; the +1 skips the count
    // word.
    blender.actionListenerCallback ("dirout:01+00=1");
    ASSERT_EQ (device->routerWrites.size(), 2u);
    const auto& router = device->routerWrites[0].second;
    EXPECT_EQ (router[1 + 14], 0xb204u);
    EXPECT_EQ (router[1 + 15], 0xb305u);
    EXPECT_EQ (router[1 + 12], 0x2040u) << "mixer 0's entries stay";

    // Nothing outside the model: refused, no write.
    const auto writes = device->mixerWrites;
    // Both messages name a mixer or channel the model does not have, so neither one changes the
    // write count.
    blender.actionListenerCallback ("gain:18+00=1");
    blender.actionListenerCallback ("gain:00+40=1");
    EXPECT_EQ (device->mixerWrites, writes);
}

TEST_F (BlenderTest, SettingsSurviveARestartPerDevice)
{
    plug (kGuidA);
    plug (kGuidB);
    {
        Blender blender;
        blender.selectDevice (kGuidA, bus);
        blender.activate();
        blender.actionListenerCallback ("gain:00+02=77");
        // Selecting another device saves the one being left. handleUpdateNowIfNeeded runs the
        // Blender's pending update at once, so B is loaded before the next message rather than on
        // a later turn of the message loop.
        blender.selectDevice (kGuidB, bus); // saves A
        blender.handleUpdateNowIfNeeded();
        blender.actionListenerCallback ("pan:01+05=20");
    } // saves B
    mixer::EapProperties::getInstance()->closeFiles();

    Blender blender;
    blender.selectDevice (kGuidA, bus);
    blender.activate();
    // After the restart, each GUID gets back only its own change: A has gain index 77 on mixer 0,
    // channel 2, and B has pan 20 on mixer 1, channel 5. B keeps 101 where A had 77.
    EXPECT_EQ (blender.getSource(), "settings");
    EXPECT_EQ (blender.getModel().mixers[0].channels[2].gainIndex, 77);
    EXPECT_EQ (blender.getModel().mixers[1].channels[5].pan, 0) << "B's change stays B's";
    blender.selectDevice (kGuidB, bus);
    blender.handleUpdateNowIfNeeded();
    EXPECT_EQ (blender.getSource(), "settings");
    EXPECT_EQ (blender.getModel().mixers[1].channels[5].pan, 20);
    EXPECT_EQ (blender.getModel().mixers[0].channels[2].gainIndex, 101);
}

// The description as the settings file on disk holds it, read beside the file object in use
// (which is left as it is, unsaved changes and all).
juce::String descriptionOnDisk (uint64 guid)
{
    // A second file object on the same path reads what is on disk now, without flushing or
    // reloading the one EapProperties holds.
    return mixer::EapPropertiesFile (mixer::EapProperties::getInstance()->getFile(), -1, mixer::EapPropertiesFile::storeAsXML)
        .getValue (mixer::settingsKey (guid));
}

// With the device still followed and the Blender alive, what was loaded and each change after it
// are on disk soon (about a second later), so that a program stopped abruptly loses none of it.
TEST_F (BlenderTest, TheLoadAndEachChangeAreOnDiskSoonWhileTheDeviceIsFollowed)
{
    plug (kGuidA);
    Blender blender;
    blender.selectDevice (kGuidA, bus);
    blender.activate();
    // pumpUntil keeps the message loop turning for up to 10 s, so the Blender's delayed write can
    // run. The first wait looks for the loaded description, the second for the changed gain.
    EXPECT_TRUE (cpl_test::pumpUntil ([] { return descriptionOnDisk (kGuidA).contains ("<MIXER "); }, 10s))
        << "the loaded description";
    blender.actionListenerCallback ("gain:00+02=77");
    EXPECT_TRUE (cpl_test::pumpUntil ([] { return descriptionOnDisk (kGuidA).contains ("GAIN=\"77\""); }, 10s))
        << "the change";
}

// A program that has to end at once (its display lost) writes every settings file: a change the
// Blender holds for its next write is in it too.
TEST_F (BlenderTest, AChangeNotYetWrittenIsOnDiskWhenEverySettingsFileIsSavedAtOnce)
{
    plug (kGuidA);
    Blender blender;
    blender.selectDevice (kGuidA, bus);
    blender.activate();
    ASSERT_TRUE (cpl_test::pumpUntil ([] { return descriptionOnDisk (kGuidA).contains ("<MIXER "); }, 10s));
    blender.actionListenerCallback ("gain:00+02=77");
    // saveAllNow writes the held change straight away, so the check right after it needs no
    // pumping.
    mixer::EapPropertiesFile::saveAllNow();
    EXPECT_TRUE (descriptionOnDisk (kGuidA).contains ("GAIN=\"77\""));
}

TEST_F (BlenderTest, ADeviceThatLeavesAndReturnsGetsItsMixerBackWithTheLastChange)
{
    plug (kGuidA);
    Blender blender;
    NoticeLog log (blender);
    blender.selectDevice (kGuidA, bus);
    blender.activate();
    blender.actionListenerCallback ("gain:00+01=50");

    log.notices.clear();
    unplug (kGuidA);
    // Runs the update that notices the device is gone: the earlier change is saved under A's key,
    // and the mixers are cleared with a single notice.
    blender.handleUpdateNowIfNeeded();
    EXPECT_TRUE (storedDescription (kGuidA).contains ("GAIN=\"50\"")) << "the change made before it left is saved";
    // Its pages go with it: none is left to move a control that reaches nothing.
    ASSERT_EQ (log.notices.size(), 1u);
    EXPECT_EQ (log.notices.front().kind, BlenderChange::mixersCleared);

    auto* returned = plug (kGuidA);
    log.notices.clear();
    // Selecting the returned device restores gain index 50 from the settings and writes its
    // coefficient to the new object's row 0, input 1. No clear is announced, because none was
    // left.
    blender.selectDevice (kGuidA, bus); // the same GUID, a new device object
    blender.handleUpdateNowIfNeeded();
    ASSERT_FALSE (log.notices.empty());
    EXPECT_EQ (log.count (BlenderChange::mixersCleared), 0) << "no pages were left to clear";
    EXPECT_EQ (log.count (BlenderChange::mixerAdded), 2);
    EXPECT_EQ (blender.getModel().mixers[0].channels[1].gainIndex, 50);
    EXPECT_EQ (returned->rows[0].at (1), mixer::toCoefficient (mixer::gainCoefficientOf (50)));
}

TEST_F (BlenderTest, OnlyALoadedModelIsSavedAndOnlyUnderItsOwnDevice)
{
    plug (kGuidA);
    plug (kGuidB, 9); // a product without a built-in description
    {
        Blender blender;
        blender.selectDevice (kGuidA, bus);
        // A Blender that is only selected, never activated, has loaded nothing, so selecting away
        // and destroying it stores nothing for either GUID.
        blender.selectDevice (kGuidB, bus); // never activated: nothing was loaded
    }
    EXPECT_TRUE (storedDescription (kGuidA).isEmpty());
    EXPECT_TRUE (storedDescription (kGuidB).isEmpty());
    {
        Blender blender;
        blender.selectDevice (kGuidB, bus);
        blender.activate();
        // Product 9 yields a model with no mixers, and destroying the Blender then saves nothing
        // for B.
        EXPECT_EQ (blender.getModel().numMixers, 0);
    }
    EXPECT_TRUE (storedDescription (kGuidB).isEmpty()) << "an empty model is never saved";
}

TEST_F (BlenderTest, DevicesWithoutEapOrWithAReadOnlyMixer)
{
    auto* plain = plug (kGuidA, 7, false);
    // The first device lacks EAP; the second differs from the default only in its second
    // capability word. Activating on the first gives no notice and no router write.
    auto* readOnly = plug (kGuidB, 6, true, 0x10120003);
    Blender blender;
    NoticeLog log (blender);
    blender.selectDevice (kGuidA, bus);
    blender.activate();
    EXPECT_TRUE (log.notices.empty());
    EXPECT_TRUE (plain->routerWrites.empty());

    blender.selectDevice (kGuidB, bus);
    // The second device's mixers are announced but not its meter factors. None of its mixer rows
    // is written, though its router still is, twice.
    blender.handleUpdateNowIfNeeded();
    EXPECT_EQ (log.count (BlenderChange::mixerAdded), 2);
    EXPECT_EQ (log.count (BlenderChange::channelLevel), 0);
    EXPECT_EQ (readOnly->mixerWrites, 0);
    EXPECT_EQ (readOnly->routerWrites.size(), 2u);
}

TEST_F (BlenderTest, ADamagedStoredDescriptionFallsBackAndLeavesOtherDevicesAlone)
{
    plug (kGuidA);
    plug (kGuidB);
    {
        // The stored descriptions are written directly before any Blender runs. A gets one the
        // Blender does not accept, since it still falls back to the built-in two mixers; B gets
        // plain text. Both are saved and the files closed.
        auto* settings = mixer::EapProperties::getInstance();
        settings->setStorageParameters ("ZelkFireWire", ".eap.settings", -1, 8);
        auto* file = settings->getUserSettings();
        file->setValue (mixer::settingsKey (kGuidA), "<EAP_DESC><VER VERSION=\"1\"/><CURR_CFG><MODE ID=\"7\"/></CURR_CFG></EAP_DESC>");
        file->setValue (mixer::settingsKey (kGuidB), "kept as it is");
        file->save();
        settings->closeFiles();
    }
    {
        Blender blender;
        blender.selectDevice (kGuidA, bus);
        blender.activate();
        EXPECT_EQ (blender.getSource(), "built-in");
        EXPECT_EQ (blender.getModel().numMixers, 2);
    }
    // B's value is unchanged, so handling A's damaged entry writes nothing under other devices'
    // keys.
    EXPECT_EQ (storedDescription (kGuidB), "kept as it is");
    EXPECT_TRUE (storedDescription (kGuidA).contains ("VERSION=\"1\""));
}

} // namespace
