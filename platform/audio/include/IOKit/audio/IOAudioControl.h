#pragma once
// Base of an engine's controls: an integer value with a type, sub type, usage, channel and id,
// and a handler the driver gives to apply a new value to the hardware.
//
// Threads: setValue runs under the gate of the control's work loop (the engine's, once the
// control is added with IOAudioEngine::addDefaultAudioControl) on the calling thread; the
// handler runs there too. hardwareValueChanged and getValue from any thread.

#include <IOKit/IOService.h>
#include <IOKit/audio/IOAudioTypes.h>

#include <atomic>
#include <string>

class IOAudioControl;
class IOWorkLoop;

class IOAudioControl : public IOService {
    OSDeclareDefaultStructors(IOAudioControl);

public:
    // The driver's handler: apply `newValue`; the value is stored only when it answers success.
    typedef IOReturn (*IntValueChangeHandler)(OSObject* target, IOAudioControl* audioControl, SInt32 oldValue,
                                              SInt32 newValue);

    virtual bool init(UInt32 type, SInt32 initialValue, UInt32 channelID, const char* channelName = nullptr,
                      UInt32 cntrlID = 0, UInt32 subType = 0, UInt32 usage = 0, OSDictionary* properties = nullptr);

    // Under the gate: a value equal to the current one changes nothing; validateValue's refusal
    // is returned without calling the handler; then the handler (when set) and, on success, the
    // value is stored.
    virtual IOReturn setValue(SInt32 newValue);
    // The hardware changed the value itself: stored without calling the handler. `newValue`
    // must be an OSNumber (kIOReturnBadArgument otherwise).
    virtual IOReturn hardwareValueChanged(OSObject* newValue);
    SInt32 getIntValue() const { return m_value.load(); }

    virtual void setValueChangeHandler(IntValueChangeHandler handler, OSObject* target);
    // Default: kIOReturnSuccess for every value.
    virtual IOReturn validateValue(SInt32 value);

    UInt32 getType() const { return m_type; }
    UInt32 getSubType() const { return m_subType; }
    UInt32 getUsage() const { return m_usage; }
    UInt32 getChannelID() const { return m_channelID; }
    UInt32 getControlID() const { return m_controlID; }
    const char* getChannelName() const { return m_channelName.c_str(); }

    // The gate the control runs its changes on (null: the caller's thread).
    virtual void setWorkLoop(IOWorkLoop* workLoop);
    IOWorkLoop* getWorkLoop() const override { return m_workLoop.load(); }

protected:
    static IOReturn setValueAction(OSObject* target, void* arg0, void* arg1, void* arg2, void* arg3);
    void storeValue(SInt32 value);

private:
    UInt32 m_type = 0;
    UInt32 m_subType = 0;
    UInt32 m_usage = 0;
    UInt32 m_channelID = 0;
    UInt32 m_controlID = 0;
    std::string m_channelName;
    std::atomic<SInt32> m_value{0};
    std::atomic<IOWorkLoop*> m_workLoop{nullptr}; // not retained: the engine's device holds it
    IntValueChangeHandler m_handler = nullptr;    // set before the control is in use
    OSObject* m_handlerTarget = nullptr;          // not retained (the driver owns the control)
};
