// A device row's status lines come from the notification thread: the row logs them at once, and
// its tooltip and highlight change on the message thread only. State texts of the row and the
// General page.

#include "JuceTestEnvironment.h"

#include <DeviceGeneralComponent.h>
#include <DeviceListComponent.h>
#include <DeviceRowComponent.h>
#include <EventLog.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST (DeviceRowTest, StatusFromAnotherThreadReachesLogTooltipAndHighlight)
{
    cpl_test::ScopedDefaults defaults;
    EventLogComponent log (100);
    DeviceListComponent list;
    DeviceRowComponent row (list, 0);
    row.setSelected (true);
    EXPECT_EQ (row.getTooltip(), "Shift+Click to see event log.");

    std::thread notifier ([&row] { row.setStatus ("Device unlocked.", true); });
    notifier.join();
    EXPECT_EQ (row.getTooltip(), "Shift+Click to see event log.") << "not set on the notifying thread";
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return row.getTooltip().contains (" : Device unlocked."); }));
    EXPECT_EQ (row.getHighlightCountdown(), DeviceRowComponent::highlightTicks);
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return log.getEntries().contains (" : Device unlocked."); }));
    EXPECT_TRUE (cpl_test::pumpUntil ([&] { return row.getHighlightCountdown() < DeviceRowComponent::highlightTicks; }));

    row.setSelected (false);
    EXPECT_EQ (row.getTooltip(), "");
}

TEST (DeviceRowTest, StateTexts)
{
    struct Case {
        int state;
        const char* reason;
        const char* status;
    };
    for (const auto& c : { Case { 1, "Unknown error.", "normal" }, Case { 2, "could not allocate bus resources", "could not allocate bus resources" },
                           Case { 3, "locked by another host computer", "locked by another host computer" },
                           Case { 8, "locked by another host computer", "locked by another host computer" }, Case { 5, "disabled", "disabled" },
                           Case { 7, "removed", "removed" }, Case { 6, "Unknown error.", "Unknown error." },
                           Case { 0, "Unknown error.", "Unknown error." } }) {
        EXPECT_EQ (DeviceRowComponent::stateReason (c.state), c.reason) << c.state;
        EXPECT_EQ (DeviceGeneralComponent::statusText (c.state), c.status) << c.state;
    }
}

TEST (DeviceRowTest, NicknamesAreCutWithinTheRegisterAtCharacterBoundaries)
{
    EXPECT_EQ (DeviceGeneralComponent::cutNickname ("Studio A"), "Studio A");
    const auto ascii = juce::String::repeatedString ("n", 70);
    EXPECT_EQ (DeviceGeneralComponent::cutNickname (ascii), juce::String::repeatedString ("n", 63));
    // Three-byte characters: 21 fit in 63 bytes.
    const juce::String euro (juce::CharPointer_UTF8 ("\xe2\x82\xac"));
    EXPECT_EQ (DeviceGeneralComponent::cutNickname (juce::String::repeatedString (euro, 30)), juce::String::repeatedString (euro, 21));
    // One ASCII character first: the 22nd euro sign would end at byte 64; 20 stay after it.
    EXPECT_EQ (DeviceGeneralComponent::cutNickname ("x" + juce::String::repeatedString (euro, 30)), "x" + juce::String::repeatedString (euro, 20));
}

} // namespace
