#pragma once
// The simulated FireWire bus: the host's own node, the devices plugged in, generations, bus
// resets, the host's asynchronous requests and the host's address spaces.
//
// Threads. Everything that touches a device or an address space runs on the bus thread (BusLoop):
// NodeDevice calls, AddressSpaceWriter calls, TransactionCompletion calls, the BusObserver and the
// actions devices schedule. The public functions below may be called from any thread, the bus
// thread included; the ones that change the bus return once the bus thread has done the change.
//
// Node ids. At every reset the devices get physical ids 0, 1, ... in the order they were plugged,
// and the host's node takes the next one (it is the root, as a host controller usually is). So
// plugging or unplugging a device can change the host's node id as well as the devices'.

#include "firewire/BusLoop.h"
#include "firewire/IsochBus.h"
#include "firewire/NodeDevice.h"
#include "firewire/Topology.h"
#include "firewire/Transaction.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace fw {

class Bus {
public:
    // Where the host's pseudo address spaces are placed: addressHi 0x0001 upwards. Each space
    // gets an address never handed out before on this bus, so a stale address stays dead.
    static constexpr Offset48 kAddressSpaceBase = make_offset(0x0001, 0x00000000);

    // The isochronous side's clock runs in `cycle_mode` (see IsochBus); stepped mode needs the
    // manual clock the test installs as the kernel clock.
    explicit Bus(uint64_t local_guid, CycleMode cycle_mode = CycleMode::real_time,
                 kern::ManualClock* stepped_clock = nullptr);
    ~Bus();   // close()s the bus if that has not been done

    // Detaches every device, ends waiting requests with TransactionStatus::bus_closed and stops
    // the bus thread. Afterwards requests end at once (on the caller's thread) with bus_closed and
    // the bus changes nothing. Idempotent; not from the bus thread. Objects that hold on to the
    // bus (commands, address spaces of the IOKit layer) may outlive close() but not the Bus.
    void close();
    bool is_closed() const { return m_closed.load(); }

    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // The observer is told of every completed reset, on the bus thread. Set it before plugging;
    // nullptr clears it (and returns once no call to the old one is running).
    void set_observer(BusObserver* observer);

    // Plugs a device in and resets the bus. Refused (false) when a node with the same GUID is
    // already present or the bus is full.
    bool plug(std::shared_ptr<NodeDevice> device);
    // Detaches the device with `guid` and resets the bus; returns it, or nullptr when absent.
    std::shared_ptr<NodeDevice> unplug(uint64_t guid);
    // A bus reset on demand (same nodes, new generation).
    void bus_reset();

    Topology topology() const;
    uint32_t generation() const;
    uint64_t local_guid() const { return m_local_guid; }

    // Sends a request from the host. `completion` runs exactly once on the bus thread: at once
    // when the node answers, or when the time limit ends for a request nobody answers (a missing
    // node, RCode::no_response, a device unplugged while its answer was pending). The host's own
    // node id is no device either: such a request also ends at its limit.
    void submit(TransactionRequest request, TransactionCompletion completion);
    // As submit(), but while the bus thread is idle the request is sent at once on the calling
    // thread, which stands in for the bus thread meanwhile: a node that answers at once costs no
    // thread a wake-up, and `completion` then runs on the calling thread before this returns. For
    // callers whose completion takes no lock they hold. Not from the bus thread.
    void submit_here(TransactionRequest request, TransactionCompletion completion);

    // A fresh range of `length` bytes in the host's address space, never handed out before;
    // nothing answers there until add_address_space(). Any thread.
    Offset48 allocate_address(uint32_t length);
    // Makes the host answer writes inside [start, start + length), a range from
    // allocate_address(), through `writer` on the bus thread. Writes by other nodes anywhere else
    // answer address_error.
    void add_address_space(Offset48 start, uint32_t length, AddressSpaceWriter writer);
    // Both of the above: the space's fresh address is returned.
    Offset48 add_address_space(uint32_t length, AddressSpaceWriter writer);
    // Removes the space starting at `start`. On return its writer is neither running nor will be
    // called again (unless called from inside that writer, which is allowed).
    void remove_address_space(Offset48 start);

    BusLoop& loop() { return m_loop; }
    // Channels, bandwidth, the cycle clock and the packets of each cycle. Devices take part from
    // plug() until unplug() (or close()) detaches them.
    IsochBus& isoch() { return m_isoch; }
    uint64_t now_ns() const { return m_loop.now_ns(); }

private:
    class DevicePort;
    struct Attachment;
    struct Pending;
    struct AddressSpace;

    // All below: bus thread only.
    void reset_on_bus();
    void execute(TransactionRequest& request, TransactionCompletion& completion);
    void wait_for_answer(uint32_t label, BusLoop::Owner responder, const TransactionRequest& request,
                         TransactionCompletion completion);
    void answer_late(BusLoop::Owner responder, uint32_t label, RCode rcode, const uint8_t* data, size_t len,
                     uint64_t old_value);
    void time_out(uint32_t label);
    void deliver(BusLoop::Owner sender, uint16_t dest_node_id, Offset48 offset, const std::vector<uint8_t>& data);
    RCode write_host_space(uint16_t from_node_id, Offset48 offset, const uint8_t* data, size_t len);
    Attachment* find_by_node_id(uint16_t node_id);
    Attachment* find_by_owner(BusLoop::Owner owner);
    uint32_t defer_current(BusLoop::Owner owner);

    const uint64_t m_local_guid;

    std::vector<std::unique_ptr<Attachment>> m_attachments;   // plug order
    BusLoop::Owner m_next_owner = 1;
    uint32_t m_generation_on_bus = 1;
    uint16_t m_local_node_id_on_bus = 0;
    BusObserver* m_observer = nullptr;

    std::map<uint32_t, Pending> m_pending;   // by label
    uint32_t m_next_label = 1;
    // The request a device call is handling, so that the device can defer its answer.
    BusLoop::Owner m_current_responder = 0;
    uint32_t m_current_label = 0;
    bool m_current_deferred = false;

    std::map<Offset48, AddressSpace> m_address_spaces;   // by start; bus thread
    std::mutex m_address_mutex;
    Offset48 m_next_space = kAddressSpaceBase;            // guarded by m_address_mutex
    std::atomic<bool> m_closed{false};

    mutable std::mutex m_snapshot_mutex;   // guards m_snapshot for readers on other threads
    Topology m_snapshot;

    IsochBus m_isoch;
    BusLoop m_loop;   // last: its thread stops first when the bus is destroyed
};

} // namespace fw
