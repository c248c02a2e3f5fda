// The plug-in's entry point: the CFPlugIn factory function named in the bundle's Info.txt.

#include "SornMIDIDriver.h"

extern "C" __attribute__((visibility("default"))) void* ZelkFireWire(CFAllocatorRef, CFUUIDRef typeID)
{
    if (!CFEqual(typeID, kMIDIDriverTypeID))
        return nullptr;
    SornMIDIDriver* driver = new SornMIDIDriver;
    return driver->Self();
}
