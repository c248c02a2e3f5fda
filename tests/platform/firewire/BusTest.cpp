// The bus core: transactions in wire byte order, generations, time limits, host address spaces,
// device writes and bus resets.

#include "BusTestSupport.h"
#include "FakeNode.h"

#include "firewire/Bus.h"
#include "firewire/FaultyNode.h"
#include "firewire/NodeId.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

namespace {

using namespace fwtest;
using fw::RCode;
using fw::TransactionStatus;

constexpr uint64_t kHostGuid = 0x0011223344556677;
constexpr uint64_t kGuidA = 0x000A270010060001;
constexpr uint64_t kGuidB = 0x000A270010060002;
// Most requests in BusTest pass this limit; only the request to an absent node in
// UnansweredRequestsEndAtTheTimeLimit actually waits it out.
constexpr uint64_t kLimit_ns = 50'000'000;   // short, so that waiting for it costs little

class BusTest : public ::testing::Test {
protected:
    // Looks the GUID up in a fresh topology snapshot, so the id reflects the latest reset; a GUID
    // not on the bus gives 0.
    uint16_t node_of(uint64_t guid)
    {
        fw::Topology topology = bus.topology();
        const fw::NodeEntry* node = topology.find(guid);
        return node ? node->node_id : 0;
    }

    // Each test gets its own bus, built around the host GUID, so generations and node ids start
    // over every time.
    fw::Bus bus{kHostGuid};
};

TEST_F(BusTest, ReadWriteAndCompareSwapCarryWireByteOrder)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    ASSERT_TRUE(bus.plug(node));
    uint16_t id = node_of(kGuidA);
    uint32_t generation = bus.generation();

    // Eight bytes at kFakeBase + 8 land in quadlets 2 and 3 (8 / 4 = 2), each read big-endian:
    // bytes 11 22 33 44 become 0x11223344.
    auto written = transact(bus, write_request(id, generation, kFakeBase + 8, {0x11, 0x22, 0x33, 0x44, 0xA0, 0xB0, 0xC0, 0xD0}, kLimit_ns));
    ASSERT_TRUE(written.complete());
    EXPECT_EQ(node->quadlet(2), 0x11223344u);
    EXPECT_EQ(node->quadlet(3), 0xA0B0C0D0u);
    // The device sees the host's own node id as requester, so the bus stamps each request with the
    // local node id.
    EXPECT_EQ(node->last_requester(), bus.topology().local_node_id);

    node->set_quadlet(4, 0xCAFEF00D);
    // Offset 16 is quadlet 4; the read returns it in wire order, high byte first.
    auto read = transact(bus, read_request(id, generation, kFakeBase + 16, 4, kLimit_ns));
    ASSERT_TRUE(read.complete());
    EXPECT_EQ(read.data, (std::vector<uint8_t>{0xCA, 0xFE, 0xF0, 0x0D}));

    // The lock register: the old value always comes back; the swap only happens on a match.
    node->set_quadlet(0, 0xFFFF0000);
    node->set_quadlet(1, 0x00000000);
    // The compare value 0x1234 does not match the register (quadlets 0 and 1 give
    // 0xFFFF000000000000), so the register stays as it was.
    auto missed = transact(bus, lock_request(id, generation, kFakeBase, 0x1234, 0xFFC1000100000000, kLimit_ns));
    ASSERT_TRUE(missed.complete());
    EXPECT_EQ(missed.old_value, 0xFFFF000000000000u);
    EXPECT_EQ(node->lock_register(), 0xFFFF000000000000u);
    // This time the compare value equals the register, so the new value is stored and the same old
    // value still comes back.
    auto taken = transact(bus, lock_request(id, generation, kFakeBase, 0xFFFF000000000000, 0xFFC1000100000000, kLimit_ns));
    ASSERT_TRUE(taken.complete());
    EXPECT_EQ(taken.old_value, 0xFFFF000000000000u);
    EXPECT_EQ(node->lock_register(), 0xFFC1000100000000u);

    // Offset 0x1000 lies below kFakeBase, so the node refuses it; status answered with
    // address_error shows the device replied, which is not the same as timed_out.
    auto outside = transact(bus, read_request(id, generation, 0x1000, 4, kLimit_ns));
    EXPECT_EQ(outside.status, TransactionStatus::answered);
    EXPECT_EQ(outside.rcode, RCode::address_error);
    EXPECT_TRUE(outside.data.empty());
}

TEST_F(BusTest, DeviceCallsRunOnTheBusThread)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    ASSERT_TRUE(bus.plug(node));
    std::thread::id bus_thread;
    // run_sync returns only after the lambda has run on the loop thread, which is how the test
    // learns that thread's id.
    bus.loop().run_sync([&] { bus_thread = std::this_thread::get_id(); });
    ASSERT_TRUE(transact(bus, read_request(node_of(kGuidA), bus.generation(), kFakeBase, 4, kLimit_ns)).complete());
    EXPECT_EQ(node->call_thread(), bus_thread);
    // Without this check, a bus that ran device calls on the caller's thread would pass the test
    // above trivially.
    EXPECT_NE(bus_thread, std::this_thread::get_id());
}

TEST_F(BusTest, SubmitHereSendsOnTheCallersThreadOnlyWhileTheBusIsIdle)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    ASSERT_TRUE(bus.plug(node));
    node->set_quadlet(0, 0x01020304);
    std::thread::id bus_thread;
    bus.loop().run_sync([&] { bus_thread = std::this_thread::get_id(); });

    // Idle: sent and answered before submit_here returns, on this thread, which stands in for the
    // bus thread only meanwhile. The bus thread may still be ending the run_sync above, and each
    // request sent to it ends the same way: an empty turn taken here first shows that the loop is
    // idle, with nothing pending that could fall due.
    const auto idle_limit = std::chrono::steady_clock::now() + kSafetyLimit;
    // run_here returns false while the loop thread still holds its turn; the test yields and
    // retries until an empty turn succeeds here or kSafetyLimit passes.
    while (!bus.loop().run_here([] {})) {
        ASSERT_LT(std::chrono::steady_clock::now(), idle_limit) << "the bus never fell idle";
        std::this_thread::yield(); // the loop thread ends its turn without a signal to wait on
    }
    // Held through a shared_ptr so the completion's copy stays valid on whichever thread it runs.
    struct Answer {
        std::optional<fw::TransactionResult> result;
        bool stood_in = false;
    };
    auto answer = std::make_shared<Answer>();
    Outcome queued;
    bus.submit_here(read_request(node_of(kGuidA), bus.generation(), kFakeBase, 4, kLimit_ns),
                    [this, answer, done = queued.completion()](fw::TransactionResult result) {
                        // Inside the completion, on_loop_thread must report true: while
                        // submit_here sends here, this thread counts as the loop thread.
                        answer->stood_in = bus.loop().on_loop_thread();
                        answer->result = result;
                        done(std::move(result));
                    });
    // The node was called from the test thread, so the read really went out here rather than on
    // the bus thread.
    EXPECT_EQ(node->call_thread(), std::this_thread::get_id());
    ASSERT_TRUE(queued.wait().has_value());
    ASSERT_TRUE(answer->result.has_value());
    EXPECT_TRUE(answer->result->complete());
    EXPECT_EQ(answer->result->data, (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
    EXPECT_TRUE(answer->stood_in);
    // Once submit_here has returned, this thread no longer counts as the loop thread.
    EXPECT_FALSE(bus.loop().on_loop_thread());

    // Busy: the request waits its turn on the bus thread, behind the action that holds it.
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false, released = false;
    // This action occupies the loop thread until the test sets released; held tells the test the
    // loop is busy.
    bus.loop().post([&] {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        cv.notify_all();
        // Bounded by kSafetyLimit so a failed assertion below cannot leave the loop thread held
        // for good.
        cv.wait_for(lock, kSafetyLimit, [&] { return released; });
    });
    ASSERT_TRUE(wait_for(mutex, cv, [&] { return held; }));
    Outcome later;
    // Submitted while the loop is held, so the request has to be queued on the bus thread and
    // cannot run here.
    bus.submit_here(read_request(node_of(kGuidA), bus.generation(), kFakeBase, 4, kLimit_ns), later.completion());
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
    auto result = later.wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->complete());
    // The queued read ran on the bus thread once the holding action let go.
    EXPECT_EQ(node->call_thread(), bus_thread);

    // The generation is checked as on the bus thread.
    const uint32_t old_generation = bus.generation();
    // The reset moves the generation on, making old_generation stale for the request below.
    bus.bus_reset();
    Outcome stale;
    bus.submit_here(read_request(node_of(kGuidA), old_generation, kFakeBase, 4, kLimit_ns), stale.completion());
    EXPECT_EQ(stale.wait()->status, TransactionStatus::stale_generation);
}

TEST_F(BusTest, StaleGenerationIsRefusedWithoutSending)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    ASSERT_TRUE(bus.plug(node));
    uint16_t id = node_of(kGuidA);
    uint32_t old_generation = bus.generation();
    bus.bus_reset();
    // One reset advances the generation by exactly one.
    ASSERT_EQ(bus.generation(), old_generation + 1);

    auto result = transact(bus, write_request(id, old_generation, kFakeBase, {0, 0, 0, 9}, kLimit_ns));
    EXPECT_EQ(result.status, TransactionStatus::stale_generation);
    // Quadlet 0 still holds 0, so the stale write never reached the device.
    EXPECT_EQ(node->quadlet(0), 0u);
}

TEST_F(BusTest, UnansweredRequestsEndAtTheTimeLimit)
{
    auto node = std::make_shared<FakeNode>(kGuidA);
    ASSERT_TRUE(bus.plug(node));
    // Only one device is plugged, so no node holds physical id 40 and the request goes unanswered.
    uint16_t nobody = fw::make_node_id(40);

    uint64_t start = bus.now_ns();
    auto result = transact(bus, read_request(nobody, bus.generation(), kFakeBase, 4, kLimit_ns));
    EXPECT_EQ(result.status, TransactionStatus::timed_out);
    // The bus's clock shows at least the whole limit passed, so the time-out did not fire early.
    EXPECT_GE(bus.now_ns() - start, kLimit_ns);
}

TEST_F(BusTest, NodeIdsFollowPlugOrderAndTheHostIsTheRoot)
{
    auto a = std::make_shared<FakeNode>(kGuidA);
    auto b = std::make_shared<FakeNode>(kGuidB);
    uint32_t generation = bus.generation();
    ASSERT_TRUE(bus.plug(a));
    ASSERT_TRUE(bus.plug(b));
    // Each plug is a bus reset, so two plugs advance the generation by two.
    EXPECT_EQ(bus.generation(), generation + 2);
    fw::Topology topology = bus.topology();
    EXPECT_EQ(topology.local_guid, kHostGuid);
    // The host takes the physical id after the devices: with two devices plugged it is 2, giving
    // 0xFFC2, while the devices get 0 and 1 in plug order.
    EXPECT_EQ(topology.local_node_id, 0xFFC2);
    ASSERT_EQ(topology.remote_nodes.size(), 2u);
    EXPECT_EQ(topology.remote_nodes[0].node_id, 0xFFC0);
    EXPECT_EQ(topology.remote_nodes[1].node_id, 0xFFC1);
    EXPECT_EQ(b->last_generation(), bus.generation());
    // A saw both resets, its own plug's and B's.
    EXPECT_EQ(a->reset_count(), 2);

    // plug refuses a GUID already on the bus and the host's own GUID, returning false without a
    // reset.
    EXPECT_FALSE(bus.plug(std::make_shared<FakeNode>(kGuidA))) << "the same GUID twice";
    EXPECT_FALSE(bus.plug(std::make_shared<FakeNode>(kHostGuid))) << "the host's GUID";

    // Unplugging A moves B down to physical id 0 and the host to 1.
    EXPECT_EQ(bus.unplug(kGuidA), a);
    EXPECT_FALSE(a->is_attached());
    topology = bus.topology();
    // The unplug is the third reset after the two plugs.
    EXPECT_EQ(topology.generation, generation + 3);
    ASSERT_EQ(topology.remote_nodes.size(), 1u);
    EXPECT_EQ(topology.remote_nodes[0].info.guid, kGuidB);
    EXPECT_EQ(topology.remote_nodes[0].node_id, 0xFFC0);
    EXPECT_EQ(topology.local_node_id, 0xFFC1);
    // A GUID no longer on the bus gives nullptr.
    EXPECT_EQ(bus.unplug(kGuidA), nullptr);
}

class RecordingObserver : public fw::BusObserver {
public:
    void bus_reset_completed(const fw::Topology& topology) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(topology);
    }
    std::mutex mutex;
    std::vector<fw::Topology> seen;
};

TEST_F(BusTest, ObserverHearsEveryResetAfterTheDevices)
{
    RecordingObserver observer;
    // The observer hears the plug's reset and the explicit reset; after it is cleared, the third
    // reset goes unrecorded, which leaves two entries.
    bus.set_observer(&observer);
    auto a = std::make_shared<FakeNode>(kGuidA);
    ASSERT_TRUE(bus.plug(a));
    bus.bus_reset();
    bus.set_observer(nullptr);
    bus.bus_reset();

    ASSERT_EQ(observer.seen.size(), 2u);
    EXPECT_EQ(observer.seen[0].remote_nodes.size(), 1u);
    // The two recorded resets have consecutive generations.
    EXPECT_EQ(observer.seen[1].generation, observer.seen[0].generation + 1);
    // The device still saw the last reset, the one the observer missed.
    EXPECT_EQ(a->last_generation(), bus.generation());
}

TEST_F(BusTest, AddressSpacesAreFreshAndDeliverWithTheWritersNodeId)
{
    auto a = std::make_shared<FakeNode>(kGuidA);
    auto b = std::make_shared<FakeNode>(kGuidB);
    ASSERT_TRUE(bus.plug(a));
    ASSERT_TRUE(bus.plug(b));

    std::mutex mutex;
    std::condition_variable cv;
    struct Write {
        uint16_t from;
        fw::Offset48 offset;
        std::vector<uint8_t> bytes;
        bool on_bus_thread;
    };
    std::vector<Write> writes;
    auto writer = [&](uint16_t from, fw::Offset48 offset, const uint8_t* data, size_t len) {
        std::lock_guard<std::mutex> lock(mutex);
        writes.push_back({from, offset, {data, data + len}, bus.loop().on_loop_thread()});
        cv.notify_all();
        return RCode::complete;
    };

    // Each space is 4 bytes long; the returned offset is where devices write to reach the handler.
    fw::Offset48 first = bus.add_address_space(4, writer);
    bus.remove_address_space(first);
    fw::Offset48 second = bus.add_address_space(4, writer);
    fw::Offset48 third = bus.add_address_space(4, writer);
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    EXPECT_GE(second, first + 8) << "a removed space's address is never handed out again";

    uint16_t host = bus.topology().local_node_id;
    uint16_t b_id = node_of(kGuidB);
    bus.loop().run_sync([&] {
        // All four writes are sent from the bus thread; only B's write into the live space should
        // reach the handler.
        a->send_quadlet(host, first, 0xDEAD0001);   // removed: dropped with address_error
        b->send_quadlet(host, second, 0x00000020);
        a->send_quadlet(host, third + 4, 0x1);       // past the end: address_error
        a->send_quadlet(b_id, kFakeBase + 8, 0x5A5A5A5A);   // to another device
    });
    // Waits for the first delivery, then the empty run_sync below lets any later one show up
    // before the count is checked.
    ASSERT_TRUE(wait_for(mutex, cv, [&] { return !writes.empty(); }));
    bus.loop().run_sync([] {});   // every delivery posted before has run
    std::lock_guard<std::mutex> lock(mutex);
    // Exactly one write arrived: the removed space and the write past the end were refused, and
    // the device-to-device write went to B, not to a host space.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].from, b_id);
    EXPECT_EQ(writes[0].offset, second);
    EXPECT_EQ(writes[0].bytes, (std::vector<uint8_t>{0, 0, 0, 0x20}));
    EXPECT_TRUE(writes[0].on_bus_thread);
    // kFakeBase + 8 is B's quadlet 2.
    EXPECT_EQ(b->quadlet(2), 0x5A5A5A5Au);
}

TEST(BusAlone, DeviceWriteArrivesWhileARequestIsStillWaiting)
{
    Outcome waiting;   // outlives the bus, which ends the waiting request when it goes
    fw::Bus bus{kHostGuid};
    auto node_of = [&](uint64_t guid) { return bus.topology().find(guid)->node_id; };
    auto node = std::make_shared<FakeNode>(kGuidA);
    auto faulty = std::make_shared<fw::FaultyNode>(node);
    ASSERT_TRUE(bus.plug(faulty));
    faulty->set_knobs({0, RCode::complete, 1, 0, 0, 0, 0, 0});   // the next request is lost

    std::mutex mutex;
    std::condition_variable cv;
    bool delivered = false;
    fw::Offset48 space = bus.add_address_space(4, [&](uint16_t, fw::Offset48, const uint8_t*, size_t) {
        std::lock_guard<std::mutex> lock(mutex);
        delivered = true;
        cv.notify_all();
        return RCode::complete;
    });

    // A 60-second limit keeps this request pending for the whole test, so the device write below
    // must be delivered while it waits.
    bus.submit(read_request(node_of(kGuidA), bus.generation(), kFakeBase, 4, 60'000'000'000), waiting.completion());
    uint16_t host = bus.topology().local_node_id;
    // Posted to the bus thread, where send_quadlet is meant to run.
    bus.loop().post([&] { node->send_quadlet(host, space, 0x10); });
    // The test returns with the read still pending; destroying the bus ends it into waiting, which
    // is why waiting is declared first.
    EXPECT_TRUE(wait_for(mutex, cv, [&] { return delivered; }));
}

} // namespace
