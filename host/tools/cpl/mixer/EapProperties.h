#pragma once
// EapProperties: the process-wide owner of the EAP settings file. It keeps the storage
// parameters and makes the one EapPropertiesFile on first use, at
// <user config folder>/Preferences/ZelkFireWire/<applicationName><fileNameSuffix>, the user config
// folder being $XDG_CONFIG_HOME (~/.config when unset).
//
// Threads: getInstance from any thread; everything else on the message thread.

#include "EapPropertiesFile.h"

#include <functional>
#include <memory>
#include <string>

namespace mixer {

class EapProperties : public juce::DeletedAtShutdown {
public:
    EapProperties() = default;
    ~EapProperties() override;

    JUCE_DECLARE_SINGLETON (EapProperties, false)

    // Take effect when the file object is made (the first getUserSettings after them).
    void setStorageParameters (const juce::String& applicationName, const juce::String& fileNameSuffix,
                               int millisecondsBeforeSaving, int options);

    // The settings file, made on first use; none when the name is empty or the folder cannot be
    // made.
    EapPropertiesFile* getUserSettings();

    // Saves the settings file; false when it cannot (or there is none), with a warning alert when
    // asked for. Why it cannot is logged ("Settings: <path> not saved (<reason>)"), not shown.
    bool testWriteAccess (bool showWarningDialogOnFailure);

    // Shows the warning of testWriteAccess (its title and text): by default the framework's
    // modal alert, when there is a display. Tests put their own; an empty one puts the alert back.
    using ShowWarning = std::function<void (const juce::String& title, const juce::String& text)>;
    void setShowWarning (ShowWarning show) { showWarning = std::move (show); }

    // The folder that holds "Preferences" (tests point it elsewhere; by default the user config
    // folder). Takes effect for a file object made afterwards.
    void setBaseFolder (const juce::File& folder) { baseFolder = folder; }
    // Lets go of the file object (saving it if needed), so the next use reads the file again.
    void closeFiles() { userSettings.reset(); }

    juce::File getFile() const;
    // The file's path in bytes, as it is read and written.
    std::string getPath() const;

private:
    std::unique_ptr<EapPropertiesFile> userSettings;
    juce::String applicationName;
    juce::String fileNameSuffix;
    juce::String folderName { "ZelkFireWire" };
    int millisecondsBeforeSaving = -1;
    int propertiesFileOptions = EapPropertiesFile::storeAsXML;
    juce::File baseFolder;
    ShowWarning showWarning;

    JUCE_DECLARE_NON_COPYABLE (EapProperties)
};

} // namespace mixer
