#pragma once
// The two ends of an isochronous channel. IOFWIsochChannel calls, on the thread that calls it:
// getSupported (speed and channels the port can do), allocatePort (the chosen speed and channel),
// releasePort, start and stop.
//
// IOFWIsochPort is the base a driver derives its remote port from (the device's end). It works
// without init(): a port made with `new` is usable, retainable and releasable as it is.
//
// IOFWLocalIsochPort is the host's end: a NuDCL program that the bus runs one DCL per cycle
// (talking) or one DCL per packet received on its channel (listening), from start() until stop().
// Its callbacks run on the isochronous context (firewire/Isoch.h). Once stop() returns no new
// callback of the port starts; one already running may still finish.

#include <IOKit/firewire/IOFWDCLPool.h>
#include <IOKit/firewire/IOFWIsoch.h>
#include <IOKit/firewire/IOFireWireFamilyCommon.h>
#include <libkern/c++/OSObject.h>

#include <firewire/Isoch.h>

#include <atomic>
#include <memory>
#include <vector>

namespace fw {
class Bus;
}

class IOFWIsochPort : public OSObject {
    OSDeclareAbstractStructors(IOFWIsochPort);

public:
    virtual IOReturn getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported) = 0;
    virtual IOReturn allocatePort(IOFWSpeed speed, UInt32 chan) = 0;
    virtual IOReturn releasePort() = 0;
    virtual IOReturn start() = 0;
    virtual IOReturn stop() = 0;
};

class IOFWLocalIsochPort : public IOFWIsochPort, private fw::HostIsochContext {
    OSDeclareDefaultStructors(IOFWLocalIsochPort);

public:
    // The controller's speed (S400) and every channel.
    IOReturn getSupported(IOFWSpeed& maxSpeed, UInt64& chanSupported) override;
    // Records the channel the program runs on. kIOReturnBadArgument for a channel above 63,
    // kIOReturnBusy while running.
    IOReturn allocatePort(IOFWSpeed speed, UInt32 chan) override;
    // Stops the program first when it runs.
    IOReturn releasePort() override;
    // Runs the program from its first DCL. kIOReturnNotReady without an allocated channel,
    // kIOReturnOffline once the bus is closed; kIOReturnSuccess when already running.
    IOReturn start() override;
    // Idempotent.
    IOReturn stop() override;

    // kFWNuDCLModifyJumpNotification: the branches of the listed DCLs (IOFWDCL* cast to
    // DCLCommand*) take effect. kFWNuDCLModifyNotification and kFWNuDCLUpdateNotification are
    // accepted (ranges are read when a DCL runs). kIOReturnBadArgument for a DCL of another
    // program, kIOReturnUnsupported for other kinds. Any thread; not per packet.
    IOReturn notify(IOFWDCLNotificationType notificationType, DCLCommand** dclCommandList, UInt32 numDCLCommands);

    // --- Read-back for tests ---
    struct Stats {
        UInt64 dclsRun = 0;
        UInt64 packetsSent = 0;
        UInt64 packetsReceived = 0;
        UInt64 callbacksQueued = 0;
        UInt64 callbacksRun = 0;
        UInt64 notifyCalls = 0;
        UInt64 dclsNotified = 0;
        // DCLs that ran while their branch differed from the one in force: a notify missing.
        UInt64 unannouncedBranches = 0;
        bool ended = false;   // the program ran off its last DCL
    };
    Stats stats() const;   // any thread; exact once the port has stopped or in stepped mode
    bool isRunning() const { return m_running.load(); }
    bool isTalking() const { return m_talking; }
    UInt32 getChannel() const { return m_channel; }
    IOFWDCLPool* getPool() const { return m_pool; }

    // Family: made by IOFireWireBus::createLocalIsochPort.
    static IOFWLocalIsochPort* withProgram(std::shared_ptr<fw::Bus> bus, bool talking, IOFWDCLPool* pool,
                                           const DCLTaskInfo* info);

protected:
    void free() override;

private:
    // ^fw::HostIsochContext (isochronous context)
    bool talking() const override { return m_talking; }
    uint8_t channel() const override { return uint8_t(m_channel); }
    bool transmit(const fw::CycleInfo& cycle, fw::IsochPacket& packet) override;
    void receive(const fw::CycleInfo& cycle, const fw::IsochPacket& packet) override;
    uint32_t run_callbacks(uint32_t& lose) override;

    // The DCL after `dcl` in the running program.
    IOFWDCL* nextOf(IOFWDCL* dcl);
    void ran(IOFWDCL* dcl, const fw::CycleInfo& cycle);

    std::shared_ptr<fw::Bus> m_bus;
    bool m_talking = false;
    IOFWDCLPool* m_pool = nullptr;   // retained
    IOMemoryMap* m_bufferMap = nullptr;   // as given; not used
    UInt32 m_channel = 0xFFFFFFFF;
    IOFWSpeed m_speed = kFWSpeed400MBit;
    std::atomic<bool> m_running{false};

    // The running program (isochronous context while running).
    IOFWDCL* m_current = nullptr;
    std::vector<UInt8> m_packet;          // a talker's packet bytes; sized at creation
    std::vector<IOFWDCL*> m_callbacks;    // queued this batch; capacity fixed at creation
    // Written only on the isochronous context (one writer), read anywhere.
    struct Counters {
        std::atomic<UInt64> dclsRun{0};
        std::atomic<UInt64> packetsSent{0};
        std::atomic<UInt64> packetsReceived{0};
        std::atomic<UInt64> callbacksQueued{0};
        std::atomic<UInt64> callbacksRun{0};
        std::atomic<UInt64> unannouncedBranches{0};
        std::atomic<bool> ended{false};
    } m_counters;
    std::atomic<UInt64> m_notifyCalls{0};
    std::atomic<UInt64> m_dclsNotified{0};
};
