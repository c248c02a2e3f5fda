// Matching notifications: iterators that arm when drained, publish and terminate events on the
// run loop's thread, and a terminated service gone from matching before its notification.

#include "KernelFixture.h"

#include <IOKit/IOKitLib.h>

#include <vector>

using namespace iokit_test;

namespace {

class MatchingNotificationTest : public NotificationFixture {
protected:
    io_iterator_t add(const char* type, ServiceWatcher& watcher)
    {
        io_iterator_t iterator = 0;
        EXPECT_EQ(IOServiceAddMatchingNotification(m_port, type, IOServiceMatching(kEchoServiceClass),
                                                   &ServiceWatcher::callback, &watcher, &iterator),
                  kIOReturnSuccess);
        return iterator;
    }
};

} // namespace

TEST_F(MatchingNotificationTest, PublishIteratorStartsWithWhatMatchesAndArmsWhenDrained)
{
    uint64_t first = publish();
    ServiceWatcher watcher;
    io_iterator_t iterator = add(kIOPublishNotification, watcher);

    // Published while the iterator is not drained: it waits in the iterator, no callback.
    uint64_t second = publish();
    run_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(watcher.callbacks, 0);

    watcher.drain(iterator); // the client's first drain
    ASSERT_GE(watcher.seen.size(), 1u);
    io_service_t first_service = find_service(first);
    io_service_t second_service = find_service(second);
    EXPECT_EQ(watcher.seen[0], first_service);

    // Armed now: what is published next calls back on this thread's loop.
    uint64_t third = publish();
    ASSERT_TRUE(run_until([&] { return watcher.seen.size() == 3; }));
    EXPECT_GE(watcher.callbacks, 1);
    io_service_t third_service = find_service(third);
    EXPECT_EQ(watcher.seen, (std::vector<io_service_t> { first_service, second_service, third_service }));

    IOObjectRelease(first_service);
    IOObjectRelease(second_service);
    IOObjectRelease(third_service);
    watcher.release_all();
    IOObjectRelease(iterator);
}

TEST_F(MatchingNotificationTest, TerminatedServiceLeftMatchingBeforeItsNotification)
{
    uint64_t guid = publish();
    io_service_t service = find_service(guid);
    ServiceWatcher watcher;
    watcher.terminated_guid = guid;
    io_iterator_t iterator = add(kIOTerminatedNotification, watcher);
    watcher.drain(iterator); // starts empty; draining arms it
    EXPECT_TRUE(watcher.seen.empty());

    kernel().terminate(guid);
    ASSERT_TRUE(run_until([&] { return watcher.callbacks == 1; }));
    ASSERT_EQ(watcher.seen.size(), 1u);
    EXPECT_EQ(watcher.seen[0], service);
    EXPECT_EQ(watcher.still_matched, std::vector<bool> { false });

    IOObjectRelease(service);
    watcher.release_all();
    IOObjectRelease(iterator);
}

TEST_F(MatchingNotificationTest, ReleasedNotificationCallsNoMore)
{
    ServiceWatcher watcher;
    io_iterator_t iterator = add(kIOPublishNotification, watcher);
    watcher.drain(iterator);
    IOObjectRelease(iterator);
    publish();
    // Another notification on the same port proves the loop had the chance to deliver.
    ServiceWatcher other;
    io_iterator_t other_iterator = add(kIOPublishNotification, other);
    other.drain(other_iterator);
    publish();
    ASSERT_TRUE(run_until([&] { return other.callbacks == 1; }));
    EXPECT_EQ(watcher.callbacks, 0);
    other.release_all();
    watcher.release_all();
    IOObjectRelease(other_iterator);
}

TEST_F(MatchingNotificationTest, UnknownTypeOrBadDictionaryIsRefused)
{
    io_iterator_t iterator = 0;
    ServiceWatcher watcher;
    EXPECT_EQ(IOServiceAddMatchingNotification(m_port, "IOServiceSomethingElse", IOServiceMatching(kEchoServiceClass),
                                               &ServiceWatcher::callback, &watcher, &iterator),
              kIOReturnUnsupported);
    CFMutableDictionaryRef no_class =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    EXPECT_EQ(IOServiceAddMatchingNotification(m_port, kIOPublishNotification, no_class, &ServiceWatcher::callback, &watcher,
                                               &iterator),
              kIOReturnBadArgument);
}
