// A kernel host that goes and comes back, as a client that keeps running sees it: the services
// of the host that went terminate (termination notifications), those of the new host are
// published (publish notifications, registered again by the library), connections to the old
// host answer an error at once, and lookups and opens work on the new host.

#include "KernelFixture.h"

#include <IOKit/IOKitLib.h>

#include <vector>

using namespace iokit_test;

namespace {

class HostRestartTest : public NotificationFixture {
protected:
    void TearDown() override
    {
        for (io_iterator_t iterator : m_iterators)
            IOObjectRelease(iterator);
        destroy_port();
        m_restarted.reset(); // before the first host's teardown, which shares its socket path
        KernelFixture::TearDown();
    }

    // A notification of `type` for the echo service with `guid`, drained as a client does after
    // adding it.
    io_iterator_t watch(const char* type, uint64_t guid, ServiceWatcher& listener)
    {
        io_iterator_t iterator = 0;
        EXPECT_EQ(IOServiceAddMatchingNotification(m_port, type, matching_guid(kEchoServiceClass, guid),
                                                   &ServiceWatcher::callback, &listener, &iterator),
                  kIOReturnSuccess);
        listener.drain(iterator);
        m_iterators.push_back(iterator);
        return iterator;
    }

    // The host goes: the fixture's kernel stops serving (its services stay in the registry, so
    // the next host publishes them again).
    void host_goes() { kernel().stop_serving(); }

    void host_returns()
    {
        std::string error;
        m_restarted = FakeKernel::start(socket_path(), error);
        ASSERT_TRUE(m_restarted) << error;
    }

    std::vector<io_iterator_t> m_iterators;
    std::unique_ptr<FakeKernel> m_restarted;
};

} // namespace

TEST_F(HostRestartTest, TerminationThenPublicationAndTheNewServiceWorks)
{
    uint64_t guid = publish();
    ServiceWatcher published;
    ServiceWatcher terminated;
    // The library registers its notifications with a new host in the order they were added, so
    // once the publication is heard of, the termination notification is in place too.
    watch(kIOTerminatedNotification, guid, terminated);
    watch(kIOFirstPublishNotification, guid, published);
    ASSERT_EQ(published.seen.size(), 1u);
    const io_service_t old_service = published.seen[0];
    io_connect_t old_connect = 0;
    ASSERT_EQ(IOServiceOpen(old_service, mach_task_self(), 0, &old_connect), kIOReturnSuccess);

    host_goes();
    ASSERT_TRUE(run_until([&] { return terminated.seen.size() == 1; }));
    EXPECT_EQ(terminated.seen[0], old_service);
    // The service is gone from matching by the time its termination is heard of.
    EXPECT_EQ(find_service(guid), 0u);
    // The connection to the host that went answers at once, and closing it still works.
    uint64_t input[2] = { 1, 2 };
    uint64_t output[2] = {};
    uint32_t outputs = 2;
    EXPECT_EQ(IOConnectCallScalarMethod(old_connect, 0, input, 2, output, &outputs), kIOReturnNoDevice);
    EXPECT_EQ(IOServiceClose(old_connect), kIOReturnSuccess);

    host_returns();
    ASSERT_TRUE(run_until([&] { return published.seen.size() == 2; }));
    const io_service_t new_service = published.seen[1];
    EXPECT_NE(new_service, old_service);
    io_service_t found = find_service(guid);
    EXPECT_EQ(found, new_service);
    IOObjectRelease(found);
    io_connect_t connect = 0;
    ASSERT_EQ(IOServiceOpen(new_service, mach_task_self(), 0, &connect), kIOReturnSuccess);
    outputs = 2;
    EXPECT_EQ(IOConnectCallScalarMethod(connect, 0, input, 2, output, &outputs), kIOReturnSuccess);
    EXPECT_EQ(output[0], 2u);
    EXPECT_EQ(IOServiceClose(connect), kIOReturnSuccess);
    EXPECT_EQ(terminated.seen.size(), 1u);

    // The termination notification was registered again too: the new service's own end is heard.
    kernel().terminate(guid);
    ASSERT_TRUE(run_until([&] { return terminated.seen.size() == 2; }));
    EXPECT_EQ(terminated.seen[1], new_service);
}

TEST_F(HostRestartTest, EachHostThatGoesTerminatesOnlyWhatMatchedThere)
{
    uint64_t kept = publish();
    uint64_t ended = publish();
    ServiceWatcher terminated_kept;
    ServiceWatcher terminated_ended;
    ServiceWatcher published;
    watch(kIOTerminatedNotification, kept, terminated_kept);
    watch(kIOTerminatedNotification, ended, terminated_ended);
    watch(kIOPublishNotification, kept, published);

    // Terminated while the host runs: heard of once, and not again when a host goes.
    kernel().terminate(ended);
    ASSERT_TRUE(run_until([&] { return terminated_ended.seen.size() == 1; }));

    host_goes();
    ASSERT_TRUE(run_until([&] { return terminated_kept.seen.size() == 1; }));
    EXPECT_EQ(terminated_kept.seen[0], published.seen[0]);

    host_returns();
    // Registered again in the order they were added: the publication comes last.
    ASSERT_TRUE(run_until([&] { return published.seen.size() == 2; }));
    m_restarted->stop_serving();
    ASSERT_TRUE(run_until([&] { return terminated_kept.seen.size() == 2; }));
    EXPECT_EQ(terminated_kept.seen[1], published.seen[1]);
    EXPECT_EQ(find_service(kept), 0u);

    run_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(terminated_kept.seen.size(), 2u);
    EXPECT_EQ(terminated_ended.seen.size(), 1u);
}

TEST_F(HostRestartTest, WithoutAHostANotificationIsTakenAndHearsOfTheNextHostsServices)
{
    uint64_t guid = publish();
    host_goes();
    // As on a system whose driver is not loaded: nothing matches, and a notification is taken.
    io_iterator_t services = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, matching_guid(kEchoServiceClass, guid), &services),
              kIOReturnSuccess);
    EXPECT_EQ(IOIteratorNext(services), 0u);
    IOObjectRelease(services);
    ServiceWatcher terminated;
    ServiceWatcher published;
    watch(kIOTerminatedNotification, guid, terminated);
    watch(kIOFirstPublishNotification, guid, published);
    EXPECT_TRUE(published.seen.empty());

    host_returns();
    ASSERT_TRUE(run_until([&] { return published.seen.size() == 1; }));
    io_service_t found = find_service(guid);
    EXPECT_EQ(found, published.seen[0]);
    IOObjectRelease(found);
    io_connect_t connect = 0;
    ASSERT_EQ(IOServiceOpen(published.seen[0], mach_task_self(), 0, &connect), kIOReturnSuccess);
    EXPECT_EQ(IOServiceClose(connect), kIOReturnSuccess);

    // The termination notification was registered with that host too.
    m_restarted->stop_serving();
    ASSERT_TRUE(run_until([&] { return terminated.seen.size() == 1; }));
    EXPECT_EQ(terminated.seen[0], published.seen[0]);
}

TEST_F(HostRestartTest, ANotificationReleasedWhileNoHostRunsStaysQuiet)
{
    uint64_t guid = publish();
    ServiceWatcher released;
    ServiceWatcher kept;
    io_iterator_t iterator = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(m_port, kIOPublishNotification, matching_guid(kEchoServiceClass, guid),
                                               &ServiceWatcher::callback, &released, &iterator),
              kIOReturnSuccess);
    released.drain(iterator);
    watch(kIOPublishNotification, guid, kept);

    host_goes();
    IOObjectRelease(iterator);
    host_returns();
    ASSERT_TRUE(run_until([&] { return kept.seen.size() == 2; }));
    run_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(released.seen.size(), 1u);
    EXPECT_EQ(released.callbacks, 0);
}
