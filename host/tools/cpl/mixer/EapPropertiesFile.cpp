#include "EapPropertiesFile.h"

#include "EapSettingsFormat.h"
#include "SettingsFileReader.h"
#include "UserConfigFolder.h"

#include <zelk/files/GuardedFile.h>
#include <zelk/files/GuardedWriter.h>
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
    : EapPropertiesFile (f == juce::File() ? std::string() : f.getFullPathName().toStdString(), millisecondsBeforeSaving, opts)
{
}

EapPropertiesFile::EapPropertiesFile (const std::string& bytes, int millisecondsBeforeSaving, int opts)
    : juce::PropertySet (true), file (bytes.empty() ? juce::File() : juce::File (juce::String::fromUTF8 (bytes.c_str()))), path (bytes),
      shownPath (displayPath (path)), timerInterval (millisecondsBeforeSaving), options (opts)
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
    const auto read = readSettingsFile (path, kMaxSettingsBytes, data, loadError);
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
    juce::Logger::writeToLog ("Settings: " + shownPath + " refused (" + loadError + "); built-in values are used and it is kept, not overwritten");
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
    if (loadError.isEmpty() || ! zelk::files::something_at (path))
        return true;
    // Moved as it stands, whatever it is, under a name no earlier kept copy has.
    std::string error;
    const auto aside = zelk::files::keep_aside (path, ".damaged", &error);
    if (aside.empty()) {
        saveError = "the refused file cannot be kept aside: " + error;
        return false;
    }
    juce::Logger::writeToLog ("Settings: the refused " + shownPath + " is kept as " + displayPath (aside));
    loadError.clear();
    return true;
}

bool EapPropertiesFile::save()
{
    const juce::ScopedLock lock (getLock());
    stopTimer();
    if (path.empty())
        return false;
    // What was refused goes aside first: a folder or a FIFO there as well.
    saveError.clear();
    if (moveDamagedFileAside())
        saveError = zelk::files::make_folders (path.substr (0, path.rfind ('/')), 0755);
    if (saveError.empty()) {
        juce::MemoryBlock content;
        if ((options & storeAsXML) != 0) {
            auto xml = settingsToXml (getAllProperties());
            juce::MemoryOutputStream out (content, false);
            xml->writeTo (out, juce::XmlElement::TextFormat());
        } else {
            content = writeBinarySettings (getAllProperties(), (options & storeAsCompressedBinary) != 0);
        }
        // Replaced whole, or not at all: on a full disk the previous file stays as it was.
        saveError = zelk::files::write_file (path, std::string (static_cast<const char*> (content.getData()), content.getSize()));
    }
    if (! saveError.empty()) {
        // Said once for each reason, not at every change while the disk stays full.
        if (saveError != saidSaveError)
            juce::Logger::writeToLog ("Settings: " + getSaveError());
        saidSaveError = saveError;
        return false;
    }
    saidSaveError.clear();
    needsWriting = false;
    return true;
}

juce::String EapPropertiesFile::getSaveError() const
{
    const juce::ScopedLock lock (getLock());
    if (saveError.empty())
        return {};
    return shownPath + " not saved (" + displayPath (saveError) + ")";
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
