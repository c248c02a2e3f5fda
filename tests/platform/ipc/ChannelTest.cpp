#include "ipc/Channel.h"
#include "ipc/StopRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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

// A reply has one deadline, however its peer sends it: whole, in part and then nothing, a header
// announcing far more than comes, or a byte at a time (each part in time for a limit per part, the
// whole never). A peer that closes halfway is told apart from one that is slow.
TEST(Channel, AReplyIsWholeByItsOneDeadlineOrNotAtAll)
{
    enum class Peer { whole, half_then_nothing, part_of_the_header, huge_header, trickle, half_then_closed };
    struct Case {
        const char* name;
        Peer peer;
        ipc::Channel::ReplyEnd end;
    };
    const Case cases[] = {
        { "whole", Peer::whole, ipc::Channel::ReplyEnd::received },
        { "half then nothing", Peer::half_then_nothing, ipc::Channel::ReplyEnd::timed_out },
        { "part of the header", Peer::part_of_the_header, ipc::Channel::ReplyEnd::timed_out },
        { "huge header", Peer::huge_header, ipc::Channel::ReplyEnd::timed_out },
        { "a byte at a time", Peer::trickle, ipc::Channel::ReplyEnd::timed_out },
        { "half then closed", Peer::half_then_closed, ipc::Channel::ReplyEnd::closed },
    };
    constexpr uint64_t kDeadlineMs = 300;
    for (const Case& c : cases) {
        auto [a, b] = make_pair_of_channels();
        const std::string body(1000, 'r');
        const uint32_t header[3] = { c.peer == Peer::huge_header ? ipc::Channel::kMaxBodyBytes : uint32_t(body.size()), 5,
                                     0 };
        std::string frame(reinterpret_cast<const char*>(header), sizeof header);
        frame += body;
        auto put = [&](size_t from, size_t length) {
            return ::send(a.fd(), frame.data() + from, length, MSG_NOSIGNAL) == ssize_t(length);
        };
        std::atomic<bool> done { false };
        std::thread trickler;
        switch (c.peer) {
        case Peer::whole:
            ASSERT_TRUE(put(0, frame.size()));
            break;
        case Peer::half_then_nothing:
        case Peer::half_then_closed:
            ASSERT_TRUE(put(0, sizeof header + body.size() / 2));
            if (c.peer == Peer::half_then_closed)
                a = ipc::Channel();
            break;
        case Peer::part_of_the_header:
            ASSERT_TRUE(put(0, 5));
            break;
        case Peer::huge_header:
            ASSERT_TRUE(put(0, sizeof header + 10));
            break;
        case Peer::trickle:
            // Each byte well within a limit per part; all of them far past the deadline.
            trickler = std::thread([&] {
                for (size_t at = 0; at < frame.size() && !done.load(); ++at) {
                    put(at, 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the peer's pace
                }
            });
            break;
        }
        ipc::Message in;
        const uint64_t deadline = ipc::StopRequest::now_ns() + kDeadlineMs * 1000000ull;
        EXPECT_EQ(b.receive_reply(in, deadline), c.end) << c.name;
        if (c.end == ipc::Channel::ReplyEnd::received) {
            EXPECT_EQ(in.kind, 5u);
            EXPECT_EQ(in.text(), body);
        } else if (c.end == ipc::Channel::ReplyEnd::timed_out) {
            EXPECT_GE(ipc::StopRequest::now_ns(), deadline) << c.name << ": ended before its deadline";
        }
        done.store(true);
        if (trickler.joinable())
            trickler.join();
    }
}

// Thread `tid` of this process: its scheduling state ('R', 'S', ...) and its voluntary context
// switches so far, from /proc.
char thread_state(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : '?';
}

long voluntary_switches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Until thread `tid` sleeps; false if it has not within ten seconds.
bool wait_until_asleep(pid_t tid)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (thread_state(tid) != 'S') {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        ::sched_yield();
    }
    return true;
}

TEST(Channel, AThreadWaitingForItsNextMessageIsWokenByThatMessageAlone)
{
    // An answering thread, as the kernel host runs one per client: each exchange must wake it once,
    // for the request. Reading its answer while it waits again must not wake it as well (a thread
    // asleep in recvmsg is woken by that read, as the socket's send room comes back).
    auto [client, server] = make_pair_of_channels();
    std::atomic<pid_t> answering_tid { 0 };
    std::thread answering([&, &server = server] {
        answering_tid = ::gettid();
        ipc::Message request;
        while (server.receive(request))
            if (!server.send(ipc::Message(request.kind, std::string("answer"))))
                break;
    });
    // However the test ends, the thread is woken out of its wait and joined.
    struct Joined {
        ipc::Channel& channel;
        std::thread& thread;
        ~Joined()
        {
            channel.shutdown();
            thread.join();
        }
    } joined { server, answering };
    while (answering_tid == 0)
        ::sched_yield();
    const pid_t tid = answering_tid;
    ASSERT_TRUE(wait_until_asleep(tid));

    constexpr long kExchanges = 1000;
    const long before = voluntary_switches(tid);
    for (long i = 0; i < kExchanges; ++i) {
        ASSERT_TRUE(client.send(ipc::Message(uint32_t(i), std::string("request"))));
        // The answer has come and the thread waits for the next request: only now is it read.
        pollfd answer { client.fd(), POLLIN, 0 };
        ASSERT_EQ(::poll(&answer, 1, 10'000), 1);
        ASSERT_TRUE(wait_until_asleep(tid));
        ipc::Message in;
        ASSERT_TRUE(client.receive(in));
        ASSERT_EQ(in.kind, uint32_t(i));
    }
    ASSERT_TRUE(wait_until_asleep(tid));
    const long woken = voluntary_switches(tid) - before;
    // One wake-up per request (being preempted is not a voluntary switch); a handful more leaves
    // room for a rare wait inside the runtime.
    EXPECT_LE(woken, kExchanges + kExchanges / 100);
}

} // namespace
