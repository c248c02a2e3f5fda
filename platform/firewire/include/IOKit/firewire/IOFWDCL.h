#pragma once
// One command of a NuDCL program: send one packet from its ranges, or receive one packet into
// them. DCLs belong to an IOFWDCLPool, which keeps them in program order.
//
// Flow: after a DCL has run, the program goes on at its branch when one is set, else at the next
// DCL of the pool; after the last one without a branch the program ends. A branch changed with
// setBranch() takes effect only once IOFWLocalIsochPort::notify(kFWNuDCLModifyJumpNotification)
// lists the DCL; the branches a program has when its port is created count as announced.
//
// Time stamps: update() writes the cycle timer (cycle-timer layout, offset 0) of the cycle in
// which this DCL last ran to its time-stamp field; a DCL that never ran leaves the field alone.
// With kUpdateBeforeCallback the DCL is updated right before its callback runs.
//
// Threads: set up on the driver's work loop before the port starts; while the program runs,
// changed only from its callbacks (the isochronous context). The callback runs on the
// isochronous context, after the DCL has run, in program order.

#include <IOKit/firewire/IOFWIsoch.h>
#include <libkern/c++/OSObject.h>

#include <atomic>
#include <vector>

class IOFWDCLPool;

// Cache-line aligned, with what the packet path touches on every packet (the object header,
// branch, time-stamp field and last run) in the first line: programs run thousands of DCLs per
// second, and the driver's callbacks walk them in step.
class alignas(64) IOFWDCL : public OSObject {
    OSDeclareAbstractStructors(IOFWDCL);

public:
    typedef void (*Callback)(void* refcon);

    enum : UInt32 {
        kDynamic = 1u << 1,
        kUpdateBeforeCallback = 1u << 2,
    };

    virtual void setBranch(IOFWDCL* branch) { m_branch = branch; }
    IOFWDCL* getBranch() const { return m_branch; }
    void setTimeStampPtr(UInt32* timeStamp) { m_timeStamp = timeStamp; }
    UInt32* getTimeStampPtr() const { return m_timeStamp; }
    void setCallback(Callback callback) { m_callback = callback; }
    Callback getCallback() const { return m_callback; }
    void setRefcon(void* refcon) { m_refcon = refcon; }
    void* getRefcon() const { return m_refcon; }
    void setFlags(UInt32 flags) { m_flags = flags; }
    UInt32 getFlags() const { return m_flags; }
    // Replaces the ranges (at most a few; set up before the program runs). kIOReturnBadArgument
    // for a null list with a count.
    IOReturn setRanges(UInt32 count, const IOVirtualRange ranges[]);
    UInt32 getRanges(UInt32 maxCount, IOVirtualRange ranges[]) const;
    // Writes the time stamp of this DCL's last run to its time-stamp field.
    virtual void update();

    // --- Family ---
    IOFWDCLPool* pool() const { return m_pool; }
    UInt32 poolIndex() const { return m_poolIndex; }
    bool isSend() const { return m_send; }
    // The branch in force for the running program.
    IOFWDCL* latchedBranch() const { return m_latchedBranch.load(std::memory_order_acquire); }
    void latchBranch() { m_latchedBranch.store(m_branch, std::memory_order_release); }
    // The cycle timer of the cycle this DCL ran in.
    void recordRun(UInt32 cycleTimer) { m_lastRun.store(kRanBit | cycleTimer, std::memory_order_relaxed); }
    const std::vector<IOVirtualRange>& ranges() const { return m_ranges; }
    IOByteCount rangeBytes() const { return m_rangeBytes; }
    UInt8 tag() const { return m_tag; }
    UInt8 sync() const { return m_sync; }
    UInt8 headerBytes() const { return m_headerBytes; }

protected:
    friend class IOFWDCLPool;
    bool initDCL(IOFWDCLPool* pool, UInt32 poolIndex, bool send, UInt8 tag, UInt8 sync, UInt8 headerBytes);
    void free() override;

private:
    static constexpr UInt64 kRanBit = UInt64(1) << 32;

    // Touched per packet: kept together in the object's first cache line.
    IOFWDCL* m_branch = nullptr;
    std::atomic<IOFWDCL*> m_latchedBranch{nullptr};
    UInt32* m_timeStamp = nullptr;
    std::atomic<UInt64> m_lastRun{0};

    IOFWDCLPool* m_pool = nullptr;   // not retained: the pool owns its DCLs
    UInt32 m_poolIndex = 0;
    bool m_send = false;
    UInt8 m_tag = 0;
    UInt8 m_sync = 0;
    UInt8 m_headerBytes = 0;
    std::vector<IOVirtualRange> m_ranges;
    IOByteCount m_rangeBytes = 0;
    Callback m_callback = nullptr;
    void* m_refcon = nullptr;
    UInt32 m_flags = 0;
};

// Sends one packet: the bytes of its ranges at the moment it runs.
class IOFWSendDCL : public IOFWDCL {
    OSDeclareDefaultStructors(IOFWSendDCL);
};

// Receives one packet on the program's channel. With 8 header bytes the first range starts with
// two quadlets in host byte order: the packet's cycle stamp (seconds mod 8 in bits 13-15, cycle
// in bits 0-12), then the isochronous header (data length in bytes in bits 16-31, tag 14-15,
// channel 8-13, tcode 4-7, sy 0-3). With 4 header bytes only the isochronous header is stored,
// with 0 none. The packet (CIP header first) follows, cut off at the end of the ranges; the
// header keeps the true length.
class IOFWReceiveDCL : public IOFWDCL {
    OSDeclareDefaultStructors(IOFWReceiveDCL);
};
