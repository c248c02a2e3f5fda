/*
 * Holds one audio control's integer value and routes changes to it. setValue passes the new value
 * to setValueAction, on the control's work loop when one is set and otherwise on the calling
 * thread, where validateValue and then the registered handler must both accept it before it is
 * stored. hardwareValueChanged stores a reported value without either check.
 */
#include <IOKit/audio/IOAudioControl.h>

#include <IOKit/IOWorkLoop.h>
#include <libkern/c++/OSNumber.h>

#include <cstdint>

OSDefineMetaClassAndStructors(IOAudioControl, IOService)

bool IOAudioControl::init(UInt32 type, SInt32 initialValue, UInt32 channelID, const char* channelName,
                          UInt32 cntrlID, UInt32 subType, UInt32 usage, OSDictionary* properties)
{
    if (!IOService::init(properties))
        return false;
    m_type = type;
    m_subType = subType;
    m_usage = usage;
    m_channelID = channelID;
    m_controlID = cntrlID;
    m_channelName = channelName ? channelName : "";
    storeValue(initialValue);
    return true;
}

IOReturn IOAudioControl::setValue(SInt32 newValue)
{
    // The value travels as a pointer-sized action argument; sign-extending through intptr_t here
    // and narrowing back in setValueAction returns the same SInt32, so -3 arrives as -3.
    void* value = reinterpret_cast<void*>(static_cast<intptr_t>(newValue));
    if (IOWorkLoop* loop = m_workLoop.load())
        return loop->runAction(&IOAudioControl::setValueAction, this, value);
    return setValueAction(this, value, nullptr, nullptr, nullptr);
}

IOReturn IOAudioControl::setValueAction(OSObject* target, void* arg0, void*, void*, void*)
{
    auto* control = static_cast<IOAudioControl*>(target);
    const auto newValue = static_cast<SInt32>(reinterpret_cast<intptr_t>(arg0));
    const SInt32 oldValue = control->m_value.load();
    // An unchanged value succeeds without calling validateValue or the handler.
    if (newValue == oldValue)
        return kIOReturnSuccess;
    IOReturn result = control->validateValue(newValue);
    if (result != kIOReturnSuccess)
        return result;
    if (control->m_handler) {
        result = control->m_handler(control->m_handlerTarget, control, oldValue, newValue);
        // A handler error leaves the stored value as it was.
        if (result != kIOReturnSuccess)
            return result;
    }
    control->storeValue(newValue);
    return kIOReturnSuccess;
}

IOReturn IOAudioControl::hardwareValueChanged(OSObject* newValue)
{
    OSNumber* number = OSDynamicCast(OSNumber, newValue);
    if (!number)
        return kIOReturnBadArgument;
    storeValue(static_cast<SInt32>(number->unsigned32BitValue()));
    return kIOReturnSuccess;
}

void IOAudioControl::setValueChangeHandler(IntValueChangeHandler handler, OSObject* target)
{
    m_handler = handler;
    m_handlerTarget = target;
}

IOReturn IOAudioControl::validateValue(SInt32)
{
    return kIOReturnSuccess;
}

void IOAudioControl::setWorkLoop(IOWorkLoop* workLoop)
{
    m_workLoop.store(workLoop);
}

void IOAudioControl::storeValue(SInt32 value)
{
    m_value.store(value);
    // Every store also publishes the value as a 32-bit registry property, so the atomic and the
    // property stay in step.
    setProperty(kIOAudioControlValueKey, static_cast<UInt32>(value), 32);
}
