#pragma once
// PanelDialogs: the message boxes, confirmations, file choosers and the report window the
// firmware, test and host-controller pages show. The native ones are the framework's modal
// windows; tests install their own answers (the pages never open a window themselves).
//
// Threads: `message` may be called from any thread (the firmware worker reports its errors
// with it) and returns once the box is closed; everything else runs on the message thread.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class PanelDialogs {
public:
    virtual ~PanelDialogs() = default;

    // A message box with the standard button.
    virtual void message (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& text) = 0;
    // A warning with OK and Cancel; true for OK.
    virtual bool confirm (const juce::String& title, const juce::String& text) = 0;
    // A save-file chooser; the chosen file, or none when the user cancelled.
    virtual juce::File chooseFileToSave (const juce::String& title, const juce::File& start, const juce::String& patterns,
                                         bool warnAboutOverwrite) = 0;
    // The host-controller report with "OK" (0) and "Save to file" (1); the button pressed.
    virtual int showReport (const juce::String& title, const juce::String& report) = 0;

    // The dialogs in use: the installed ones, else the native ones.
    static PanelDialogs& get();
    // Installs `dialogs` (not owned; null: back to the native ones).
    static void set (PanelDialogs* dialogs);

    // The native report window, not yet shown: 520 x 520, the title along the top, a 480 x 400
    // text box with the report below it and the buttons "OK" (0) and "Save to file" (1) along
    // the bottom. The text can be edited there; what is saved is the report as built.
    static std::unique_ptr<juce::AlertWindow> makeReportWindow (const juce::String& title, const juce::String& report);
    static constexpr int reportSize = 520, reportTextWidth = 480, reportTextHeight = 400, reportGap = 10;
};
