#pragma once
// MainCplWindow: the control panel's main window, titled "Zelk-i Control", holding the
// ContentComp. Closing it asks the application to quit.

#include "ContentComp.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class MainCplWindow : public juce::DocumentWindow {
public:
    explicit MainCplWindow (ContentComp::StartupActions actions = ContentComp::defaultStartupActions());
    ~MainCplWindow() override;

    void closeButtonPressed() override;
    // Calls onMoved, when set.
    void moved() override;

    // Called each time the window has moved (by the user, the window manager or the program).
    std::function<void()> onMoved;

    ContentComp* getContent() const { return dynamic_cast<ContentComp*> (getContentComponent()); }

    // The state stored at shutdown: the window's state string cut at its last space twice (the
    // width and height dropped) with " 700 640" appended. The tail " frame ..." that the
    // framework adds on this platform is dropped first.
    static juce::String storedWindowState (const juce::String& state);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainCplWindow)
};

// AppWindow: the process-wide pointer to the main window (not owned).
class AppWindow : public juce::DeletedAtShutdown {
public:
    AppWindow() = default;
    ~AppWindow() override;

    JUCE_DECLARE_SINGLETON (AppWindow, true)

    void setMainWindow (juce::Component* window) { mainWindow = window; }
    juce::Component* getMainWindow() const { return mainWindow; }

private:
    juce::Component* mainWindow = nullptr;

    JUCE_DECLARE_NON_COPYABLE (AppWindow)
};
