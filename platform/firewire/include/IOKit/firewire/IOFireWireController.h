#pragma once
// The host's FireWire controller: an IOService below the registry root that publishes what is on
// the simulated bus. Its first child in the service plane is the host's own node
// (IOFireWireLocalNode, "GUID"); then one IOFireWireDevice per node, each with one IOFireWireUnit
// below it, registered so that unit drivers (IOProviderClass "IOFireWireUnit") match.
//
// Threads: the bus tells the controller of each completed reset on the bus thread; the controller
// handles it on its own family thread, one reset after another:
//   1. every unit of a device already published: messageClients(kIOMessageServiceIsSuspended);
//   2. the new generation and node ids become what nubs report;
//   3. devices that left: terminate() (device and unit, with their drivers, on the registry
//      thread);
//   4. new nodes: a device and its unit are published;
//   5. every unit of a device still present: messageClients(kIOMessageServiceIsResumed).
// Unit drivers' message() thus runs on the family thread, which may block on the driver's work
// loop, and the work loop may issue synchronous commands meanwhile: the bus thread is free.
//
// Made and driven by fw::SimulatedFireWire.

#include <IOKit/firewire/IOFireWireBus.h>

#include <firewire/Topology.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

class IOFireWireDevice;
class IOFireWireLocalNode;

namespace fw {
class Bus;
namespace detail {
class FamilyThread;
}
} // namespace fw

class IOFireWireController : public IOFireWireBus {
    OSDeclareDefaultStructors(IOFireWireController);

public:
    // A controller over `bus`, not yet published. Retained for the caller.
    static IOFireWireController* withBus(std::shared_ptr<fw::Bus> bus);

    // Attaches below `root`, publishes the local node and then the nodes on the bus, and follows
    // the bus from now on. Any thread but the bus and family threads.
    bool publish(IOService* root);
    // Stops following the bus and terminates itself with everything below (synchronously).
    void unpublish();
    // Blocks until the family thread has handled every reset reported so far.
    void waitIdle();

    UInt32 getGeneration() const override;
    UInt16 getLocalNodeID() const override;
    IOFWSpeed FWSpeed(UInt16 nodeID) const override;

    IOFWIsochChannel* createIsochChannel(bool doIRM, UInt32 packetSize, IOFWSpeed prefSpeed,
                                         IOFWIsochChannel::ForceStopNotificationProc* stopProc = nullptr,
                                         void* stopRefCon = nullptr) override;
    IOFWLocalIsochPort* createLocalIsochPort(bool talking, DCLCommand* opcodes, DCLTaskInfo* info = nullptr,
                                             UInt32 startEvent = 0, UInt32 startState = 0,
                                             UInt32 startMask = 0) override;
    IOFWDCLPool* createDCLPool(UInt32 capacity = 0) override;
    IOReturn getCycleTime(UInt32& cycleTime) override;

    // Family plumbing for the nubs and commands.
    const std::shared_ptr<fw::Bus>& bus() const { return m_bus; }
    void readNodeState(const IOFireWireDevice* device, UInt32& generation, UInt16& nodeID,
                       UInt16& localNodeID) const;

protected:
    void free() override;

private:
    class ResetObserver;

    // Family thread.
    void handleReset(const fw::Topology& topology);
    void messageUnitOf(IOFireWireDevice* device, UInt32 type);
    void publishNode(const fw::NodeEntry& node);

    std::shared_ptr<fw::Bus> m_bus;
    std::unique_ptr<ResetObserver> m_observer;
    std::unique_ptr<fw::detail::FamilyThread> m_family;
    IOFireWireLocalNode* m_localNode = nullptr;

    // Published devices by GUID (retained); family thread only.
    std::map<uint64_t, IOFireWireDevice*> m_devices;
    uint32_t m_handledGeneration = 0;

    // What nubs report; written on the family thread, read anywhere.
    mutable std::mutex m_stateLock;
    UInt32 m_generation = 0;
    UInt16 m_localNodeID = 0;
};
