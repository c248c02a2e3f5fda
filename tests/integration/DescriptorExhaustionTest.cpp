// The kernel host under a low descriptor limit against the three ways one client process could
// use up its descriptors: idle connections, engine buffers under ever-new buffer sets, and maps
// whose replies it never reads. Each is refused where the host caps it, and once the pressure
// ends the host answers again at once.

#include "KernelHostProcess.h"
#include "WirePeer.h"

#include <zelk_audio/EngineProtocol.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>
#include <poll.h>
#include <sys/socket.h>

using namespace std::chrono_literals;
using testing_support::KernelHostProcess;
using testing_support::KernelHostProcessOptions;
using testing_support::WirePeer;

namespace {

constexpr int32_t kNoResources = int32_t(0xE00002BE);
constexpr int32_t kNoMemory = int32_t(0xE00002BD);

// Far fewer than the host needs for all the attacks below; its own start takes about 16.
constexpr unsigned kOpenFilesLimit = 40;

KernelHostProcessOptions low_limit()
{
    KernelHostProcessOptions options;
    options.open_files_limit = kOpenFilesLimit;
    return options;
}

// Waits (at most `limit`) until at least `wanted` of `peers` have seen the host end their
// connection; returns how many have.
size_t wait_ended_by_host(std::vector<std::unique_ptr<WirePeer>>& peers, size_t wanted, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t ended = 0;
    for (;;) {
        std::vector<pollfd> fds;
        for (auto& peer : peers)
            fds.push_back({ peer->channel().fd(), POLLIN, 0 });
        ::poll(fds.data(), fds.size(), 10);
        ended = 0;
        for (const pollfd& pfd : fds) {
            char byte;
            ended += (pfd.revents & (POLLIN | POLLHUP)) && ::recv(pfd.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        }
        if (ended >= wanted || std::chrono::steady_clock::now() >= deadline)
            return ended;
    }
}

class DescriptorExhaustionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
        // The undefined-behaviour sanitizer (built together with the address sanitizer) checks an
        // object's type by reading its vtable through a pipe; in a host with no descriptor left it
        // cannot open one, takes the vtable for unreadable and ends the host on a fault that is not
        // there. The normal build runs these tests.
        GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check types";
#endif
        ASSERT_TRUE(m_host.started()) << m_host.child().err();
    }

    // A new process-level client is answered, and zelkfw-sim sees the bus.
    void expect_answers()
    {
        WirePeer peer(m_host.socket_path());
        EXPECT_NE(peer.find("ZelkFireWire"), 0u) << m_host.child().err();
        auto listed = testing_support::run_program({ ZELKFW_SIM, "list" }, 20s, m_host.env());
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_NE(listed.out.find("Zelk-i Mixer"), std::string::npos) << listed.out;
    }

    // The host's descriptors come back to what it had before, as soon as the attacker is gone.
    void expect_descriptors_back(long before)
    {
        const long now = m_host.settle(&KernelHostProcess::open_descriptors, before + 2, 10s);
        EXPECT_LE(now, before + 2) << m_host.descriptor_listing();
        EXPECT_GE(now, 0);
    }

    KernelHostProcess m_host { low_limit() };
};

} // namespace

TEST_F(DescriptorExhaustionTest, IdleConnectionsAreTurnedAwayAndTheListenerLives)
{
    const long before = m_host.open_descriptors();
    std::vector<std::unique_ptr<WirePeer>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<WirePeer>(m_host.socket_path()));
        ASSERT_TRUE(idle.back()->valid()) << i << ": " << std::strerror(errno) << "\n" << m_host.child().err();
    }
    // Those past the per-process cap or the descriptors see their connection end at once; the
    // others use up what the host may open.
    EXPECT_GE(wait_ended_by_host(idle, 200 - 32, 10s), 200u - 32);
    EXPECT_GE(m_host.open_descriptors(), long(kOpenFilesLimit) - 2);

    idle.clear();
    expect_descriptors_back(before);
    expect_answers();
}

TEST_F(DescriptorExhaustionTest, EngineBuffersUnderNewSetsAreRefused)
{
    const long before = m_host.open_descriptors();
    auto attacker = std::make_unique<WirePeer>(m_host.socket_path());
    uint32_t connection = attacker->open(attacker->find("ZelkFireWireAudioEngine"), zelk_audio::kEngineConnectionType);
    ASSERT_NE(connection, 0u);

    // The first stream with channels (they appear with the driver's first restart).
    zelk_audio::StreamInfo stream {};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (stream.format.numChannels == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the engine has no streams";
        iokit_wire::CallMethod request;
        request.connection = connection;
        request.selector = zelk_audio::kSelectorGetStreamInfo;
        request.scalar_input = { 0 };
        request.structure_output_size = sizeof(stream);
        WirePeer::Reply reply;
        if (attacker->call(request, &reply) == 0) {
            iokit_wire::CallReply answer;
            ipc::BodyReader reader(reply.payload);
            if (iokit_wire::decode(reader, answer) && answer.structure_output.size() == sizeof(stream))
                std::memcpy(&stream, answer.structure_output.data(), sizeof(stream));
        }
        if (stream.format.numChannels == 0) {
            pollfd none {};
            ::poll(&none, 0, 20);
        }
    }

    // One frame per buffer, each in a buffer set of its own, until the host says no.
    int32_t refusal = 0;
    int registered = 0;
    for (uint32_t set = 1; set <= 1000 && refusal == 0; ++set) {
        int32_t result = attacker->call_scalar(connection, zelk_audio::kSelectorRegisterBuffer,
                                               { stream.streamID, stream.format.numChannels * 4u, set }, nullptr, 1);
        ASSERT_NE(result, -1) << "the connection ended at set " << set;
        if (result == 0)
            ++registered;
        else
            refusal = result;
    }
    EXPECT_TRUE(refusal == kNoResources || refusal == kNoMemory) << std::hex << refusal;
    EXPECT_LE(registered, 64);
    EXPECT_TRUE(attacker->answers());

    attacker.reset();
    expect_descriptors_back(before);
    expect_answers();
}

TEST_F(DescriptorExhaustionTest, MapsWithoutReadingAreRefusedPastTheQueueCap)
{
    const long before = m_host.open_descriptors();
    auto attacker = std::make_unique<WirePeer>(m_host.socket_path());
    uint32_t connection = attacker->open(attacker->find("ZelkFireWire"), 0);
    ASSERT_NE(connection, 0u);
    constexpr int kRequests = 1500;
    for (int i = 0; i < kRequests; ++i)
        ASSERT_TRUE(attacker->send(iokit_wire::MapMemory { connection, 0, 0 })) << i;

    // Others are served while the attacker reads nothing.
    expect_answers();

    int mapped = 0;
    int refused = 0;
    WirePeer::Reply reply;
    for (int i = 0; i < kRequests && attacker->reply(reply); ++i) {
        mapped += reply.result == 0 && reply.fds.size() == 1;
        refused += reply.result == kNoResources && reply.fds.empty();
        reply = WirePeer::Reply();
    }
    EXPECT_EQ(mapped + refused, kRequests);
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(attacker->answers());

    attacker.reset();
    expect_descriptors_back(before);
    expect_answers();
}
