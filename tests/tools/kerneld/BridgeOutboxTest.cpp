// The outbox of one client process over a socket pair: the test holds the client's end and
// decides when it reads.

#include "BridgeOutbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>

namespace {

template<typename Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pollfd none {};
        ::poll(&none, 0, 2);
    }
    return true;
}

int unread_bytes(int fd)
{
    int bytes = -1;
    return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

TEST(BridgeOutbox, AReplyWithADescriptorWaitsUntilTheClientHasReadWhatCameBefore)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ipc::Channel host { ipc::UniqueFd(ends[0]) };
    ipc::Channel client { ipc::UniqueFd(ends[1]) };
    kerneld::BridgeOutbox outbox(host);

    outbox.reply(ipc::Message(1, std::string("first")));
    ipc::Message mapped(2, std::string("mapped"));
    mapped.fds.emplace_back(::memfd_create("outbox-test", MFD_CLOEXEC));
    ASSERT_TRUE(mapped.fds[0].valid());
    outbox.reply(std::move(mapped));

    // The first reply sits unread in the client's socket; the second waits in the host.
    ASSERT_TRUE(wait_until([&] { return outbox.held_for_reader() == 1; }));
    EXPECT_EQ(unread_bytes(client.fd()), int(3 * sizeof(uint32_t) + 5));

    ipc::Message received;
    ASSERT_TRUE(client.receive(received));
    EXPECT_EQ(received.text(), "first");
    ASSERT_TRUE(client.receive(received));
    EXPECT_EQ(received.text(), "mapped");
    EXPECT_EQ(received.fds.size(), 1u);

    // With nothing unread, the next one leaves at once.
    ipc::Message again(2, std::string("again"));
    again.fds.emplace_back(::memfd_create("outbox-test", MFD_CLOEXEC));
    outbox.reply(std::move(again));
    ASSERT_TRUE(client.receive(received));
    EXPECT_EQ(received.fds.size(), 1u);
    EXPECT_EQ(outbox.held_for_reader(), 1u);
    outbox.stop();
}

TEST(BridgeOutbox, StoppingEndsAReplyThatWaitsForAClientThatNeverReads)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ipc::Channel host { ipc::UniqueFd(ends[0]) };
    ipc::Channel client { ipc::UniqueFd(ends[1]) };
    kerneld::BridgeOutbox outbox(host);
    outbox.reply(ipc::Message(1, std::string("unread")));
    ipc::Message mapped(2, std::string("mapped"));
    mapped.fds.emplace_back(::memfd_create("outbox-test", MFD_CLOEXEC));
    outbox.reply(std::move(mapped));
    ASSERT_TRUE(wait_until([&] { return outbox.held_for_reader() == 1; }));
    outbox.stop(); // returns: the writer gives the waiting reply up
    EXPECT_EQ(outbox.queued_descriptors(), 0u);
}

} // namespace
