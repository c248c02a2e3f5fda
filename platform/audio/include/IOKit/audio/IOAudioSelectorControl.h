#pragma once
// A control whose value is one of a list of selections, each a value with a name (the clock
// source selector: one selection per source the hardware can lock to).
//
// Threads: selections are changed by the driver on its work loop; setValue as IOAudioControl.

#include <IOKit/audio/IOAudioControl.h>

#include <mutex>
#include <string>
#include <vector>

class IOAudioSelectorControl : public IOAudioControl {
    OSDeclareDefaultStructors(IOAudioSelectorControl);

public:
    struct Selection {
        SInt32 value;
        std::string name;
    };

    // A selector of type 'slct', retained for the caller; null on failure.
    static IOAudioSelectorControl* create(SInt32 initialValue, UInt32 channelID, const char* channelName = nullptr,
                                          UInt32 cntrlID = 0, UInt32 subType = 0, UInt32 usage = 0);

    // kIOReturnBadArgument when the value is already offered (its name is left as it is).
    virtual IOReturn addAvailableSelection(SInt32 selectionValue, const char* selectionDescription);
    // kIOReturnNotFound when the value is not offered.
    virtual IOReturn removeAvailableSelection(SInt32 selectionValue);
    virtual void removeAllAvailableSelections();
    virtual bool valueExists(SInt32 selectionValue);
    // kIOReturnNotFound for a value that is not offered.
    IOReturn validateValue(SInt32 value) override;
    // In the order they were added.
    std::vector<Selection> availableSelections() const;

private:
    mutable std::mutex m_selectionsLock;
    std::vector<Selection> m_selections;
};
