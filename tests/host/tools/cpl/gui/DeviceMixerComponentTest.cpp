// A mixer page without a window: which of the Blender's notices it takes, the direct-out switch,
// the title, a meter tick with its lamps and held peaks, and its size in the scrolling view.

#include "JuceTestEnvironment.h"

#include <DeviceMixerComponent.h>
#include <EapProperties.h>
#include <MixerPageView.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

using krel::uint32;
using krel::uint64;
using krel::sorn::reference;

constexpr uint64 kGuid = 0x02C3A11001801234ull;

// An EAP device of product 6 with a nickname; it writes nothing anywhere.
class NamedDevice : public event_device {
public:
    explicit NamedDevice (const char* name)
    {
        m_eap = true;
        m_eap_caps[0] = 0x00800001;
        m_eap_caps[1] = 0x10120001;
        m_eap_caps[2] = 0x00000421;
        m_app_info.product_id = 6;
        rename (name);
    }
    void rename (const char* name)
    {
        std::memset (m_cache[0].info.nickname, 0, sizeof (m_cache[0].info.nickname));
        std::strncpy (m_cache[0].info.nickname, name, sizeof (m_cache[0].info.nickname) - 1);
    }
    using event_device::mixer_write;
    void mixer_write (uint32, uint32, const uint32*, uint32) override {}
    void router_write (const uint32*, uint32) override {}
    void stream_config_write (const uint32*, uint32) override {}
};

class OneDeviceBus : public event_bus {
public:
    reference<event_device> find (unsigned long long guid) const override { return guid == kGuid ? device : reference<event_device>(); }
    reference<event_device> device;
};

class MessageLog : public juce::ActionListener {
public:
    void actionListenerCallback (const juce::String& message) override { messages.add (message); }
    juce::StringArray messages;
};

BlenderChange notice (int kind, int mixer, int channel = 0, int value = 0)
{
    BlenderChange change;
    change.kind = kind;
    change.mixer = mixer;
    change.channel = channel;
    change.value = value;
    return change;
}

class DeviceMixerComponentTest : public ::testing::Test {
protected:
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

    // A page of mixer `index` with `channels` strips, 57 apart, and the master after them.
    static void fill (DeviceMixerComponent& page, int channels)
    {
        for (int i = 0; i < channels; ++i) {
            page.addChannel (i, "In " + juce::String (i));
            page.setChannelXOffset (i, 5 + 57 * i);
        }
        page.setMasterXOffset (5 + 57 * channels + 8);
        page.addLabel (70, "Inputs");
    }

    cpl_test::ScopedDefaults defaults;
    juce::TemporaryFile folder { ".mixer-page" };
    Blender blender; // follows no device
};

TEST_F (DeviceMixerComponentTest, TakesOnlyItsOwnMixersValueNotices)
{
    DeviceMixerComponent page (1, blender);
    fill (page, 3);
    page.applyChange (notice (BlenderChange::channelGain, 1, 1, 50));
    ASSERT_EQ (page.getStrip (1)->getFader().getValue(), 50.0);

    const BlenderChange ignored[] = {
        notice (BlenderChange::channelGain, 0, 1, 90),     // another mixer's
        notice (BlenderChange::mutes, 2, 0, 7),
        notice (BlenderChange::channelAdded, 1, 3),        // the window's layout kinds
        notice (BlenderChange::channelXOffset, 1, 1, 400),
        notice (BlenderChange::channelGain, 1, 5, 90),     // a channel without a strip
        notice (BlenderChange::mixerDescription, 1),       // no device: the title stays
    };
    for (const auto& change : ignored)
        page.applyChange (change);
    EXPECT_EQ (page.getNumChannels(), 3);
    EXPECT_EQ (page.getStrip (1)->getFader().getValue(), 50.0);
    EXPECT_EQ (page.getStrip (1)->getX(), 5 + 57);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE (page.getStrip (i)->getMuteButton().getToggleState()) << i;
    EXPECT_TRUE (page.getTitle().isEmpty());

    // Mutes 5: strips 0 and 2.
    page.applyChange (notice (BlenderChange::mutes, 1, 0, 5));
    EXPECT_TRUE (page.getStrip (0)->getMuteButton().getToggleState());
    EXPECT_FALSE (page.getStrip (1)->getMuteButton().getToggleState());
    EXPECT_TRUE (page.getStrip (2)->getMuteButton().getToggleState());
}

TEST_F (DeviceMixerComponentTest, DirectOutNoticeSwitchesOffAndDisablesOrActsAsAClick)
{
    DeviceMixerComponent page (1, blender);
    fill (page, 2);
    page.setEnabled (true);
    MessageLog log;
    page.addActionListener (&log);
    auto& button = page.getDirectOutButton();

    // 1 on a switch that is off: on, the Blender is told, the strips are locked.
    page.applyChange (notice (BlenderChange::directOut, 1, 0, 1));
    EXPECT_TRUE (button.getToggleState());
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return log.messages.size() == 1; }));
    EXPECT_EQ (log.messages, juce::StringArray ({ "dirout:01+00=1" }));
    EXPECT_FALSE (page.getStrip (0)->isEnabled());

    // -1: this mixer has none: off and disabled, nothing sent.
    page.applyChange (notice (BlenderChange::directOut, 1, 0, -1));
    EXPECT_FALSE (button.getToggleState());
    EXPECT_FALSE (button.isEnabled());
    EXPECT_TRUE (page.getStrip (0)->isEnabled());
    cpl_test::pumpFor (std::chrono::milliseconds (30));
    EXPECT_EQ (log.messages.size(), 1);
    page.removeActionListener (&log);
}

TEST_F (DeviceMixerComponentTest, TitleIsTheDevicesNicknameAndTheMixersDescription)
{
    reference<OneDeviceBus> bus (new OneDeviceBus());
    bus->device = reference<event_device> (new NamedDevice ("Studio A"));
    Blender following;
    DeviceMixerComponent page (0, following);
    following.selectDevice (kGuid, bus);
    following.activate(); // loads the built-in description and announces its values
    EXPECT_EQ (page.getTitle(), "Studio A - Headphone Mix");

    // Renamed: the General page says so, the title follows.
    auto* device = static_cast<NamedDevice*> (bus->device.get());
    device->rename ("Studio B");
    page.actionListenerCallback ("nickname changed");
    EXPECT_EQ (page.getTitle(), "Studio B - Headphone Mix");
}

TEST_F (DeviceMixerComponentTest, AMeterTickScalesPeaksHoldsThemAndLightsLampsFromSaturationOnly)
{
    for (int mixerIndex : { 0, 1 }) {
        DeviceMixerComponent page (mixerIndex, blender);
        fill (page, 2);
        page.applyChange (notice (BlenderChange::channelPeakId, mixerIndex, 1, 7));
        auto level = notice (BlenderChange::channelLevel, mixerIndex, 1);
        level.level = 0.5f;
        page.applyChange (level);
        auto masterPeaks = notice (BlenderChange::masterPeakIds, mixerIndex, 0, 12);
        masterPeaks.value2 = 13;
        page.applyChange (masterPeaks);

        uint32 peaks[mixer::kPeakCount] = {};
        peaks[7] = 4095;  // strip 1 at factor 0.5: 2047, step 62
        peaks[12] = 4095; // right meter: full scale, step 86
        peaks[13] = 512;  // left meter: step 30
        page.showMeterValues (peaks, 0);
        auto& strip = *page.getStrip (1);
        auto& master = page.getMaster();
        strip.tick();
        master.tick();
        EXPECT_EQ (strip.getMeter().getLevel(), 62);
        EXPECT_EQ (master.getRightMeter().getLevel(), 86);
        EXPECT_EQ (master.getLeftMeter().getLevel(), 30);
        EXPECT_EQ (master.getRightMeter().getClip(), 0) << "full scale without a saturation bit lights nothing";

        // Every meter holds its peak.
        const uint32 silence[mixer::kPeakCount] = {};
        page.showMeterValues (silence, 0);
        strip.tick();
        master.tick();
        EXPECT_EQ (strip.getMeter().getHoldLevel(), 62);
        EXPECT_EQ (master.getRightMeter().getHoldLevel(), 86);
        EXPECT_EQ (master.getLeftMeter().getHoldLevel(), 30);

        // Page 0, word 1: the right lamp; page 1, word 4: the left one.
        page.showMeterValues (silence, mixerIndex == 0 ? 1u : 4u);
        master.tick();
        EXPECT_EQ (master.getRightMeter().getClip() > 0, mixerIndex == 0) << mixerIndex;
        EXPECT_EQ (master.getLeftMeter().getClip() > 0, mixerIndex == 1) << mixerIndex;
    }
}

TEST_F (DeviceMixerComponentTest, TheScrollingViewReachesTheOutputStripAndTheLabels)
{
    auto* page = new DeviceMixerComponent (0, blender);
    MixerPageView view (page);
    fill (*page, 10); // master at x 583: wider than the tab area
    page->addLabel (480, "DAW");
    view.setBounds (0, 0, 474, 370);

    const auto& master = page->getMaster();
    EXPECT_EQ (master.getBounds(), juce::Rectangle<int> (583, 20, 65, 300));
    EXPECT_EQ (page->getDirectOutButton().getBounds(), juce::Rectangle<int> (583, 340, 65, 24));
    EXPECT_GE (page->getWidth(), 580 + 1);
    EXPECT_GE (page->getHeight(), 400) << "the labels' row lies under the strips";
    EXPECT_TRUE (view.getHorizontalScrollBar().isVisible());
    EXPECT_TRUE (view.getVerticalScrollBar().isVisible());

    // Scrolled to the right, the output strip is in view; further down, the switch and the
    // labels' row.
    view.setViewPosition (page->getWidth(), 0);
    EXPECT_TRUE (view.getViewArea().contains (master.getBounds())) << view.getViewArea().toString();
    view.setViewPosition (page->getWidth(), page->getHeight());
    EXPECT_TRUE (view.getViewArea().contains (page->getDirectOutButton().getBounds())) << view.getViewArea().toString();
    EXPECT_EQ (view.getViewArea().getBottom(), page->getHeight());

    // A page that needs less room than the view fills it, without scroll bars.
    view.setViewPosition (0, 0);
    view.setBounds (0, 0, 900, 500);
    EXPECT_EQ (page->getBounds().getWidth(), 900);
    EXPECT_EQ (page->getBounds().getHeight(), 500);
    EXPECT_FALSE (view.getHorizontalScrollBar().isVisible());
    EXPECT_FALSE (view.getVerticalScrollBar().isVisible());
}

} // namespace
