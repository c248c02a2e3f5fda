#include "EapPropertiesFile.h"

#include "EapSettingsFormat.h"

namespace mixer {

EapPropertiesFile::EapPropertiesFile (const juce::File& f, int millisecondsBeforeSaving, int opts)
    : juce::PropertySet (true), file (f), timerInterval (millisecondsBeforeSaving), options (opts)
{
    load();
}

EapPropertiesFile::~EapPropertiesFile()
{
    saveIfNeeded();
    removeAllChangeListeners();
    stopTimer();
}

void EapPropertiesFile::load()
{
    if (! file.existsAsFile())
        return;
    juce::MemoryBlock data;
    if (file.getSize() > juce::int64 (kMaxSettingsBytes)) {
        loadError = "the file is larger than " + juce::String (int (kMaxSettingsBytes)) + " bytes";
    } else if (! file.loadFileAsData (data)) {
        loadError = "the file cannot be read";
    } else {
        juce::StringPairArray values (true);
        if (readSettings (data.getData(), data.getSize(), values, loadError)) {
            // Straight into the set: a freshly read file does not need writing.
            getAllProperties().addArray (values);
            return;
        }
    }
    juce::Logger::writeToLog ("EAP settings: " + file.getFullPathName() + " refused (" + loadError + "); it is kept and not overwritten");
}

bool EapPropertiesFile::needsToBeSaved() const
{
    const juce::ScopedLock lock (getLock());
    return needsWriting;
}

bool EapPropertiesFile::saveIfNeeded()
{
    const juce::ScopedLock lock (getLock());
    return ! needsWriting || save();
}

bool EapPropertiesFile::moveDamagedFileAside()
{
    if (loadError.isEmpty() || ! file.existsAsFile())
        return true;
    const auto aside = file.getSiblingFile (file.getFileName() + ".damaged");
    if (! file.moveFileTo (aside))
        return false;
    juce::Logger::writeToLog ("EAP settings: the refused file is kept as " + aside.getFullPathName());
    loadError.clear();
    return true;
}

bool EapPropertiesFile::save()
{
    const juce::ScopedLock lock (getLock());
    stopTimer();
    if (file == juce::File() || file.isDirectory() || ! file.getParentDirectory().createDirectory())
        return false;
    if (! moveDamagedFileAside())
        return false;

    juce::MemoryBlock content;
    if ((options & storeAsXML) != 0) {
        auto xml = settingsToXml (getAllProperties());
        juce::MemoryOutputStream out (content, false);
        xml->writeTo (out, juce::XmlElement::TextFormat());
    } else {
        content = writeBinarySettings (getAllProperties(), (options & storeAsCompressedBinary) != 0);
    }

    juce::TemporaryFile temporary (file, juce::TemporaryFile::useHiddenFile);
    if (! temporary.getFile().replaceWithData (content.getData(), content.getSize())
        || ! temporary.overwriteTargetFileWithTemporary())
        return false;
    needsWriting = false;
    return true;
}

void EapPropertiesFile::propertyChanged()
{
    sendChangeMessage();
    {
        const juce::ScopedLock lock (getLock());
        needsWriting = true;
    }
    if (timerInterval > 0)
        startTimer (timerInterval);
    else if (timerInterval == 0)
        saveIfNeeded();
}

void EapPropertiesFile::timerCallback()
{
    saveIfNeeded();
}

} // namespace mixer
