/*
 * Publishes a controller and its local node in the service registry, and keeps one device with one
 * unit per remote node GUID in step with bus resets. Resets reported on the bus thread are posted
 * by ResetObserver to the family thread, where handleReset suspends units, updates IDs under
 * m_stateLock, terminates vanished devices, publishes new ones and resumes the rest. m_devices is
 * changed only on that thread or after it has stopped. It also creates isochronous objects, any of
 * which can fail through a bus fault.
 */
#include <IOKit/firewire/IOFireWireController.h>

#include <IOKit/firewire/IOFireWireDevice.h>
#include <IOKit/firewire/IOFireWireLocalNode.h>
#include <IOKit/firewire/IOFireWireUnit.h>

#include "FamilyThread.h"

#include <firewire/Bus.h>

#include <libkern/c++/OSIterator.h>

#include <cassert>
#include <vector>

OSDefineMetaClassAndAbstractStructors(IOFireWireBus, IOService)
OSDefineMetaClassAndStructors(IOFireWireLocalNode, IOService)
OSDefineMetaClassAndStructors(IOFireWireController, IOFireWireBus)

// Hands the bus's reset reports (bus thread) to the family thread.
class IOFireWireController::ResetObserver final : public fw::BusObserver {
public:
    // Holds a plain reference; the controller owns this observer through m_observer.
    explicit ResetObserver(IOFireWireController& controller)
        : m_controller(controller)
    {
    }
    // Runs on the bus thread. The topology is copied into the task, so the family thread works on
    // its own copy.
    void bus_reset_completed(const fw::Topology& topology) override
    {
        IOFireWireController* controller = &m_controller;
        m_controller.m_family->post([controller, topology] { controller->handleReset(topology); });
    }

private:
    IOFireWireController& m_controller;
};

IOFireWireController* IOFireWireController::withBus(std::shared_ptr<fw::Bus> bus)
{
    assert(bus);
    IOFireWireController* controller = OSTypeAlloc(IOFireWireController);
    if (!controller->init()) {
        controller->release();
        return nullptr;
    }
    controller->m_bus = std::move(bus);
    // The family thread must exist before the observer, which posts to it.
    controller->m_family = std::make_unique<fw::detail::FamilyThread>();
    controller->m_observer = std::make_unique<ResetObserver>(*controller);
    controller->setName("IOFireWireController");
    return controller;
}

bool IOFireWireController::publish(IOService* root)
{
    assert(root);
    assert(!m_localNode);
    if (!attach(root))
        return false;

    // The local node first: drivers take the controller's first child as the host's node.
    m_localNode = OSTypeAlloc(IOFireWireLocalNode);
    // m_localNode is assigned before init, so free() releases it even when a later step fails.
    if (!m_localNode->init())
        return false;
    m_localNode->setProperty("GUID", static_cast<unsigned long long>(m_bus->local_guid()), 64);
    if (!m_localNode->attach(this))
        return false;
    // The controller is registered before its local node.
    registerService();
    m_localNode->registerService();

    // From here on every reset is reported; the snapshot covers what came before. A reset in
    // between is reported and snapshotted both: handleReset() skips the second one.
    m_bus->set_observer(m_observer.get());
    fw::Topology now = m_bus->topology();
    IOFireWireController* controller = this;
    m_family->post([controller, now] { controller->handleReset(now); });
    return true;
}

void IOFireWireController::unpublish()
{
    // Detaching first stops new posts. wait_idle then drains any handleReset already queued before
    // m_devices is cleared on that thread.
    m_bus->set_observer(nullptr);
    m_family->wait_idle();
    m_family->post([this] {
        for (auto& [guid, device] : m_devices)
            device->release();
        m_devices.clear();
    });
    // The clearing task must finish before the synchronous terminate.
    m_family->wait_idle();
    terminate(kIOServiceSynchronous);
}

void IOFireWireController::waitIdle()
{
    m_family->wait_idle();
}

void IOFireWireController::free()
{
    // The family thread ends first, so that no reset is handled on a controller going away.
    m_family.reset();
    // The observer goes only after the thread that could still use it.
    m_observer.reset();
    // Releases references left when unpublish was not called.
    for (auto& [guid, device] : m_devices)
        device->release();
    m_devices.clear();
    OSSafeReleaseNULL(m_localNode);
    IOFireWireBus::free();
}

UInt32 IOFireWireController::getGeneration() const
{
    // Locked because handleReset writes these fields on the family thread.
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_generation;
}

UInt16 IOFireWireController::getLocalNodeID() const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    return m_localNodeID;
}

IOFWSpeed IOFireWireController::FWSpeed(UInt16) const
{
    // Every simulated node talks at S400, the speed of the mixers' PHYs.
    return kFWSpeed400MBit;
}

// One lock covers all three reads, so they come from the same reset.
void IOFireWireController::readNodeState(const IOFireWireDevice* device, UInt32& generation, UInt16& nodeID,
                                         UInt16& localNodeID) const
{
    std::lock_guard<std::mutex> lock(m_stateLock);
    generation = device->m_generation;
    nodeID = device->m_nodeID;
    localNodeID = m_localNodeID;
}

void IOFireWireController::messageUnitOf(IOFireWireDevice* device, UInt32 type)
{
    // Only clients that are IOFireWireUnit objects are messaged.
    OSIterator* clients = device->getClientIterator();
    if (!clients)
        return;
    while (OSObject* object = clients->getNextObject())
        if (IOFireWireUnit* unit = OSDynamicCast(IOFireWireUnit, object))
            unit->messageClients(type);
    clients->release();
}

void IOFireWireController::handleReset(const fw::Topology& topology)
{
    assert(m_family->on_thread());
    // Generations must rise. A report equal to or older than the last one handled, such as the
    // publish() snapshot after the same reset, is ignored.
    if (topology.generation <= m_handledGeneration)
        return;
    m_handledGeneration = topology.generation;

    // Every known unit is suspended before any ID changes.
    for (auto& [guid, device] : m_devices)
        messageUnitOf(device, kIOMessageServiceIsSuspended);

    std::vector<IOFireWireDevice*> gone;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        m_generation = topology.generation;
        m_localNodeID = topology.local_node_id;
        // Devices found in the new topology by GUID get the new node ID and generation. The others
        // are removed and collected.
        for (auto it = m_devices.begin(); it != m_devices.end();) {
            if (const fw::NodeEntry* node = topology.find(it->first)) {
                it->second->m_nodeID = node->node_id;
                it->second->m_generation = topology.generation;
                ++it;
            } else {
                gone.push_back(it->second);
                it = m_devices.erase(it);
            }
        }
    }
    // Terminated and released outside the lock.
    for (IOFireWireDevice* device : gone) {
        device->terminate();   // and its unit with its drivers, on the registry thread
        device->release();
    }

    // GUIDs are taken before new nodes are published, so only surviving devices are sent the
    // resume.
    std::vector<uint64_t> present;
    for (auto& [guid, device] : m_devices)
        present.push_back(guid);
    for (const fw::NodeEntry& node : topology.remote_nodes)
        if (m_devices.find(node.info.guid) == m_devices.end())
            publishNode(node);

    for (uint64_t guid : present)
        messageUnitOf(m_devices[guid], kIOMessageServiceIsResumed);
}

void IOFireWireController::publishNode(const fw::NodeEntry& node)
{
    // If creation fails the node is skipped. Its GUID stays out of m_devices, so a later reset
    // tries again.
    IOFireWireDevice* device = IOFireWireDevice::withNode(this, node.info);
    if (!device)
        return;
    {
        std::lock_guard<std::mutex> lock(m_stateLock);
        device->m_nodeID = node.node_id;
        // m_generation was set by handleReset just before this call.
        device->m_generation = m_generation;
    }
    IOFireWireUnit* unit = IOFireWireUnit::withDevice(device, node.info);
    // On any failure the device is not entered in m_devices, and both new objects are released.
    if (!unit || !device->attach(this) || !unit->attach(device)) {
        if (unit)
            unit->release();
        device->release();
        return;
    }
    m_devices[node.info.guid] = device;   // the controller's reference
    device->registerService();
    unit->registerService();
    unit->release();   // the registry link holds it
}

// --- Isochronous factories ---

IOFWIsochChannel* IOFireWireController::createIsochChannel(bool doIRM, UInt32 packetSize, IOFWSpeed prefSpeed,
                                                           IOFWIsochChannel::ForceStopNotificationProc* stopProc,
                                                           void* stopRefCon)
{
    // Each creation first checks the bus for an injected fault and returns nullptr when one is
    // taken.
    if (m_bus->isoch().take_fault(fw::IsochFault::channel_creation))
        return nullptr;
    return IOFWIsochChannel::withBus(m_bus, doIRM, packetSize, prefSpeed, stopProc, stopRefCon);
}

IOFWLocalIsochPort* IOFireWireController::createLocalIsochPort(bool talking, DCLCommand* opcodes, DCLTaskInfo* info,
                                                               UInt32 startEvent, UInt32 startState,
                                                               UInt32 startMask)
{
    // Only a program headed by a leader opcode, with all start values zero, is accepted.
    if (!opcodes || opcodes->opcode != kDCLNuDCLLeaderOp || startEvent != 0 || startState != 0 || startMask != 0)
        return nullptr;
    if (m_bus->isoch().take_fault(fw::IsochFault::port_creation))
        return nullptr;
    auto* leader = reinterpret_cast<DCLNuDCLLeader*>(opcodes);
    // The leader's program is taken as the pool; withProgram rejects a null or empty pool.
    auto* pool = static_cast<IOFWDCLPool*>(leader->program);
    return IOFWLocalIsochPort::withProgram(m_bus, talking, pool, info);
}

IOFWDCLPool* IOFireWireController::createDCLPool(UInt32 capacity)
{
    if (m_bus->isoch().take_fault(fw::IsochFault::pool_creation))
        return nullptr;
    return IOFWDCLPool::withCapacity(capacity);
}

IOReturn IOFireWireController::getCycleTime(UInt32& cycleTime)
{
    cycleTime = m_bus->isoch().cycle_timer();
    return kIOReturnSuccess;
}
