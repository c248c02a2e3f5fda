// The event log: the logger's message form, the view's limit of 41 entries (oldest dropped), the
// cut of long entries, and entries kept while the view is not shown.

#include "JuceTestEnvironment.h"

#include <EventLog.h>

#include <gtest/gtest.h>

namespace {

// Keeps every broadcast message in arrival order, so a test can count them after pumping the
// message loop.
struct Recorder : juce::ActionListener {
    void actionListenerCallback (const juce::String& message) override { messages.add (message); }
    juce::StringArray messages;
};

TEST (EventLogTest, LoggerStampsTheTextAndIgnoresEmptyOnes)
{
    Recorder recorder;
    // The recorder is a local, so it is registered only around the two log calls and removed
    // before it goes out of scope.
    EventLogger::getInstance()->addActionListener (&recorder);
    EventLogger::logText ("");
    EventLogger::logText ("Event log started.");
    ASSERT_TRUE (cpl_test::pumpUntil ([&] { return recorder.messages.size() >= 1; }));
    // The extra 50 ms gives a message from the empty text time to arrive, so the count of exactly
    // one below shows it was dropped and not just late.
    cpl_test::pumpFor (std::chrono::milliseconds (50));
    EventLogger::getInstance()->removeActionListener (&recorder);

    ASSERT_EQ (recorder.messages.size(), 1);
    const auto& message = recorder.messages[0];
    EXPECT_TRUE (message.startsWith ("[log event]"));
    EXPECT_TRUE (message.endsWith (" : Event log started."));
    // "h:mm:ssam" / "h:mm:sspm" in between.
    const auto time = message.fromFirstOccurrenceOf ("[log event]", false, false).upToFirstOccurrenceOf (" : ", false, false);
    EXPECT_TRUE (time.endsWith ("am") || time.endsWith ("pm")) << time;
    // Two colons, as in h:mm:ss.
    EXPECT_EQ (time.retainCharacters (":").length(), 2) << time;
}

TEST (EventLogTest, ViewKeepsTheLatest41EntriesCutTo94Characters)
{
    // The count checked below is 41, one more than this argument.
    EventLogComponent view (40);
    // 45 stamped entries plus the two raw messages make 47; keeping the latest 41 drops entries 1
    // to 6, so entry 7 is first and entry 45 is at index 38.
    for (int i = 1; i <= 45; ++i)
        view.actionListenerCallback (EventLogger::messageFor ("entry " + juce::String (i)));
    view.actionListenerCallback ("no marker here");
    view.actionListenerCallback ("[LOG EVENT]" + juce::String::repeatedString ("x", 120));

    ASSERT_TRUE (view.getEntries().endsWith ("\r"));
    // Each entry ends with "\r"; dropping the last one keeps fromTokens from adding an empty final
    // token.
    auto entries = juce::StringArray::fromTokens (view.getEntries().dropLastCharacters (1), "\r", "");
    ASSERT_EQ (entries.size(), 41);
    EXPECT_EQ (view.getEntryCount(), 41);
    EXPECT_TRUE (entries[0].endsWith (" : entry 7")) << "entries 1 to 6 dropped, oldest first";
    EXPECT_TRUE (entries[38].endsWith (" : entry 45"));
    EXPECT_EQ (entries[39], "") << "a message without the marker adds an empty entry";
    EXPECT_EQ (entries[40], juce::String::repeatedString ("x", 94)) << "the marker is found in any case";
}

TEST (EventLogTest, AHiddenViewKeepsEntriesForWhenItIsShown)
{
    EventLogComponent view (40);
    // With no parent and not visible, the view is not showing, so its editor stays empty until
    // refresh() is called.
    view.setVisible (false);
    view.actionListenerCallback (EventLogger::messageFor ("while hidden"));
    EXPECT_EQ (view.getEditor().getText(), "") << "not refreshed while not showing";
    view.refresh();
    EXPECT_TRUE (view.getEditor().getText().contains ("while hidden"));
}

} // namespace
