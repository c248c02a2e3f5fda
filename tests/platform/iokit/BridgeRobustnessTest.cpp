// The bridge against peers that are not the user-side library: malformed frames, ids that were
// never handed out, processes that die with connections open or never read, a host that goes
// away and comes back. The kernel host must survive all of it and keep serving others.

#include "KernelFixture.h"

#include <IOKit/IOKitLib.h>
#include <iokit/IOKitWire.h>
#include <ipc/Channel.h>

#include <cstring>

using namespace iokit_test;

namespace {

// A peer speaking the wire directly.
class RawPeer {
public:
    // Connects straight to the fixture's socket with no user-side library in between, so each
    // frame reaches the bridge exactly as the test builds it.
    RawPeer() : m_channel(ipc::Channel::connect(socket_path())) { }

    bool valid() const { return m_channel.valid(); }

    template<typename Request>
    bool send(const Request& request)
    {
        // Ids come from a pre-increment, so the first request carries 1, the next 2; reply() reads
        // an id back but never compares it with this one.
        return m_channel.send(iokit_wire::encode(++m_next_id, request));
    }
    // Sends kind and body verbatim, with no request id added by encode, which is what lets the
    // malformed cases truncate or omit fields.
    bool send_raw(uint32_t kind, std::vector<uint8_t> body) { return m_channel.send(ipc::Message(kind, std::move(body))); }

    // The next reply (asynchronous messages are skipped); false when the bridge ended the connection.
    bool reply(int32_t& result, std::vector<uint8_t>& payload)
    {
        ipc::Message message;
        // Asynchronous results and any other non-reply kinds are skipped; a reply whose id and
        // result cannot both be read counts as an ended connection.
        while (m_channel.receive(message)) {
            if (message.kind != iokit_wire::kReply)
                continue;
            ipc::BodyReader reader(message.body);
            uint32_t id = 0;
            if (!reader.get(id) || !reader.get(result))
                return false;
            // Whatever follows the id and the result is the payload, handed back undecoded.
            payload.assign(reader.cursor(), reader.cursor() + reader.remaining());
            return true;
        }
        return false;
    }

    template<typename Request>
    int32_t call(const Request& request, std::vector<uint8_t>* payload = nullptr)
    {
        int32_t result = 0;
        std::vector<uint8_t> body;
        // A failed send, or a connection that ends before a reply, yields -1 instead of a bridge
        // result.
        if (!send(request) || !reply(result, body))
            return -1;
        // A null `payload` discards the reply body.
        if (payload)
            *payload = std::move(body);
        return result;
    }

    // The bridge's id for the echo service with `guid`, or 0.
    uint32_t find(uint64_t guid)
    {
        iokit_wire::GetMatchingServices request;
        request.matching = { kEchoServiceClass, true, guid };
        std::vector<uint8_t> payload;
        if (call(request, &payload) != kIOReturnSuccess)
            return 0;
        iokit_wire::ServicesReply services;
        ipc::BodyReader reader(payload);
        // Zero matches, several matches or an undecodable payload all give 0.
        return iokit_wire::decode(reader, services) && services.services.size() == 1 ? services.services[0] : 0;
    }

    uint32_t open(uint32_t service)
    {
        std::vector<uint8_t> payload;
        // Opens with type 0; a failing result or an undecodable reply gives 0.
        if (call(iokit_wire::ServiceOpen { service, 0 }, &payload) != kIOReturnSuccess)
            return 0;
        iokit_wire::OpenReply opened;
        ipc::BodyReader reader(payload);
        return iokit_wire::decode(reader, opened) ? opened.connection : 0;
    }

    // True once the bridge has ended the connection.
    bool ended()
    {
        ipc::Message message;
        // Discards every message until receive fails, so it returns only after the connection is
        // gone; the returned value itself carries nothing.
        while (m_channel.receive(message)) { }
        return true;
    }

    // Replacing the channel with a default one drops the connection, the way the bridge would see
    // the process exit.
    void close() { m_channel = ipc::Channel(); }

private:
    ipc::Channel m_channel;
    uint32_t m_next_id = 0;
};

// Takes the writer by value so a chained start_request(...).put(...) expression can be passed in
// directly and its bytes taken.
std::vector<uint8_t> body_of(ipc::BodyWriter writer) { return writer.take(); }

class BridgeRobustnessTest : public KernelFixture { };

} // namespace

TEST_F(BridgeRobustnessTest, MalformedFramesEndOnlyTheirOwnConnection)
{
    uint64_t guid = publish();
    using namespace iokit_wire;
    // `what` is streamed into every assertion message so a failure names its case.
    struct Case {
        const char* what;
        uint32_t kind;
        std::vector<uint8_t> body;
    } cases[] = {
        { "a body shorter than its request", kServiceOpen, { 1, 0, 0 } },
        { "no request id at all", kServiceClose, {} },
        { "a scalar count past the body", kCallMethod,
          body_of(start_request(1).put(uint32_t(1)).put(uint32_t(0)).put(uint32_t(0xFFFFFFFF))) },
        { "a structure length past the body", kCallMethod,
          body_of(start_request(1).put(uint32_t(1)).put(uint32_t(0)).put(uint32_t(0)).put(uint32_t(0x7FFFFFFF))) },
        { "an absurd output size", kCallMethod,
          body_of(start_request(1).put(uint32_t(1)).put(uint32_t(0)).put(uint32_t(0)).put(uint32_t(0))
                      .put(uint32_t(0)).put(uint32_t(0xFFFFFFF0))) },
        { "too many scalar outputs", kCallMethod,
          body_of(start_request(1).put(uint32_t(1)).put(uint32_t(0)).put(uint32_t(0)).put(uint32_t(0))
                      .put(uint32_t(1000)).put(uint32_t(0))) },
        { "a class name longer than any", kGetMatchingServices,
          body_of(start_request(1).put(uint32_t(100000)).put_bytes(std::string(300, 'x').data(), 300)) },
        { "an unknown notification type", kAddMatchingNotification,
          body_of(start_request(1).put(uint32_t(5)).put(uint32_t(6)).put(uint32_t(9))) },
        { "trailing bytes", kServiceClose, body_of(start_request(1).put(uint32_t(1)).put(uint8_t(0))) },
        { "a kind only the bridge sends", kAsyncResult, body_of(start_request(1)) },
        { "an unused kind of the range", kKindBase + 0x15, body_of(start_request(1)) },
    };
    // A fresh peer per case, because each malformed frame is expected to end the connection that
    // carried it.
    for (const Case& c : cases) {
        RawPeer peer;
        ASSERT_TRUE(peer.valid());
        ASSERT_TRUE(peer.send_raw(c.kind, c.body)) << c.what;
        EXPECT_TRUE(peer.ended()) << c.what;
    }

    // The host still serves everyone else.
    io_service_t service = find_service(guid);
    EXPECT_NE(service, 0u);
    IOObjectRelease(service);
}

TEST_F(BridgeRobustnessTest, IdsNeverHandedOutAreRefused)
{
    RawPeer peer;
    using namespace iokit_wire;
    // All of these get a reply on the same peer, so an unknown id is refused with
    // kIOReturnBadArgument without ending the connection.
    EXPECT_EQ(peer.call(ServiceOpen { 12345, 0 }), kIOReturnBadArgument);
    EXPECT_EQ(peer.call(ServiceClose { 999 }), kIOReturnBadArgument);
    CallMethod call;
    call.connection = 999;
    EXPECT_EQ(peer.call(call), kIOReturnBadArgument);
    EXPECT_EQ(peer.call(SetNotificationPort { 999, 0, 5, 0 }), kIOReturnBadArgument);
    EXPECT_EQ(peer.call(MapMemory { 999, 0, 0 }), kIOReturnBadArgument);
    EXPECT_EQ(peer.call(RemoveMatchingNotification { 77 }), kIOReturnBadArgument);
    // Releasing an id that was never handed out is accepted as success rather than refused.
    EXPECT_EQ(peer.call(ObjectRelease { 4242, 1000 }), kIOReturnSuccess);
    EXPECT_EQ(peer.call(ServiceGetProperty { 4242, "GUID" }), kIOReturnBadArgument);
    AddMatchingNotification no_port;
    no_port.matching.class_name = kEchoServiceClass;
    // A matching notification with no port is refused even though the class exists.
    EXPECT_EQ(peer.call(no_port), kIOReturnBadArgument);

    // Giving back more than was sent forgets the service once, and only once.
    uint64_t guid = publish();
    // Taken before find(), which makes the bridge hold one reference for this peer.
    const int before = kernel().retain_count(guid);
    uint32_t id = peer.find(guid);
    ASSERT_NE(id, 0u);
    // A count of 1000 drops the bridge's single reference; the second release hits a forgotten id,
    // still succeeds, and the check below shows it released nothing more.
    EXPECT_EQ(peer.call(ObjectRelease { id, 1000 }), kIOReturnSuccess);
    EXPECT_EQ(peer.call(ObjectRelease { id, 1000 }), kIOReturnSuccess);
    EXPECT_EQ(kernel().retain_count(guid), before);
}

TEST_F(BridgeRobustnessTest, AProcessThatDiesClosesItsUserClients)
{
    uint64_t guid = publish();
    // The counters are process-wide, so the test measures the change from this snapshot.
    const int died = echo_counters().died.load();
    {
        RawPeer peer;
        // Two distinct user clients on the same service for one peer.
        uint32_t first = peer.open(peer.find(guid));
        uint32_t second = peer.open(peer.find(guid));
        ASSERT_NE(first, 0u);
        ASSERT_NE(second, 0u);
        // Closed explicitly, so only `second` is still open when the channel is dropped and died
        // must rise by exactly one.
        EXPECT_EQ(peer.call(iokit_wire::ServiceClose { first }), kIOReturnSuccess);
        peer.close();
    }
    // Only the connection still open dies with the process.
    EXPECT_TRUE(wait_until([&] { return echo_counters().died.load() == died + 1; }));
}

TEST_F(BridgeRobustnessTest, AProcessThatNeverReadsDoesNotHoldUpTheKernel)
{
    uint64_t guid = publish();
    RawPeer flooder;
    uint32_t connection = flooder.open(flooder.find(guid));
    ASSERT_NE(connection, 0u);
    // Gives the connection a notification port so the driver's asynchronous results have somewhere
    // to go.
    EXPECT_EQ(flooder.call(iokit_wire::SetNotificationPort { connection, 0, 9, 0 }), kIOReturnSuccess);
    // Laid out as method 2's 16-byte structure input: callback 1, refcon 2.
    struct {
        uint64_t callback;
        uint64_t refcon;
    } event { 1, 2 };
    iokit_wire::CallMethod subscribe;
    subscribe.connection = connection;
    subscribe.selector = 2;
    subscribe.structure_input.resize(sizeof(event));
    std::memcpy(subscribe.structure_input.data(), &event, sizeof(event));
    // Method 2 sends one asynchronous result from inside the call; reply() skips it and returns
    // the method's own reply.
    ASSERT_EQ(flooder.call(subscribe), kIOReturnSuccess);
    // Far more results than the socket and the outbox hold, sent from the driver's context while
    // the process reads nothing.
    iokit_wire::CallMethod flood;
    flood.connection = connection;
    flood.selector = 3;
    flood.scalar_input = { 200000 };
    // Sent without ever reading the reply or the results, so the flooder's side fills up while
    // method 3 keeps sending.
    ASSERT_TRUE(flooder.send(flood));

    // Others are served meanwhile.
    io_service_t service = find_service(guid);
    EXPECT_NE(service, 0u);
    io_connect_t connect = 0;
    // A separate client going through the user-side library must still open while the flood is in
    // progress.
    EXPECT_EQ(IOServiceOpen(service, mach_task_self(), 0, &connect), kIOReturnSuccess);
    IOServiceClose(connect);
    IOObjectRelease(service);
}

TEST_F(BridgeRobustnessTest, NoHostMeansNoServiceAndANewHostIsFoundAgain)
{
    uint64_t guid = publish();
    io_service_t old_service = find_service(guid);
    ASSERT_NE(old_service, 0u);

    // Services stay published; only the bridge stops listening.
    kernel().stop_serving();
    // A system without the driver: the lookup succeeds and finds nothing; the old service is gone.
    io_iterator_t iterator = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching(kEchoServiceClass), &iterator),
              kIOReturnSuccess);
    // The lookup succeeds but the iterator yields nothing.
    EXPECT_EQ(IOIteratorNext(iterator), 0u);
    IOObjectRelease(iterator);
    io_connect_t connect = 0;
    EXPECT_EQ(IOServiceOpen(old_service, mach_task_self(), 0, &connect), kIOReturnNoDevice);

    std::string error;
    // The registry is shared within the process, so the service published earlier is there for the
    // new bridge to find; `restarted` has no services of its own.
    auto restarted = FakeKernel::start(socket_path(), error);
    ASSERT_TRUE(restarted) << error;
    io_service_t new_service = find_service(guid);
    ASSERT_NE(new_service, 0u);
    // The old name belonged to the host that went; it stays dead.
    EXPECT_NE(new_service, old_service);
    EXPECT_EQ(IOServiceOpen(old_service, mach_task_self(), 0, &connect), kIOReturnNoDevice);
    EXPECT_EQ(IOServiceOpen(new_service, mach_task_self(), 0, &connect), kIOReturnSuccess);
    IOServiceClose(connect);
    IOObjectRelease(new_service);
    IOObjectRelease(old_service);
}
