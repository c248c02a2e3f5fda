/*
 * Every dialog call is appended under one mutex, each entry being its title and text joined by a
 * bar, so a worker thread may report while the test reads. getMessages returns a copy made under
 * that lock.
 */
#pragma once
// Dialogs for the page tests: message boxes are recorded (from any thread), confirmations and
// choosers answer as the test says; installed while the object lives.

#include <PanelDialogs.h>

#include <deque>
#include <mutex>

namespace cpl_test {

class RecordingDialogs : public PanelDialogs {
public:
    // The destructor installs null, not whatever was set before, so if two instances overlap, the
    // first one destroyed leaves no dialogs installed.
    RecordingDialogs() { PanelDialogs::set (this); }
    ~RecordingDialogs() override { PanelDialogs::set (nullptr); }

    void message (juce::MessageBoxIconType, const juce::String& title, const juce::String& text) override
    {
        std::lock_guard<std::mutex> hold (lock);
        messages.add (title + "|" + text);
    }
    bool confirm (const juce::String& title, const juce::String& text) override
    {
        std::lock_guard<std::mutex> hold (lock);
        confirmations.add (title + "|" + text);
        // Answers come from the public fields confirmAnswer, saveAs and reportButton, which a test
        // sets before the dialog is asked for.
        return confirmAnswer;
    }
    juce::File chooseFileToSave (const juce::String& title, const juce::File&, const juce::String&, bool) override
    {
        std::lock_guard<std::mutex> hold (lock);
        choosers.add (title);
        return saveAs;
    }
    int showReport (const juce::String&, const juce::String& text) override
    {
        std::lock_guard<std::mutex> hold (lock);
        reports.add (text);
        return reportButton;
    }

    juce::StringArray getMessages()
    {
        std::lock_guard<std::mutex> hold (lock);
        return messages;
    }

    std::mutex lock;
    juce::StringArray messages, confirmations, choosers, reports;
    bool confirmAnswer = true;
    juce::File saveAs;
    int reportButton = 0;
};

} // namespace cpl_test
