#include "EapPropertiesFile.h"

#include "EapSettingsFormat.h"
#include "SettingsFileReader.h"

#include <zelk/files/KeptAside.h>

#include <cmath>

namespace mixer {

namespace {

// Every settings file alive in the process, and every holder of changes not yet in one, for
// saveAllNow.
juce::CriticalSection openFilesLock;
juce::Array<EapPropertiesFile*> openFiles;
juce::Array<EapPropertiesFile::HeldChanges*> heldChanges;

} // namespace

EapPropertiesFile::EapPropertiesFile (const juce::File& f, int millisecondsBeforeSaving, int opts)
    : juce::PropertySet (true), file (f), timerInterval (millisecondsBeforeSaving), options (opts)
{
    load();
    const juce::ScopedLock lock (openFilesLock);
    openFiles.add (this);
}

EapPropertiesFile::~EapPropertiesFile()
{
    {
        const juce::ScopedLock lock (openFilesLock);
        openFiles.removeFirstMatchingValue (this);
    }
    saveIfNeeded();
    removeAllChangeListeners();
    stopTimer();
}

void EapPropertiesFile::load()
{
    juce::MemoryBlock data;
    const auto read = readSettingsFile (file, kMaxSettingsBytes, data, loadError);
    if (read == SettingsFileRead::absent)
        return;
    if (read == SettingsFileRead::read) {
        juce::StringPairArray values (true);
        if (readSettings (data.getData(), data.getSize(), values, loadError)) {
            // Straight into the set: a freshly read file does not need writing.
            getAllProperties().addArray (values);
            return;
        }
    }
    juce::Logger::writeToLog ("Settings: " + file.getFullPathName() + " refused (" + loadError + "); built-in values are used and it is kept, not overwritten");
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

void EapPropertiesFile::saveAllNow()
{
    const juce::ScopedLock lock (openFilesLock);
    for (auto* holder : heldChanges)
        holder->storeHeldChanges();
    for (auto* settings : openFiles)
        settings->saveIfNeeded();
}

void EapPropertiesFile::addHeldChanges (HeldChanges* holder)
{
    const juce::ScopedLock lock (openFilesLock);
    heldChanges.addIfNotAlreadyThere (holder);
}

void EapPropertiesFile::removeHeldChanges (HeldChanges* holder)
{
    const juce::ScopedLock lock (openFilesLock);
    heldChanges.removeFirstMatchingValue (holder);
}

bool EapPropertiesFile::moveDamagedFileAside()
{
    if (loadError.isEmpty() || ! somethingAt (file))
        return true;
    // Moved as it stands, whatever it is, under a name no earlier kept copy has.
    std::string error;
    const auto aside = zelk::files::keep_aside (file.getFullPathName().toStdString(), ".damaged", &error);
    if (aside.empty()) {
        juce::Logger::writeToLog ("Settings: the refused " + file.getFullPathName() + " cannot be kept aside: " + juce::String::fromUTF8 (error.c_str()));
        return false;
    }
    juce::Logger::writeToLog ("Settings: the refused " + file.getFullPathName() + " is kept as " + juce::String::fromUTF8 (aside.c_str()));
    loadError.clear();
    return true;
}

bool EapPropertiesFile::save()
{
    const juce::ScopedLock lock (getLock());
    stopTimer();
    // What was refused goes aside first: a folder or a FIFO there as well.
    if (file == juce::File() || ! moveDamagedFileAside() || file.isDirectory() || ! file.getParentDirectory().createDirectory())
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
    // Restarted by every change: the file is written that long after the last one.
    if (timerInterval > 0) {
        lastChangeMs = juce::Time::getMillisecondCounterHiRes();
        startTimer (timerInterval);
    }
    else if (timerInterval == 0)
        saveIfNeeded();
}

void EapPropertiesFile::timerCallback()
{
    // The framework counts a timer started again from its timer thread's last tick, so it may
    // come up to a tick early: the rest of the delay is waited out.
    const double waitedMs = juce::Time::getMillisecondCounterHiRes() - lastChangeMs;
    if (waitedMs < timerInterval) {
        startTimer (juce::jmax (1, (int) std::ceil (timerInterval - waitedMs)));
        return;
    }
    stopTimer();
    saveIfNeeded();
}

} // namespace mixer
