// The defaults file over the built-in values: keys match without regard to case, switches are on
// only for a leading non-zero integer, a later duplicate wins, and a file of another kind is
// ignored as a whole; a hostile file or a special file at its path is refused with a log line.

#include "JuceTestEnvironment.h"

#include "../HostileXml.h"
#include "../LogCapture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixture giving each test a fresh temporary folder to hold cpl.defs; TearDown deletes it, so one
// test's file never reaches the next.
class DefaultsTest : public ::testing::Test {
protected:
    // createTempFile only picks an unused path; createDirectory turns it into the folder that
    // ScopedDefaults is pointed at.
    void SetUp() override { folder = juce::File::createTempFile ("defaults"); folder.createDirectory(); }
    void TearDown() override { folder.deleteRecursively(); }

    // ASSERT_TRUE in a void helper returns only from the helper, so a failed write does not end
    // the calling test by itself.
    void writeDefaults (const juce::String& text) { ASSERT_TRUE (folder.getChildFile ("cpl.defs").replaceWithText (text)); }

    juce::File folder;
};

TEST_F (DefaultsTest, BuiltInValuesApplyWithoutAFile)
{
    // No cpl.defs exists yet, so every value read here comes from the built-in table.
    cpl_test::ScopedDefaults scoped (folder);
    auto* defaults = scoped.holder().getDefaults();
    ASSERT_NE (defaults, nullptr);
    EXPECT_FALSE (defaults->getBoolValue ("showSystem", false));
    EXPECT_TRUE (defaults->getBoolValue ("hideSyncsIfSingle", false));
    EXPECT_FALSE (defaults->getBoolValue ("showMeasuredSampleRate", true)) << "an empty built-in switch reads as off";
    EXPECT_EQ (defaults->getValue ("defaultFrmwSector"), "sorn");
    EXPECT_EQ (defaults->getValue ("BlendColour1"), "FFFF99");
    EXPECT_EQ (defaults->getIntValue ("BaseColourHue"), 50);
    EXPECT_FALSE (defaults->containsKey ("hideRatesIfSingle")) << "no built-in value: the reader's default applies";
    EXPECT_TRUE (defaults->getValue ("ohciDatabaseURL").startsWith ("https://"));
    // The built-in table's entry count; adding or removing a built-in means changing this number.
    EXPECT_EQ (scoped.holder().getFallbackDefaults()->getAllProperties().size(), 51);
}

TEST_F (DefaultsTest, FileValuesOverTheBuiltIns)
{
    // Of these nine entries, the unnamed one and the empty-named one are dropped, and the two
    // vendorInfo2 spellings collapse to one key, which leaves the six counted at the end.
    writeDefaults (R"(<?xml version="1.0"?>
<PROPERTIES>
  <VALUE name="SHOWSYSTEM" val="1"/>
  <VALUE name="showAdvancedTab" val="true"/>
  <VALUE name="showTestTab" val="2"/>
  <VALUE name="vendorInfo1" val=""/>
  <VALUE name="vendorInfo2" val="first"/>
  <VALUE name="VendorInfo2" val="second"/>
  <VALUE val="no name"/>
  <VALUE name="" val="empty name"/>
  <VALUE name="BaseColourHue" val="x"/>
</PROPERTIES>)");
    cpl_test::ScopedDefaults scoped (folder);
    auto* defaults = scoped.holder().getDefaults();
    // Written as SHOWSYSTEM, found as showSystem, because keys match without regard to case.
    EXPECT_TRUE (defaults->getBoolValue ("showSystem", false));
    EXPECT_FALSE (defaults->getBoolValue ("showAdvancedTab", false)) << "the word true is not a number";
    // "2" is a leading non-zero integer, so it reads as on.
    EXPECT_TRUE (defaults->getBoolValue ("showTestTab", false));
    // An empty val is kept as a present empty string; the "unset" default shows it is not treated
    // as missing.
    EXPECT_EQ (defaults->getValue ("vendorInfo1", "unset"), "");
    EXPECT_EQ (defaults->getValue ("vendorInfo2"), "second");
    EXPECT_EQ (defaults->getIntValue ("BaseColourHue", 7), 0) << "a value that does not parse reads as 0";
    EXPECT_EQ (defaults->getAllProperties().size(), 6);
}

TEST_F (DefaultsTest, AFileOfAnotherKindIsIgnored)
{
    // The three texts are a wrong root element, an unclosed element and non-XML. Each must yield
    // no file properties at all, not a partial read.
    for (const char* text : { "<SETTINGS><VALUE name=\"showSystem\" val=\"1\"/></SETTINGS>", "<PROPERTIES><VALUE name=\"showSystem\" val=\"1\">",
                              "not xml at all" }) {
        SCOPED_TRACE (text);
        writeDefaults (text);
        cpl_test::ScopedDefaults scoped (folder);
        EXPECT_FALSE (scoped.holder().getDefaults()->getBoolValue ("showSystem", false));
        EXPECT_EQ (scoped.holder().getDefaults()->getAllProperties().size(), 0);
    }
}

TEST_F (DefaultsTest, AHostileFileIsRefusedWithALogLineAndTheBuiltInsApply)
{
    for (const auto& hostile : cpl_test::hostileXml()) {
        SCOPED_TRACE (hostile.what);
        auto file = folder.getChildFile ("cpl.defs");
        // replaceWithData writes the hostile bytes exactly, with no text conversion.
        ASSERT_TRUE (file.replaceWithData (hostile.text.data(), hostile.text.size()));
        cpl_test::LogCapture log;
        cpl_test::ScopedDefaults scoped (folder);
        auto* defaults = scoped.holder().getDefaults();
        EXPECT_EQ (defaults->getAllProperties().size(), 0);
        // The file is refused, yet reads still fall through to the built-in value.
        EXPECT_EQ (defaults->getValue ("defaultFrmwSector"), "sorn");
        // A refused load logs exactly one line, not one per problem.
        ASSERT_EQ (log.lines.size(), 1);
        EXPECT_TRUE (log.lines[0].startsWith ("Defaults: " + file.getFullPathName() + " refused (")) << log.lines[0];
    }
}

TEST_F (DefaultsTest, ASpecialFileAtThePathIsRefusedWithoutBlocking)
{
    const auto path = folder.getChildFile ("cpl.defs");
    struct Case {
        const char* what;
        std::function<bool()> make;
    };
    // A FIFO with no writer would block a plain open for reading. /dev/zero never ends, so a read
    // to the end would never finish.
    const Case cases[] = {
        { "FIFO", [&] { return ::mkfifo (path.getFullPathName().toRawUTF8(), 0600) == 0; } },
        { "folder", [&] { return path.createDirectory().wasOk(); } },
        { "endless device", [&] { return ::symlink ("/dev/zero", path.getFullPathName().toRawUTF8()) == 0; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE (c.what);
        // Clears the previous case's FIFO, folder or link, so that make() can create its own at
        // the same path.
        path.deleteRecursively();
        ASSERT_TRUE (c.make());
        cpl_test::LogCapture log;
        cpl_test::ScopedDefaults scoped (folder);
        EXPECT_EQ (scoped.holder().getDefaults()->getAllProperties().size(), 0);
        // The built-in switch is still on, so the refusal leaves the fallback in place.
        EXPECT_TRUE (scoped.holder().getDefaults()->getBoolValue ("hideSyncsIfSingle", false));
        EXPECT_EQ (log.lines.size(), 1);
    }
}

TEST_F (DefaultsTest, NoFileNameNoDefaults)
{
    // A holder given no file name builds neither the file layer nor the built-in layer.
    DefaultsProperties holder;
    EXPECT_EQ (holder.getDefaults(), nullptr);
    EXPECT_EQ (holder.getFallbackDefaults(), nullptr);
    EXPECT_EQ (defaultsText ("vendorInfo1"), "") << "no holder installed";
}

} // namespace
