/*
 * Keeps the single process-wide EapProperties. It holds the storage parameters and builds the
 * settings path under the base folder, or under the user config folder when none is set. The one
 * EapPropertiesFile there is made lazily, once a name is set and its folder can be made.
 * testWriteAccess saves that file and, on failure, warns through the installed callback or a
 * framework alert. setStorageParameters must come before the first getUserSettings to take effect.
 */
#include "EapProperties.h"

#include "MessageBoxText.h"

#include "UserConfigFolder.h"

#include <zelk/files/GuardedWriter.h>

#include <juce_gui_basics/juce_gui_basics.h>

namespace mixer {

JUCE_IMPLEMENT_SINGLETON (EapProperties)

EapProperties::~EapProperties()
{
    // Resetting the file runs its destructor, which writes pending changes before the instance
    // pointer is cleared.
    userSettings.reset();
    clearSingletonInstance();
}

void EapProperties::setStorageParameters (const juce::String& name, const juce::String& suffix, int milliseconds, int options)
{
    applicationName = name;
    fileNameSuffix = suffix;
    millisecondsBeforeSaving = milliseconds;
    propertiesFileOptions = options;
}

juce::File EapProperties::getFile() const
{
    // A default-constructed File means no base folder was set.
    const auto base = baseFolder != juce::File() ? baseFolder : userConfigFolder();
    return base.getChildFile ("Preferences").getChildFile (folderName).getChildFile (applicationName + fileNameSuffix);
}

std::string EapProperties::getPath() const
{
    if (baseFolder != juce::File())
        return getFile().getFullPathName().toStdString();
    // Without a base folder the path is built as bytes rather than through a juce::File.
    return userConfigPath (("Preferences/" + folderName + "/" + applicationName + fileNameSuffix).toStdString());
}

EapPropertiesFile* EapProperties::getUserSettings()
{
    // With no name yet, nothing is made and nullptr is returned; a later call tries again.
    if (userSettings == nullptr && applicationName.isNotEmpty()) {
        const auto path = getPath();
        // make_folders returns an empty string on success; the folder is everything before the
        // last slash.
        if (zelk::files::make_folders (path.substr (0, path.rfind ('/')), 0755).empty())
            userSettings = std::make_unique<EapPropertiesFile> (path, millisecondsBeforeSaving, propertiesFileOptions);
    }
    return userSettings.get();
}

bool EapProperties::testWriteAccess (bool showWarningDialogOnFailure)
{
    auto* settings = getUserSettings();
    if (settings != nullptr && settings->save())
        return true;
    const auto path = displayPath (getPath());
    // A failed save logs its reason itself.
    if (settings == nullptr)
        juce::Logger::writeToLog ("Settings: " + path + " not saved (its folder cannot be made)");
    if (! showWarningDialogOnFailure)
        return false;
    const auto title = applicationName + " - Unable to save settings";
    const auto text = "An error occurred when trying to save the application's settings file...\n\nIn order to save and restore its settings, "
                      + applicationName + " needs to be able to write to the following file:\n\n" + path
                      + "\n\nMake sure that this file isn't read-only, and that the disk isn't full."
                      + "\n\nDefaults will be used, but changes will not be saved.";
    // An installed callback replaces the alert; otherwise the alert appears only when a message
    // manager exists and there is a primary display, so a headless run just returns false.
    if (showWarning)
        showWarning (title, text);
    else if (juce::MessageManager::getInstanceWithoutCreating() != nullptr
             && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
        juce::AlertWindow::showMessageBox (juce::AlertWindow::WarningIcon, title,
                                            fitMessageBoxText (text, juce::AlertWindow::WarningIcon));
    return false;
}

} // namespace mixer
