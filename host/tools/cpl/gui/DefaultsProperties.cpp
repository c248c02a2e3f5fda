/*
 * Reads the panel's defaults file into a case-insensitive property set and layers it over a
 * fallback set filled from the built-in table. Once a file name is set, the holder creates both
 * sets on the first getter and links the file set to the fallback, so a key missing from the file
 * reads the built-in value. defaultsSwitch and defaultsText read through the process-wide holder
 * and give their fallbacks when it or the set is absent. The file is read only in the DefaultsFile
 * constructor; a refused file is logged and leaves its set empty.
 */
#include "DefaultsProperties.h"

#include <EapSettingsFormat.h>
#include <SettingsFileReader.h>

#include <cstdlib>

namespace {

// The process-wide holder; only setInstance sets or clears it, and it is not owned here.
DefaultsProperties* theHolder = nullptr;

// Every built-in value, in registration order. Keys without a built-in value
// ("hideRatesIfSingle", "frmwSector%04d") are not here: their readers' defaults apply.
struct BuiltIn {
    const char* key;
    const char* value;
};

// Values are stored as text; a switch reads as on only when its text starts with a non-zero
// integer.
constexpr BuiltIn builtIns[] = {
    { "showSimpleTab", "0" },
    { "showAdvancedTab", "0" },
    { "showTestTab", "0" },
    { "showSystem", "0" },
    { "hideSyncsIfSingle", "1" },
    { "showMeasuredSampleRate", "" },
    { "allowLoadAfterWarning", "0" },
    { "defaultFrmwSector", "sorn" },
    { "ohciDatabaseURL", "https://www.tarv-technologies.example/appdata/ohci1394db.xml/" },
    { "vendorInfo1", "" },
    { "vendorInfo2", "" },
    { "vendorInfo3", "" },
    { "F5RefreshesColours", "0" },
    { "UseGeneratedColourShades", "1" },
    { "BaseColourHue", "50" },
    { "BaseColourValue", "75" },
    { "BaseColourSaturation", "30" },
    { "UseBlendedColours", "0" },
    { "BlendColour1", "FFFF99" },
    { "BlendColour2", "000033" },
    { "TitleBarButton", "191919" },
    { "ToolTipText", "191919" },
    { "WindowBackground", "3F3F3F" },
    { "ToolTipOutline", "3F3F3F" },
    { "ComboOutline", "3F3F3F" },
    { "TextboxOutline", "3F3F3F" },
    { "TitleBar", "0C0C0C" },
    { "GlobalAreaBackground", "0C0C0C" },
    { "DeviceAreaBackground", "0C0C0C" },
    { "GlobalHeading", "262626" },
    { "DeviceHeading", "262626" },
    { "GlobalTabArea", "262626" },
    { "DeviceTabArea", "262626" },
    { "DevicesHeading", "404040" },
    { "GlobalTabButton", "404040" },
    { "DeviceTabButton", "404040" },
    { "PopupTitleBar", "404040" },
    { "PopupWindowBackground", "404040" },
    { "PopupMenuBackground", "5A5A5A" },
    { "TextButton", "5A5A5A" },
    { "TextboxBackground", "5A5A5A" },
    { "ComboBackground", "5A5A5A" },
    { "ListboxOutline", "5A5A5A" },
    { "DeviceOutline", "747474" },
    { "ToggleButton", "747474" },
    { "GroupOutline", "8E8E8E" },
    { "ProgressBarBackground", "8E8E8E" },
    { "ProgressBarForeground", "8E8E8E" },
    { "ListboxBackground", "8E8E8E" },
    { "ToolTipBackground", "CECECE" },
    { "DeviceBackground", "CECECE" },
};

} // namespace

//==============================================================================
DefaultsFile::DefaultsFile (const juce::File& f)
    : juce::PropertySet (true), file (f)
{
    // The reader's result has three cases: absent returns with an empty set and no log line, read
    // goes on to parsing, and any other result is logged below as refused.
    juce::MemoryBlock data;
    juce::String error;
    const auto read = mixer::readSettingsFile (file, mixer::kMaxSettingsBytes, data, error);
    if (read == mixer::SettingsFileRead::absent)
        return;
    // True makes keys case-insensitive, matching the property set built with true above.
    juce::StringPairArray values (true);
    if (read == mixer::SettingsFileRead::read && readValues (data.getData(), data.getSize(), values, error)) {
        // addArray fills the still empty set; when parsing fails nothing is added, and the log
        // line below follows instead.
        getAllProperties().addArray (values);
        return;
    }
    juce::Logger::writeToLog ("Defaults: " + file.getFullPathName() + " refused (" + error + "); the built-in values are used");
}

bool DefaultsFile::readValues (const void* data, size_t size, juce::StringPairArray& values, juce::String& error)
{
    values.clear();
    // The raw bytes are checked before they become a String, so invalid sequences are refused
    // rather than converted.
    if (! mixer::isStrictUtf8 (static_cast<const char*> (data), size)) {
        error = "it is not UTF-8 text";
        return false;
    }
    // parseXmlBounded gives a null root and fills error when it refuses or cannot parse the text.
    auto root = mixer::parseXmlBounded (juce::String::createStringFromData (data, int (size)), error);
    if (root == nullptr)
        return false;
    if (! root->hasTagName ("PROPERTIES")) {
        error = "its root is " + root->getTagName() + ", not PROPERTIES";
        return false;
    }
    // A later VALUE of the same key (in any case) replaces an earlier one.
    for (auto* value : root->getChildWithTagNameIterator ("VALUE")) {
        auto name = value->getStringAttribute ("name");
        // A VALUE with no name, or an empty one, is skipped; one without val stores an empty
        // value.
        if (name.isNotEmpty())
            values.set (name, value->getStringAttribute ("val"));
    }
    return true;
}

//==============================================================================
DefaultsProperties::~DefaultsProperties()
{
    // The fallback first: the file still points at it as its fallback.
    if (defaultsFile != nullptr)
        defaultsFile->setFallbackPropertySet (nullptr);
    fallbackDefaults.reset();
    defaultsFile.reset();
}

DefaultsProperties* DefaultsProperties::getInstance() { return theHolder; }
void DefaultsProperties::setInstance (DefaultsProperties* holder) { theHolder = holder; }

void DefaultsProperties::setFileName (const juce::String& name, const juce::String& extension)
{
    fileName = name;
    fileExtension = extension;
}

void DefaultsProperties::createOnFirstUse()
{
    // Without a file name nothing is created, and both getters return null.
    if (fileName.isEmpty())
        return;
    // Example: name "cpl" and extension "defs" give cpl.defs in resourcesFolder().
    if (defaultsFile == nullptr)
        defaultsFile = std::make_unique<DefaultsFile> (resourcesFolder().getChildFile (fileName).withFileExtension (fileExtension));
    if (fallbackDefaults == nullptr)
        fallbackDefaults = std::make_unique<juce::PropertySet> (true);
    // Relinked on every call, so after deleteFallbackDefaults the next getter creates an empty
    // fallback and links it; the built-in values are then gone until registerBuiltInDefaults runs
    // again.
    defaultsFile->setFallbackPropertySet (fallbackDefaults.get());
}

juce::PropertySet* DefaultsProperties::getDefaults()
{
    createOnFirstUse();
    return defaultsFile.get();
}

juce::PropertySet* DefaultsProperties::getFallbackDefaults()
{
    createOnFirstUse();
    return fallbackDefaults.get();
}

void DefaultsProperties::deleteFallbackDefaults()
{
    // The link is cut first so that the file set never refers to a deleted fallback.
    if (defaultsFile != nullptr)
        defaultsFile->setFallbackPropertySet (nullptr);
    fallbackDefaults.reset();
}

void DefaultsProperties::registerBuiltInDefaults()
{
    // Also creates the sets when needed; nothing is registered while no file name is set.
    auto* fallback = getFallbackDefaults();
    if (fallback == nullptr)
        return;
    for (const auto& builtIn : builtIns)
        fallback->setValue (builtIn.key, juce::String (builtIn.value));
}

juce::File DefaultsProperties::resourcesFolder()
{
    // An empty value counts as unset; a relative one is taken from the current working directory,
    // and an absolute one stands as it is.
    if (const char* folder = std::getenv ("ZELK_CPL_RESOURCES"); folder != nullptr && *folder != '\0')
        return juce::File::getCurrentWorkingDirectory().getChildFile (folder);
    // Kept in the product's own data folder, so that removing the product's folders takes them.
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile)
        .getParentDirectory()
        .getSiblingFile ("share/zelkfw/Resources");
}

//==============================================================================
bool defaultsSwitch (const juce::String& key, bool fallback)
{
    auto* holder = DefaultsProperties::getInstance();
    auto* defaults = holder != nullptr ? holder->getDefaults() : nullptr;
    // getBoolValue reads the file's value, else the built-in fallback's, else `fallback`.
    return defaults != nullptr ? defaults->getBoolValue (key, fallback) : fallback;
}

juce::String defaultsText (const juce::String& key)
{
    auto* holder = DefaultsProperties::getInstance();
    auto* defaults = holder != nullptr ? holder->getDefaults() : nullptr;
    // getValue with no default gives an empty String for an unknown key.
    return defaults != nullptr ? defaults->getValue (key) : juce::String();
}
