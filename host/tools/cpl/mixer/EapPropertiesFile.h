#pragma once
// EapPropertiesFile: a user settings file (the EAP settings file, and the panel's window
// settings) as a set of string values with case-insensitive keys, read when it is made and
// written back on request, after a delay or when it is destroyed. It is read through the guarded
// reader (SettingsFileReader, XmlGuard): what stands at its path is never opened unless it is a
// regular file, and never blocks.
//
// Saving replaces the file as a whole through the guarded writer (zelk/files/GuardedWriter.h):
// a failed or interrupted save (a full disk, a file-size limit) leaves the previous file as it
// was, and is logged as "<path> not saved (<reason>)". The path is kept as bytes, so a settings
// folder whose name is not UTF-8 is read and written where it is. A
// file that exists but is refused when it is read (damaged, cut short, hostile, or a folder, a
// FIFO or a device standing at the path) is never overwritten: the first save moves it aside to
// "<name>.damaged", or the next free "<name>.damaged.1", ".2"... when an earlier copy is kept there (the
// values of other devices it may hold stay there) and logs a line.
//
// With a delay, the file is written that long after the last change: every change starts the
// delay again, so a burst of changes is written once. A holder that changes a value many times a
// second (the Blender, while a fader is dragged) keeps its changes and puts them in once a second
// itself. Every settings file of the process can be saved at once (saveAllNow), for a program
// that has to end without its ordinary teardown.
//
// Threads: message thread (its save timer fires there); the property set's lock guards
// `needsWriting` and every save.

#include <juce_events/juce_events.h>

namespace mixer {

class EapPropertiesFile : public juce::PropertySet, public juce::ChangeBroadcaster, private juce::Timer {
public:
    enum Options {
        ignoreCaseOfKeyNames = 1,
        storeAsBinary = 2,
        storeAsCompressedBinary = 4,
        storeAsXML = 8,
    };

    // The delay of the control panel's settings files: a change is on disk a second after the
    // last change, or at once when the program ends in a way it sees (saveAllNow).
    static constexpr int saveSoonMilliseconds = 1000;

    // Reads `file`; above 0 ms the file is written that long after the last change, at 0 at
    // once, below 0 only on request.
    EapPropertiesFile (const juce::File& file, int millisecondsBeforeSaving, int options);
    // The same for a path in bytes (a name that is not UTF-8 is read and written where it is).
    EapPropertiesFile (const std::string& path, int millisecondsBeforeSaving, int options);
    ~EapPropertiesFile() override;

    // Writes the file now; false when it cannot be written (getSaveError says why).
    bool save();
    // True if nothing needs writing, else save().
    bool saveIfNeeded();
    bool needsToBeSaved() const;
    // saveIfNeeded() on every settings file the process holds, each holder of changes not yet
    // put into a file asked to put them in first (message thread).
    static void saveAllNow();

    // Something that keeps changes for a settings file and puts them in now and then, not at each
    // change (a value costly to make anew): saveAllNow asks it to put them in at once.
    class HeldChanges {
    public:
        virtual ~HeldChanges() = default;
        virtual void storeHeldChanges() = 0;
    };
    // From now on until removed, `holder` is asked by saveAllNow.
    static void addHeldChanges (HeldChanges* holder);
    static void removeHeldChanges (HeldChanges* holder);

    const juce::File& getFile() const { return file; }
    // The file's path for messages (bytes that are not UTF-8 written out as "\xE9").
    const juce::String& getShownPath() const { return shownPath; }
    // "<path> not saved (<reason>)" after a save that failed; empty after one that succeeded.
    juce::String getSaveError() const;
    // Why the file was refused when it was read (empty when it was read or absent).
    const juce::String& getLoadError() const { return loadError; }

protected:
    void propertyChanged() override;

private:
    void timerCallback() override;
    void load();
    bool moveDamagedFileAside();

    juce::File file;
    std::string path;      // the file's path in bytes, as it is read and written
    juce::String shownPath;
    int timerInterval;
    int options;
    bool needsWriting = false;
    // When the last change came (the framework's millisecond counter), for the save delay.
    double lastChangeMs = 0;
    juce::String loadError;
    std::string saveError;     // why the last save failed
    std::string saidSaveError; // the failure last logged

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (EapPropertiesFile)
};

} // namespace mixer
