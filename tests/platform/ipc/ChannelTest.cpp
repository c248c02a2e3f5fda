#include "ipc/Channel.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>

namespace {

std::pair<ipc::Channel, ipc::Channel> make_pair_of_channels()
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    return { ipc::Channel(ipc::UniqueFd(fds[0])), ipc::Channel(ipc::UniqueFd(fds[1])) };
}

TEST(Channel, CarriesKindBodyAndSharedMemory)
{
    auto [a, b] = make_pair_of_channels();

    int memfd = ::memfd_create("test", MFD_CLOEXEC);
    ASSERT_GE(memfd, 0);
    ASSERT_EQ(::ftruncate(memfd, 4096), 0);
    auto* mine = static_cast<uint32_t*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));

    ipc::Message out(7, std::string("hello"));
    out.fds.emplace_back(memfd);
    ASSERT_TRUE(a.send(out));

    ipc::Message in;
    ASSERT_TRUE(b.receive(in));
    EXPECT_EQ(in.kind, 7u);
    EXPECT_EQ(in.text(), "hello");
    ASSERT_EQ(in.fds.size(), 1u);

    auto* theirs = static_cast<uint32_t*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, in.fds[0].get(), 0));
    mine[3] = 0x12345678;
    EXPECT_EQ(theirs[3], 0x12345678u);
    ::munmap(mine, 4096);
    ::munmap(theirs, 4096);
}

TEST(Channel, EmptyBodiesAndManyMessagesKeepTheirBoundaries)
{
    auto [a, b] = make_pair_of_channels();
    for (uint32_t i = 0; i < 50; ++i)
        ASSERT_TRUE(a.send(ipc::Message(i, std::string(i % 3 == 0 ? "" : std::string(i, 'x')))));
    for (uint32_t i = 0; i < 50; ++i) {
        ipc::Message in;
        ASSERT_TRUE(b.receive(in));
        EXPECT_EQ(in.kind, i);
        EXPECT_EQ(in.body.size(), i % 3 == 0 ? 0u : i);
    }
}

TEST(Channel, RefusesAFrameLargerThanTheLimit)
{
    auto [a, b] = make_pair_of_channels();
    // A hostile peer announcing a huge body: the receiver gives up instead of allocating it.
    uint32_t header[3] = { ipc::Channel::kMaxBodyBytes + 1, 1, 0 };
    ASSERT_EQ(::send(a.fd(), header, sizeof(header), 0), ssize_t(sizeof(header)));
    ipc::Message in;
    EXPECT_FALSE(b.receive(in));
}

TEST(Channel, ReceiveEndsWhenThePeerCloses)
{
    auto [a, b] = make_pair_of_channels();
    a = ipc::Channel();
    ipc::Message in;
    EXPECT_FALSE(b.receive(in));
    EXPECT_FALSE(b.send(ipc::Message(1, std::string("late"))));
}

} // namespace
