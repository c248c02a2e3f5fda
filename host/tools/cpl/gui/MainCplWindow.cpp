/*
 * Main window with an owned ContentComp: closing requests the application's quit, each move
 * reaches onMoved, and a saved state keeps its position but gets a fixed 700 x 640 size.
 */
#include "MainCplWindow.h"

#include "KRELLookAndFeel.h"

MainCplWindow::MainCplWindow (ContentComp::StartupActions actions)
    : juce::DocumentWindow ("Zelk-i Control", juce::Colours::lightgrey, juce::DocumentWindow::allButtons, true)
{
    setContentOwned (new ContentComp (std::move (actions)), false);
    setBackgroundColour (findColour (KRELLookAndFeel::WindowBackground));
}

MainCplWindow::~MainCplWindow()
{
    clearContentComponent();
}

void MainCplWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
}

void MainCplWindow::moved()
{
    juce::DocumentWindow::moved();
    if (onMoved)
        onMoved();
}

juce::String MainCplWindow::storedWindowState (const juce::String& state)
{
    // Example: "fs 10 20 800 600 frame 1 2" becomes "fs 10 20 800 600", then "fs 10 20", and is
    // returned as "fs 10 20 700 640".
    auto result = state.upToFirstOccurrenceOf (" frame", false, false);
    if (result.containsChar (' '))
        result = result.upToLastOccurrenceOf (" ", false, false);
    if (result.containsChar (' '))
        result = result.upToLastOccurrenceOf (" ", false, false);
    return result + " 700 640";
}

//==============================================================================
JUCE_IMPLEMENT_SINGLETON (AppWindow)

AppWindow::~AppWindow()
{
    // Clears the pointer getInstance returns, so a deleted instance is never handed out.
    clearSingletonInstance();
}
