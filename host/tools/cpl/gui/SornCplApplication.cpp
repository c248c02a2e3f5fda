#include "SornCplApplication.h"

#include "FlashSession.h"

#include "DefaultsProperties.h"
#include "EventLog.h"
#include "KRELLookAndFeel.h"
#include "TerminationWatcher.h"

#include <krel_exception.h>
#include <UserConfigFolder.h>

#include <cstdio>
#include <cstdlib>

namespace {

mixer::EapPropertiesFile* theSettings = nullptr;

} // namespace

SornCplApplication::SornCplApplication() = default;
SornCplApplication::~SornCplApplication() = default;

mixer::EapPropertiesFile* SornCplApplication::getSettings() { return theSettings; }

juce::File SornCplApplication::settingsFolder() { return mixer::userConfigFolder(); }

void SornCplApplication::initialise (const juce::String&)
{
    // The framework has just set its own handler for SIGINT, which quits without waiting for a
    // flash operation: both signals go through systemRequestedQuit again.
    TerminationWatcher::catchSignals();

    // 1. The defaults holder.
    auto* defaults = new DefaultsProperties();
    DefaultsProperties::setInstance (defaults);
    defaults->setFileName ("cpl", "defs");

    // 2. The user settings, read through the same guarded reader as the mixer settings: a
    // damaged or hostile file is refused (logged, kept aside) and the window starts centred.
    theSettings = new mixer::EapPropertiesFile (settingsFolder().getChildFile ("ZelkFireWire.settings"), 1000,
                                                mixer::EapPropertiesFile::storeAsXML);

    // 3. The built-in defaults; 4. the look-and-feel (its first creation computes the scheme).
    defaults->registerBuiltInDefaults();
    juce::LookAndFeel::setDefaultLookAndFeel (KRELLookAndFeel::getInstance());

    // 5. The main window; its content creates the device model and may show start-up alerts.
    mainWindow = std::make_unique<MainCplWindow>();

    // 6. Fixed size, centred, then where the user left it.
    mainWindow->setResizable (false, false);
    mainWindow->setTitleBarButtonsRequired (juce::DocumentWindow::allButtons, true);
    mainWindow->centreWithSize (700, 640);
    const auto position = theSettings->getValue ("mainWindowPos");
    if (position.isNotEmpty())
        mainWindow->restoreWindowStateFromString (position);

    // 7. Title-bar buttons from the look-and-feel, then shown.
    mainWindow->lookAndFeelChanged();
    mainWindow->setVisible (true);

    // 8 to 10.
    AppWindow::getInstance()->setMainWindow (mainWindow.get());
    EventLogWindow::getInstance();
    EventLogger::logText ("Event log started.");
}

void SornCplApplication::shutdown()
{
    EventLogWindow::deleteInstance();

    juce::String state;
    if (mainWindow != nullptr)
        state = MainCplWindow::storedWindowState (mainWindow->getWindowStateAsString());

    if (auto* defaults = DefaultsProperties::getInstance())
        defaults->deleteFallbackDefaults();

    if (theSettings != nullptr) {
        if (mainWindow != nullptr)
            theSettings->setValue ("mainWindowPos", state);
        theSettings->saveIfNeeded();
    }

    delete DefaultsProperties::getInstance();
    DefaultsProperties::setInstance (nullptr);
    delete theSettings;
    theSettings = nullptr;

    if (auto* appWindow = AppWindow::getInstanceWithoutCreating())
        appWindow->setMainWindow (nullptr);
    mainWindow.reset();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

void SornCplApplication::saveSettingsWithoutDisplay()
{
    if (theSettings == nullptr)
        return;
    // The window's bounds as last known to the program (asking the window for its state would
    // ask the X server).
    if (auto* app = dynamic_cast<SornCplApplication*> (juce::JUCEApplicationBase::getInstance()); app != nullptr && app->mainWindow != nullptr)
        theSettings->setValue ("mainWindowPos", MainCplWindow::storedWindowState (app->mainWindow->getBounds().toString()));
    theSettings->saveIfNeeded();
}

void SornCplApplication::anotherInstanceStarted (const juce::String&)
{
    if (mainWindow != nullptr) {
        mainWindow->setMinimised (false);
        mainWindow->toFront (true);
    }
}

void SornCplApplication::systemRequestedQuit()
{
    FlashSession::requestQuit();
}

void SornCplApplication::unhandledException (const std::exception* error, const juce::String& file, int line)
{
    juce::String what = "an unknown exception";
    if (auto* kitError = dynamic_cast<const krel::exception::base*> (error))
        what = juce::String (kitError->description);
    else if (error != nullptr)
        what = error->what();
    std::fprintf (stderr, "Zelk-i Control: %s (caught at %s:%d)\n", what.toRawUTF8(),
                  juce::File (file).getFileName().toRawUTF8(), line);
}
