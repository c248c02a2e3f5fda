#include "SornCplApplication.h"

#include "FlashSession.h"

#include "DefaultsProperties.h"
#include "EventLog.h"
#include "KRELLookAndFeel.h"
#include "TerminationWatcher.h"
#include "WindowPlacement.h"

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
    // flash operation: both signals go through systemRequestedQuit again (or stay ignored, when
    // they were at start).
    TerminationWatcher::catchSignals();
    // A stop asked before the message loop was there to take it is taken now.
    if (TerminationWatcher::stopRequested())
        juce::MessageManager::callAsync ([] { FlashSession::requestQuit(); });

    // 1. The defaults holder.
    auto* defaults = new DefaultsProperties();
    DefaultsProperties::setInstance (defaults);
    defaults->setFileName ("cpl", "defs");

    // 2. The user settings, read through the same guarded reader as the mixer settings: a
    // damaged or hostile file is refused (logged, kept aside) and the window starts centred.
    // Its path in bytes: a settings folder whose name is not UTF-8 is still the one written.
    theSettings = new mixer::EapPropertiesFile (mixer::userConfigPath ("ZelkFireWire.settings"), mixer::EapPropertiesFile::saveSoonMilliseconds,
                                                mixer::EapPropertiesFile::storeAsXML);

    // 3. The built-in defaults; 4. the look-and-feel (its first creation computes the scheme).
    defaults->registerBuiltInDefaults();
    juce::LookAndFeel::setDefaultLookAndFeel (KRELLookAndFeel::getInstance());

    // 5. The main window; its content creates the device model and may show start-up alerts.
    mainWindow = std::make_unique<MainCplWindow>();

    // 6. Fixed size, centred (at the top-left of a screen smaller than the window, so that its
    // title bar stays in reach), then where the user left it if it lies whole on a screen there
    // (a place kept from a larger screen would put part of the window out of reach). The place
    // only: the window keeps its size whatever size the file holds.
    mainWindow->setResizable (false, false);
    mainWindow->setTitleBarButtonsRequired (juce::DocumentWindow::allButtons, true);
    WindowPlacement::centre (*mainWindow, { 700, 640 });
    const auto position = theSettings->getValue ("mainWindowPos");
    if (position.isNotEmpty())
        WindowPlacement::restore (*mainWindow, position);

    // 7. Title-bar buttons from the look-and-feel, then shown; from now on each move is kept,
    // on disk within about a second.
    mainWindow->lookAndFeelChanged();
    mainWindow->setVisible (true);
    mainWindow->onMoved = [this] { storeWindowPosition(); };

    // 8 to 10.
    AppWindow::getInstance()->setMainWindow (mainWindow.get());
    EventLogWindow::getInstance();
    EventLogger::logText ("Event log started.");
}

void SornCplApplication::shutdown()
{
    EventLogWindow::deleteInstance();

    storeWindowPosition();

    if (auto* defaults = DefaultsProperties::getInstance())
        defaults->deleteFallbackDefaults();

    if (theSettings != nullptr)
        theSettings->saveIfNeeded();

    delete DefaultsProperties::getInstance();
    DefaultsProperties::setInstance (nullptr);
    delete theSettings;
    theSettings = nullptr;

    if (auto* appWindow = AppWindow::getInstanceWithoutCreating())
        appWindow->setMainWindow (nullptr);
    mainWindow.reset();
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}

void SornCplApplication::storeWindowPosition()
{
    // Where the X server has the window: at a stop, a move whose event has not been read yet.
    if (theSettings != nullptr && mainWindow != nullptr)
        theSettings->setValue ("mainWindowPos", MainCplWindow::storedWindowState (WindowPlacement::stateNow (*mainWindow)));
}

void SornCplApplication::saveSettingsWithoutDisplay()
{
    // The window's bounds as last known to the program (asking the window for its state would
    // ask the X server).
    if (auto* app = dynamic_cast<SornCplApplication*> (juce::JUCEApplicationBase::getInstance());
        app != nullptr && app->mainWindow != nullptr && theSettings != nullptr)
        theSettings->setValue ("mainWindowPos", MainCplWindow::storedWindowState (app->mainWindow->getBounds().toString()));
    // Every settings file with a change not yet written: the window's and the mixers'.
    mixer::EapPropertiesFile::saveAllNow();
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
