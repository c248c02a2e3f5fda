/*
 * Joins one optional talker port and any number of listener ports into a single isochronous
 * channel on a bus. Ports are added only while unallocated. allocateChannel takes the lowest speed
 * and common channel mask over all ports, can claim a channel and bandwidth from the bus, then
 * allocates the ports with listeners first. start and stop run the ports, and releaseChannel
 * undoes the allocation. m_lock guards the port list and allocation state, and calls into ports
 * are made outside it.
 */
#include <IOKit/firewire/IOFWIsochChannel.h>

#include <firewire/Bus.h>
#include <firewire/IsochCounts.h>

#include <algorithm>

OSDefineMetaClassAndStructors(IOFWIsochChannel, OSObject)

using fw::detail::count_isoch_object;
using fw::detail::IsochObject;

IOFWIsochChannel* IOFWIsochChannel::withBus(std::shared_ptr<fw::Bus> bus, bool doIRM, UInt32 packetSize,
                                            IOFWSpeed prefSpeed, ForceStopNotificationProc* stopProc,
                                            void* stopRefCon)
{
    // A null bus is rejected before anything is allocated.
    if (!bus)
        return nullptr;
    IOFWIsochChannel* channel = OSTypeAlloc(IOFWIsochChannel);
    if (!channel->init()) {
        channel->release();
        return nullptr;
    }
    channel->m_bus = std::move(bus);
    channel->m_doIRM = doIRM;
    channel->m_packetSize = packetSize;
    channel->m_prefSpeed = prefSpeed;
    channel->m_stopProc = stopProc;
    channel->m_stopRefCon = stopRefCon;
    // Counted only on full success. m_bus is set only here, and free() uses it to gate the
    // matching decrement.
    count_isoch_object(IsochObject::channel, +1);
    return channel;
}

void IOFWIsochChannel::free()
{
    // A channel whose init failed never got a bus, so it is neither stopped nor counted down.
    if (m_bus) {
        stop();
        releaseChannel();
        count_isoch_object(IsochObject::channel, -1);
    }
    // Drops the references taken by setTalker and addListener.
    OSSafeReleaseNULL(m_talker);
    for (IOFWIsochPort* listener : m_listeners)
        listener->release();
    m_listeners.clear();
    m_bus.reset();
    OSObject::free();
}

IOReturn IOFWIsochChannel::setTalker(IOFWIsochPort* talker)
{
    if (!talker)
        return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lock(m_lock);
    // Ports are fixed once allocated. The new talker is retained before the old one is released,
    // so setting the same talker twice never frees it.
    if (m_allocated)
        return kIOReturnBusy;
    talker->retain();
    if (m_talker)
        m_talker->release();
    m_talker = talker;
    return kIOReturnSuccess;
}

IOReturn IOFWIsochChannel::addListener(IOFWIsochPort* listener)
{
    if (!listener)
        return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_allocated)
        return kIOReturnBusy;
    listener->retain();
    // Duplicates are not checked: a port added twice holds two references and appears twice in
    // every loop.
    m_listeners.push_back(listener);
    return kIOReturnSuccess;
}

// Talker first, then listeners in insertion order. Every caller shown holds m_lock while calling
// it.
std::vector<IOFWIsochPort*> IOFWIsochChannel::allPorts() const
{
    std::vector<IOFWIsochPort*> ports;
    if (m_talker)
        ports.push_back(m_talker);
    ports.insert(ports.end(), m_listeners.begin(), m_listeners.end());
    return ports;
}

IOReturn IOFWIsochChannel::allocateChannel()
{
    std::vector<IOFWIsochPort*> ports;
    IOFWIsochPort* talker = nullptr;
    std::vector<IOFWIsochPort*> listeners;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_allocated)
            return kIOReturnExclusiveAccess;
        ports = allPorts();
        talker = m_talker;
        listeners = m_listeners;
    }
    if (ports.empty())
        return kIOReturnNotReady;

    // Speed starts at the preference and can only drop. The mask starts as all channels and is
    // intersected per port: masks 0b0110 and 0b0011 leave 0b0010.
    IOFWSpeed speed = m_prefSpeed;
    UInt64 channels = ~UInt64(0);
    for (IOFWIsochPort* port : ports) {
        IOFWSpeed portSpeed = kFWSpeedMaximum;
        UInt64 portChannels = 0;
        // The first port error ends allocation before anything is claimed.
        if (IOReturn result = port->getSupported(portSpeed, portChannels); result != kIOReturnSuccess)
            return result;
        speed = std::min(speed, portSpeed);
        channels &= portChannels;
    }
    if (speed > kFWSpeed800MBit)
        speed = kFWSpeed800MBit;

    fw::IsochBus& isoch = m_bus->isoch();
    UInt32 channel = 0;
    UInt32 units = 0;
    bool claimed = false;
    // With IRM, a channel is claimed from the mask and then bandwidth for the packet size at the
    // agreed speed. If the bandwidth claim fails, the channel is handed back.
    if (m_doIRM) {
        std::optional<uint8_t> free = isoch.allocate_channel(channels);
        if (!free)
            return kIOReturnNoChannels;
        channel = *free;
        units = fw::IsochBus::bandwidth_units(m_packetSize, speed);
        if (!isoch.allocate_bandwidth(units)) {
            isoch.release_channel(uint8_t(channel));
            return kIOReturnNoBandwidth;
        }
        claimed = true;
    } else {
        if (channels == 0)
            return kIOReturnNoChannels;
        // Without IRM the lowest common channel is taken: mask 0b1000 gives channel 3.
        channel = UInt32(__builtin_ctzll(channels));
    }

    // Listeners first, then the talker: the talker starts sending only to ports that know the
    // channel. Outside the lock: a remote port writes the device's registers here.
    std::vector<IOFWIsochPort*> allocated;
    IOReturn result = kIOReturnSuccess;
    std::vector<IOFWIsochPort*> order = listeners;
    if (talker)
        order.push_back(talker);
    for (IOFWIsochPort* port : order) {
        result = port->allocatePort(speed, channel);
        if (result != kIOReturnSuccess)
            break;
        allocated.push_back(port);
    }
    // Ports allocated so far are released in reverse order, then any bus claims are returned, so a
    // failure leaves no trace.
    if (result != kIOReturnSuccess) {
        for (auto it = allocated.rbegin(); it != allocated.rend(); ++it)
            (*it)->releasePort();
        if (claimed) {
            isoch.release_bandwidth(units);
            isoch.release_channel(uint8_t(channel));
        }
        return result;
    }

    std::lock_guard<std::mutex> lock(m_lock);
    m_allocated = true;
    m_channelClaimed = claimed;
    m_channel = channel;
    m_speed = speed;
    // Units are stored only when claimed, so releaseChannel returns only what was taken.
    m_bandwidthUnits = claimed ? units : 0;
    return kIOReturnSuccess;
}

IOReturn IOFWIsochChannel::releaseChannel()
{
    std::vector<IOFWIsochPort*> ports;
    UInt32 channel = 0;
    UInt32 units = 0;
    bool claimed = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Releasing an unallocated channel succeeds, which lets free() call this unconditionally.
        if (!m_allocated)
            return kIOReturnSuccess;
        ports = allPorts();
        channel = m_channel;
        units = m_bandwidthUnits;
        claimed = m_channelClaimed;
        // State is cleared under the lock before the ports are touched, so a second release finds
        // nothing to do.
        m_allocated = false;
        m_channelClaimed = false;
        // Marks no channel; getChannel returns this afterwards.
        m_channel = 0xFFFFFFFF;
        m_speed = kFWSpeedInvalid;
        m_bandwidthUnits = 0;
    }
    for (IOFWIsochPort* port : ports)
        port->releasePort();
    // Bandwidth is returned before the channel, the reverse of the claiming order.
    if (claimed) {
        m_bus->isoch().release_bandwidth(units);
        m_bus->isoch().release_channel(uint8_t(channel));
    }
    return kIOReturnSuccess;
}

IOReturn IOFWIsochChannel::start()
{
    IOFWIsochPort* talker = nullptr;
    std::vector<IOFWIsochPort*> listeners;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Requires a successful allocateChannel.
        if (!m_allocated)
            return kIOReturnNotReady;
        talker = m_talker;
        listeners = m_listeners;
    }
    // Listeners first, so that the talker's first packet finds them running.
    IOReturn result = kIOReturnSuccess;
    // After the first failure no further port is started. stop() then stops every port, including
    // ones that never started.
    for (IOFWIsochPort* listener : listeners)
        if (result == kIOReturnSuccess)
            result = listener->start();
    if (result == kIOReturnSuccess && talker)
        result = talker->start();
    if (result != kIOReturnSuccess)
        stop();
    return result;
}

IOReturn IOFWIsochChannel::stop()
{
    std::vector<IOFWIsochPort*> ports;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Snapshot under the lock; the ports are stopped outside it. Results from port stop are
        // ignored, so this always succeeds.
        ports = allPorts();
    }
    // The talker first, then the listeners.
    for (IOFWIsochPort* port : ports)
        port->stop();
    return kIOReturnSuccess;
}

UInt32 IOFWIsochChannel::getChannel() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_channel;
}

IOFWSpeed IOFWIsochChannel::getSpeed() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_speed;
}

UInt32 IOFWIsochChannel::getBandwidthUnits() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bandwidthUnits;
}
