#pragma once
// A NuDCL program under construction: DCLs appended in program order. Made by
// IOFireWireBus::createDCLPool; handed to createLocalIsochPort through a DCLNuDCLLeader. The pool
// owns its DCLs (the append functions return them unretained).
//
// Threads: built on the driver's work loop; not changed once a port runs it.

#include <IOKit/firewire/IOFWDCL.h>
#include <libkern/c++/OSObject.h>

#include <vector>

class OSSet;

class IOFWDCLPool : public OSObject {
    OSDeclareDefaultStructors(IOFWDCLPool);

public:
    // The isochronous header's tag and sync for send DCLs appended from now on (CIP streams: 1, 0).
    void setCurrentTagAndSync(UInt8 tag, UInt8 sync);

    // Null on bad arguments (no ranges, a null range list, header bytes other than 0, 4 or 8).
    // A non-null `updateSet` gets the new DCL as a member (the caller's collection of DCLs to
    // announce together); the program does not use it.
    IOFWSendDCL* appendSendDCL(OSSet* updateSet = nullptr, UInt32 rangesCount = 0,
                               IOVirtualRange ranges[] = nullptr);
    IOFWReceiveDCL* appendReceiveDCL(OSSet* updateSet = nullptr, UInt8 headerBytes = 8, UInt32 rangesCount = 0,
                                     IOVirtualRange ranges[] = nullptr);

    UInt32 getDCLCount() const { return UInt32(m_dcls.size()); }
    // The DCL at program position `index`, or null.
    IOFWDCL* getDCL(UInt32 index) const { return index < m_dcls.size() ? m_dcls[index] : nullptr; }

    // Family: made by the bus.
    static IOFWDCLPool* withCapacity(UInt32 capacity);

protected:
    void free() override;

private:
    bool append(IOFWDCL* dcl, bool send, OSSet* updateSet, UInt8 headerBytes, UInt32 rangesCount,
                IOVirtualRange ranges[]);

    std::vector<IOFWDCL*> m_dcls;   // retained
    UInt8 m_tag = 0;
    UInt8 m_sync = 0;
};
