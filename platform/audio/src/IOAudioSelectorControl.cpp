/*
 * Keeps a selector control's list of selections, each a value with a name, behind
 * m_selectionsLock, with no two entries sharing a value. Adding, removing and clearing edit the
 * list. valueExists and validateValue report whether a value is listed, and availableSelections
 * hands out a copy so that readers do not hold the lock.
 */
#include <IOKit/audio/IOAudioSelectorControl.h>

#include <algorithm>

OSDefineMetaClassAndStructors(IOAudioSelectorControl, IOAudioControl)

IOAudioSelectorControl* IOAudioSelectorControl::create(SInt32 initialValue, UInt32 channelID,
                                                       const char* channelName, UInt32 cntrlID, UInt32 subType,
                                                       UInt32 usage)
{
    // If init fails, the allocation is released and null is returned; a failed OSTypeAlloc already
    // yields null.
    IOAudioSelectorControl* control = OSTypeAlloc(IOAudioSelectorControl);
    if (control
        && !control->init(kIOAudioControlTypeSelector, initialValue, channelID, channelName, cntrlID, subType,
                          usage)) {
        control->release();
        return nullptr;
    }
    return control;
}

IOReturn IOAudioSelectorControl::addAvailableSelection(SInt32 selectionValue, const char* selectionDescription)
{
    std::lock_guard guard(m_selectionsLock);
    auto same = [&](const Selection& s) { return s.value == selectionValue; };
    // A value that is already listed is refused with kIOReturnBadArgument, even under another
    // name. A null description is stored as an empty name.
    if (std::any_of(m_selections.begin(), m_selections.end(), same))
        return kIOReturnBadArgument;
    m_selections.push_back(Selection{selectionValue, selectionDescription ? selectionDescription : ""});
    return kIOReturnSuccess;
}

IOReturn IOAudioSelectorControl::removeAvailableSelection(SInt32 selectionValue)
{
    std::lock_guard guard(m_selectionsLock);
    auto it = std::find_if(m_selections.begin(), m_selections.end(),
                           [&](const Selection& s) { return s.value == selectionValue; });
    if (it == m_selections.end())
        return kIOReturnNotFound;
    m_selections.erase(it);
    return kIOReturnSuccess;
}

void IOAudioSelectorControl::removeAllAvailableSelections()
{
    std::lock_guard guard(m_selectionsLock);
    m_selections.clear();
}

bool IOAudioSelectorControl::valueExists(SInt32 selectionValue)
{
    std::lock_guard guard(m_selectionsLock);
    return std::any_of(m_selections.begin(), m_selections.end(),
                       [&](const Selection& s) { return s.value == selectionValue; });
}

IOReturn IOAudioSelectorControl::validateValue(SInt32 value)
{
    // Only listed values pass: after removeAvailableSelection(3), the value 3 answers
    // kIOReturnNotFound.
    return valueExists(value) ? kIOReturnSuccess : kIOReturnNotFound;
}

std::vector<IOAudioSelectorControl::Selection> IOAudioSelectorControl::availableSelections() const
{
    std::lock_guard guard(m_selectionsLock);
    return m_selections;
}
