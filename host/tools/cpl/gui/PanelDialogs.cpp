#include "PanelDialogs.h"

#include <atomic>

namespace {

class NativeDialogs : public PanelDialogs {
public:
    void message (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& text) override
    {
        juce::AlertWindow::showMessageBox (icon, title, text);
    }

    bool confirm (const juce::String& title, const juce::String& text) override
    {
        return juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon, title, text);
    }

    juce::File chooseFileToSave (const juce::String& title, const juce::File& start, const juce::String& patterns,
                                 bool warnAboutOverwrite) override
    {
        juce::FileChooser chooser (title, start, patterns, true);
        return chooser.browseForFileToSave (warnAboutOverwrite) ? chooser.getResult() : juce::File();
    }

    int showReport (const juce::String& title, const juce::String& report) override
    {
        juce::AlertWindow window (title, {}, juce::MessageBoxIconType::NoIcon);
        window.addButton ("OK", 0);
        window.addButton ("Save to file", 1);
        juce::TextEditor editor;
        editor.setMultiLine (true, true);
        editor.setReturnKeyStartsNewLine (true);
        editor.setText (report, false);
        // A plain child (not a custom component), so the window keeps the size given below.
        window.addAndMakeVisible (editor);
        window.centreWithSize (520, 520);
        editor.setBounds (10, 0, 480, 400);
        return window.runModalLoop();
    }
};

NativeDialogs nativeDialogs;
std::atomic<PanelDialogs*> installed { nullptr };

} // namespace

PanelDialogs& PanelDialogs::get()
{
    auto* dialogs = installed.load();
    return dialogs != nullptr ? *dialogs : nativeDialogs;
}

void PanelDialogs::set (PanelDialogs* dialogs)
{
    installed = dialogs;
}
