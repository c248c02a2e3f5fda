#pragma once
// The control panel's read-only configuration: feature switches, vendor texts, firmware sector
// names and the colour scheme, read from the defaults file `cpl.defs` in the program's resources
// folder over a fallback set of built-in values that start-up registers.
//
//   DefaultsProperties::getInstance()->getDefaults()->getBoolValue ("showSystem", false);
//
// A switch is on when its text starts with a non-zero integer ("1"); "true" reads as off.
//
// Threads: message thread; juce::PropertySet takes its own lock on every access.

#include <juce_core/juce_core.h>

#include <memory>

// The defaults file: a property set (keys compared without regard to case) read once from an
// XML file whose root is PROPERTIES and whose VALUE children carry `name` and `val`. A missing
// file leaves the set empty; so does one that is refused (no regular file, too large, not UTF-8,
// refused by the XML guard, malformed, another root), with a log line.
class DefaultsFile : public juce::PropertySet {
public:
    explicit DefaultsFile (const juce::File& file);
    ~DefaultsFile() override = default;

    // The values of a defaults file's bytes (cleared first); false with the reason when the
    // bytes are refused, and then no values.
    static bool readValues (const void* data, size_t size, juce::StringPairArray& values, juce::String& error);

    const juce::File& getFile() const { return file; }

private:
    juce::File file;

    JUCE_DECLARE_NON_COPYABLE (DefaultsFile)
};

class DefaultsProperties {
public:
    DefaultsProperties() = default;
    ~DefaultsProperties();

    // The process-wide holder (set by the application while it runs; null otherwise).
    static DefaultsProperties* getInstance();
    static void setInstance (DefaultsProperties* holder);

    // The file's name and extension ("cpl", "defs"); must come before the first getter.
    void setFileName (const juce::String& name, const juce::String& extension);

    // The defaults (file over the built-in fallback); null while no file name is set.
    juce::PropertySet* getDefaults();
    // The built-in fallback set; null while no file name is set.
    juce::PropertySet* getFallbackDefaults();
    // Does nothing: the file is read once per run.
    void reload() {}
    void deleteFallbackDefaults();

    // Registers every built-in value in the fallback set, in table order.
    void registerBuiltInDefaults();

    // The folder the defaults file and the logo are read from: $ZELK_CPL_RESOURCES when set,
    // else "share/zelkfw/Resources" beside the program's folder (its "bin").
    static juce::File resourcesFolder();

private:
    void createOnFirstUse();

    std::unique_ptr<DefaultsFile> defaultsFile;
    std::unique_ptr<juce::PropertySet> fallbackDefaults;
    juce::String fileName;
    juce::String fileExtension;

    JUCE_DECLARE_NON_COPYABLE (DefaultsProperties)
};

// A defaults switch, read with `fallback` when the holder is absent.
bool defaultsSwitch (const juce::String& key, bool fallback = false);
// A defaults text, empty when the holder is absent or the key unknown.
juce::String defaultsText (const juce::String& key);
