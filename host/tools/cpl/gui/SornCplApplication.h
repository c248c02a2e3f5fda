#pragma once
// SornCplApplication: the control panel program. It creates the user settings and the defaults,
// installs the look-and-feel, opens the one main window and the hidden event log window, and
// tears them down in a fixed order when the user quits.
//
// The user settings file is $XDG_CONFIG_HOME/ZelkFireWire.settings (~/.config when the variable
// is unset), holding the main window's position under "mainWindowPos", written about a second
// after the window moved.

#include "MainCplWindow.h"

#include <EapPropertiesFile.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class SornCplApplication : public juce::JUCEApplication {
public:
    SornCplApplication();
    ~SornCplApplication() override;

    const juce::String getApplicationName() override { return "Zelk-i Control"; }
    const juce::String getApplicationVersion() override { return "4.1.0.14624 local"; }
    // One instance per user is kept by the program itself before the framework starts
    // (InstanceBeacon, in main): the framework's own lock on this platform is one file for the
    // whole machine, and it cannot reach the running instance to bring it to the front.
    bool moreThanOneInstanceAllowed() override { return true; }
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    // Quits, or while a flash operation runs, when it has ended (FlashSession).
    void systemRequestedQuit() override;
    // An exception that reached the framework from one of the panel's callbacks (a call into a
    // driver that went away meanwhile): written to standard error, and the panel carries on.
    void unhandledException (const std::exception* error, const juce::String& file, int line) override;

    // The process-wide user settings store (null outside initialise..shutdown).
    static mixer::EapPropertiesFile* getSettings();
    // The folder of the user settings file.
    static juce::File settingsFolder();
    // Writes every settings file holding a change not yet written (the user settings with the
    // main window's last position, the mixers'), without a call to the X server: for a panel whose
    // display has gone.
    static void saveSettingsWithoutDisplay();

private:
    // The main window's place, as the X server has it, into the user settings (written within
    // about a second).
    void storeWindowPosition();

    std::unique_ptr<MainCplWindow> mainWindow;
};
