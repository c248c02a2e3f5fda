// Attaching, detaching and fan-out of the control panel's bus and device classes, without a
// driver: the objects are made directly and rooted by the test.

#include "KitRecorders.h"

#include <gtest/gtest.h>

namespace kit_test {
namespace {

using krel::sorn::reference;

std::size_t roots_of(const krel::sorn::base* object)
{
    std::size_t n = 0;
    for (const krel::sorn::base* referrer : object->referrers())
        n += referrer == nullptr;
    return n;
}

TEST(Listeners, AttachMountsDetachUnmountsAndTheReferrersAreAsBefore)
{
    reference<event_device> device(new event_device());
    event_log log;
    recording_device_listener listener(log);
    const auto before = device->referrers();

    device->attach(&listener);
    EXPECT_EQ(listener.device().get(), device.get());
    EXPECT_EQ(roots_of(device.get()), 2u) << "the test's handle and the listener's";
    device->detach(&listener);
    EXPECT_FALSE(listener.device());
    EXPECT_EQ(log.events(), std::vector<std::string>({ "mount", "unmount" }));
    EXPECT_EQ(device->referrers(), before);
    EXPECT_TRUE(device->listeners().empty());

    // Not listed: unmounted all the same, the list unchanged.
    device->detach(&listener);
    EXPECT_EQ(log.count("unmount"), 2u);

    // An empty handle changes nothing.
    device->attach(&listener);
    listener.mount(reference<event_device>());
    EXPECT_EQ(listener.device().get(), device.get());
}

TEST(Listeners, NotificationsReachEveryEntryInAttachOrder)
{
    reference<event_bus> bus(new event_bus());
    event_log first_log;
    event_log second_log;
    recording_bus_listener first(first_log);
    recording_bus_listener second(second_log);
    bus->attach(&first);
    bus->attach(&second);
    bus->attach(&first); // twice: hears everything twice

    bus->update_clock();
    bus->update_op_mode();
    EXPECT_EQ(first_log.count("clock"), 2u);
    EXPECT_EQ(second_log.count("clock"), 1u);
    EXPECT_EQ(first_log.count("op_mode"), 2u);

    bus->detach(&first); // one entry goes, and the handle
    EXPECT_FALSE(first.bus());
    bus->update_sync();
    EXPECT_EQ(first_log.count("sync"), 1u);
    EXPECT_EQ(bus->listeners().size(), 2u);
}

TEST(Listeners, DeviceUpdatesForwardTheirArguments)
{
    reference<event_device> device(new event_device());
    event_log log;
    recording_device_listener listener(log);
    device->attach(&listener);
    device->update_user(0x00070000);
    device->firmware_progress(42, krel::sorn::FL_OP_UPLOAD);
    device->update_locked();
    EXPECT_EQ(log.events(), std::vector<std::string>({ "mount", "user 458752", "progress 42 3", "locked" }));
}

TEST(Listeners, AnUnmountedObjectForgetsItsListenersSoALaterFanOutMissesTheDeadOnes)
{
    reference<event_bus> bus(new event_bus());
    event_log log;
    {
        auto listener = std::make_unique<recording_bus_listener>(log);
        bus->attach(listener.get());
        bus->mount();
        bus->unmount();
        EXPECT_FALSE(listener->bus());
        EXPECT_TRUE(bus->listeners().empty());
    } // destroyed while the bus lives on
    bus->update_clock(); // must not reach the dead listener (the sanitizer build checks)
    EXPECT_EQ(log.count("clock"), 0u);
}

TEST(Listeners, TheLastRootHeldByAListenerDeletesTheObjectOnDetachSafely)
{
    event_log log;
    recording_device_listener listener(log);
    {
        reference<event_device> device(new event_device());
        device->attach(&listener);
    } // the listener's handle is the only root now
    ASSERT_TRUE(listener.device());
    listener.device()->detach(&listener); // deletes the device on the way out
    EXPECT_FALSE(listener.device());
}

TEST(Listeners, DestroyingAListenerThatFollowsNothingTouchesNothing)
{
    event_log log;
    { recording_bus_listener listener(log); }
    EXPECT_TRUE(log.events().empty());
}

TEST(Listeners, ABusMountsItsListenersWithAHandleOnItself)
{
    reference<event_bus> bus(new event_bus());
    event_log log;
    recording_bus_listener listener(log);
    bus->attach(&listener);
    log.clear();
    bus->mount();
    EXPECT_TRUE(bus->mounted());
    EXPECT_EQ(log.events(), std::vector<std::string>({ "mount" }));
    EXPECT_EQ(listener.bus().get(), bus.get());
    bus->unmount();
    EXPECT_FALSE(bus->mounted());
    EXPECT_EQ(log.count("unmount"), 1u);
}

TEST(Listeners, TheSystemRecordsErrorsInItsFlag)
{
    reference<recording_system> system(new recording_system());
    EXPECT_EQ(system->exception_flag(), 0);
    system->exception(krel::sorn::xptn_internal("f", 1, "g", "d", "c"));
    EXPECT_EQ(system->exception_flag(), 1);
    system->clear_exception_flag();
    EXPECT_EQ(system->exception_flag(), 0);
    system->close();
}

} // namespace
} // namespace kit_test
