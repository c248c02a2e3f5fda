#include "PanelDialogs.h"

#include "MessageBoxText.h"
#include "WindowPlacement.h"

#include <ipc/StopRequest.h>

#include <atomic>

namespace {

struct MessageBoxText {
    juce::MessageBoxIconType icon;
    juce::String title, text;
};

// On the message thread: the box with its standard button, run until closed. Raised while
// another modal window is up (a flash operation's progress window), it stays above that window:
// a window manager may otherwise map it beneath the window the user last worked in.
void runMessageBox (const MessageBoxText& box)
{
    std::unique_ptr<juce::AlertWindow> window (juce::LookAndFeel::getDefaultLookAndFeel().createAlertWindow (
        box.title, mixer::fitMessageBoxText (box.text, box.icon), "OK", {}, {}, box.icon, 1, nullptr));
    if (juce::Component::getNumCurrentlyModalComponents() > 0)
        window->setAlwaysOnTop (true);
    // A stop closes the box, as the quit it asks closes every other modal window: a worker waits
    // for this one, and the quit waits for the worker's flash operation to end.
    juce::Component::SafePointer<juce::Component> shown (window.get());
    ipc::StopRequest::on_request ([shown] {
        juce::MessageManager::callAsync ([shown] {
            if (auto* open = shown.getComponent())
                open->exitModalState (0);
        });
    });
    window->runModalLoop();
}

class NativeDialogs : public PanelDialogs {
public:
    void message (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& text) override
    {
        MessageBoxText box { icon, title, text };
        // From a worker, the box runs on the message thread and the worker waits for it.
        juce::MessageManager::getInstance()->callFunctionOnMessageThread (
            [] (void* data) -> void* {
                runMessageBox (*static_cast<const MessageBoxText*> (data));
                return nullptr;
            },
            &box);
    }

    bool confirm (const juce::String& title, const juce::String& text) override
    {
        return juce::AlertWindow::showOkCancelBox (juce::MessageBoxIconType::WarningIcon, title,
                                                   mixer::fitMessageBoxText (text, juce::MessageBoxIconType::WarningIcon));
    }

    juce::File chooseFileToSave (const juce::String& title, const juce::File& start, const juce::String& patterns,
                                 bool warnAboutOverwrite) override
    {
        juce::FileChooser chooser (title, start, patterns, true);
        return chooser.browseForFileToSave (warnAboutOverwrite) ? chooser.getResult() : juce::File();
    }

    int showReport (const juce::String& title, const juce::String& report) override
    {
        auto window = makeReportWindow (title, report);
        return window->runModalLoop();
    }
};

NativeDialogs nativeDialogs;
std::atomic<PanelDialogs*> installed { nullptr };

// The report window: the alert with its text box as an owned child.
class ReportWindow : public juce::AlertWindow {
public:
    explicit ReportWindow (const juce::String& title)
        : juce::AlertWindow (title, {}, juce::MessageBoxIconType::NoIcon)
    {
    }

    juce::TextEditor editor;
};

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

std::unique_ptr<juce::AlertWindow> PanelDialogs::makeReportWindow (const juce::String& title, const juce::String& report)
{
    auto window = std::make_unique<ReportWindow> (title);
    window->addButton ("OK", 0);
    window->addButton ("Save to file", 1);
    WindowPlacement::centre (*window, { reportSize, reportSize });
    // A new message lays the window out again, at that size: the title along the top, the
    // buttons along the bottom (the message itself is blank).
    window->setMessage (" ");

    int buttonsTop = window->getHeight();
    for (auto* child : window->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            buttonsTop = juce::jmin (buttonsTop, button->getY());

    auto& editor = window->editor;
    editor.setName ("report");
    editor.setMultiLine (true, true);
    editor.setReturnKeyStartsNewLine (true);
    editor.setText (report, false);
    // Between the title and the buttons, centred.
    editor.setBounds ((reportSize - reportTextWidth) / 2, buttonsTop - reportGap - reportTextHeight, reportTextWidth,
                      reportTextHeight);
    window->addAndMakeVisible (editor);
    return window;
}
