#pragma once
// The control panel's event log: EventLogger, the process-wide source that stamps a text with the
// time of day and broadcasts it; EventLogComponent, the view that keeps the latest entries; and
// EventLogWindow, the hidden-by-default dialog window that shows the view.
//
//   EventLogger::logText ("Event log started.");   // any thread
//
// Threads: `log` may be called from any thread; the broadcast reaches the views on the message
// thread, where everything else here runs.

#include <juce_gui_basics/juce_gui_basics.h>

class EventLogger : public juce::DeletedAtShutdown, public juce::ActionBroadcaster {
public:
    EventLogger() = default;
    ~EventLogger() override;

    // Created on first use; never again once deleted at shutdown (then null).
    JUCE_DECLARE_SINGLETON (EventLogger, true)

    // Broadcasts "[log event]" + the time of day + " : " + text; an empty text sends nothing.
    void log (const juce::String& text);

    // `log` on the logger when there is one (after shutdown deleted it, the text is dropped).
    static void logText (const juce::String& text);

    // The action message `log` sends for `text` at this moment.
    static juce::String messageFor (const juce::String& text);
    // The time of day in the log's form ("3:05:09pm").
    static juce::String timeOfDay();

private:
    JUCE_DECLARE_NON_COPYABLE (EventLogger)
};

class EventLogComponent : public juce::Component, public juce::ActionListener {
public:
    // Holds at most maxEntries + 1 entries, each cut to its first 94 characters.
    explicit EventLogComponent (int maxEntries);
    ~EventLogComponent() override;

    void lookAndFeelChanged() override;
    void resized() override;
    void actionListenerCallback (const juce::String& message) override;

    // Puts the held entries into the editor.
    void refresh();

    // The held entries, each ended by "\r".
    const juce::String& getEntries() const { return text; }
    int getEntryCount() const { return entryCount; }
    juce::TextEditor& getEditor() { return editor; }

    static constexpr int maxEntryLength = 94;

private:
    const int maxEntries;
    juce::GroupComponent group { {}, "Log entries" };
    juce::TextEditor editor;
    int entryCount = 0;
    juce::String text;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EventLogComponent)
};

class EventLogWindow : public juce::DeletedAtShutdown, public juce::DialogWindow {
public:
    EventLogWindow();
    ~EventLogWindow() override;

    // Created on first use (the application creates it at start-up, hidden); never again once
    // deleted by deleteInstance at shutdown.
    JUCE_DECLARE_SINGLETON (EventLogWindow, true)

    // Centres the window at 540 x 590, brings it to the front, shows or hides it and refreshes
    // the view.
    void showWindow (bool visible);
    // `showWindow` on the window when there is one.
    static void show();

    void closeButtonPressed() override;
    void lookAndFeelChanged() override;

    EventLogComponent* getLogComponent() const;

private:
    JUCE_DECLARE_NON_COPYABLE (EventLogWindow)
};
