// The kernel host's memory and threads against clients that would make it grow without bound:
// one that never reads its replies, connections that stall inside a large frame, and many idle
// connections. During each attack the host stays within its caps, and once it ends the host's
// resident memory is back near where it started.

#include "KernelHostProcess.h"
#include "WirePeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>
#include <poll.h>
#include <sys/socket.h>

using namespace std::chrono_literals;
using testing_support::KernelHostProcess;
using testing_support::KernelHostProcessOptions;
using testing_support::WirePeer;

namespace {

// What the host may keep above its start once an attack is over.
constexpr long kSettledSlackKb = 8 * 1024;

// Under AddressSanitizer (the host is built as this test is) freed memory is held back on
// purpose, so resident memory says nothing about what the host keeps.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryMeans = false;
#else
constexpr bool kResidentMemoryMeans = true;
#endif

// No mixer: the host's memory is then steady from its start.
KernelHostProcessOptions quick_stall_limit()
{
    KernelHostProcessOptions options;
    options.mixers = "";
    options.extra_arguments = { "--frame-time-limit", "200" };
    return options;
}

void pause_briefly()
{
    pollfd none {};
    ::poll(&none, 0, 10);
}

class MemoryBoundTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_host.started()) << m_host.child().err();
        // Warm: the driver and a client's first requests have made what they keep.
        WirePeer peer(m_host.socket_path());
        ASSERT_NE(peer.find("PWBDriverLogService"), 0u);
        m_start_kb = m_host.resident_kb();
        m_start_threads = m_host.threads();
        ASSERT_GT(m_start_kb, 0);
    }

    // Waits (at most 10 s) for the host's resident memory to come back near its start.
    void expect_memory_back()
    {
        if (kResidentMemoryMeans) {
            EXPECT_LE(m_host.settle(&KernelHostProcess::resident_kb, m_start_kb + kSettledSlackKb, 10s),
                      m_start_kb + kSettledSlackKb)
                << "started at " << m_start_kb << " kB";
        }
        WirePeer peer(m_host.socket_path());
        EXPECT_NE(peer.find("PWBDriverLogService"), 0u) << m_host.child().err();
    }

    KernelHostProcess m_host { quick_stall_limit() };
    long m_start_kb = 0;
    long m_start_threads = 0;
};

} // namespace

TEST_F(MemoryBoundTest, AClientThatNeverReadsIsDisconnectedAtTheCostCap)
{
    WirePeer attacker(m_host.socket_path());
    // The smallest request with the smallest reply, as fast as the host takes them.
    constexpr int kMostRequests = 2'000'000;
    int sent = 0;
    long peak_kb = 0;
    while (sent < kMostRequests && attacker.send(iokit_wire::ObjectRelease { 12345, 1 })) {
        if (++sent % 20000 == 0)
            peak_kb = std::max(peak_kb, m_host.resident_kb());
    }
    EXPECT_LT(sent, kMostRequests) << "the host kept queueing for a client that reads nothing";
    // The outbox's cap, and what the requests in flight take.
    if (kResidentMemoryMeans) {
        EXPECT_LT(peak_kb, m_start_kb + 16 * 1024) << "started at " << m_start_kb << " kB";
    }
    expect_memory_back();
}

TEST_F(MemoryBoundTest, ConnectionsStalledInsideLargeFramesCommitOnlyWhatArrivedAndAreDropped)
{
    // Each announces the largest body, sends a megabyte of it and stops.
    std::vector<std::unique_ptr<WirePeer>> stalled;
    const std::vector<uint8_t> part(1u << 20, 0x5A);
    for (int i = 0; i < 64; ++i) {
        auto peer = std::make_unique<WirePeer>(m_host.socket_path());
        const uint32_t header[3] = { ipc::Channel::kMaxBodyBytes, iokit_wire::kCallMethod, 0 };
        if (::send(peer->channel().fd(), header, sizeof(header), MSG_NOSIGNAL) == ssize_t(sizeof(header)))
            ::send(peer->channel().fd(), part.data(), part.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        stalled.push_back(std::move(peer));
    }
    // At most 32 are served from this process, each with about a megabyte received.
    if (kResidentMemoryMeans) {
        EXPECT_LT(m_host.resident_kb(), m_start_kb + 48 * 1024) << "started at " << m_start_kb << " kB";
    }

    // All of them are ended: over the cap at once, the others after the stall limit.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    size_t ended = 0;
    while (ended < stalled.size() && std::chrono::steady_clock::now() < deadline) {
        ended = 0;
        for (auto& peer : stalled) {
            char byte;
            ended += ::recv(peer->channel().fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        }
        pause_briefly();
    }
    EXPECT_EQ(ended, stalled.size());
    stalled.clear();
    expect_memory_back();
}

TEST_F(MemoryBoundTest, ManyConnectionsDoNotTakeAThreadEach)
{
    std::vector<std::unique_ptr<WirePeer>> idle;
    for (int i = 0; i < 500; ++i)
        idle.push_back(std::make_unique<WirePeer>(m_host.socket_path()));
    // Each served connection answers, so the host has made what it makes for a connection.
    size_t answered = 0;
    for (auto& peer : idle)
        answered += peer->answers();
    EXPECT_LE(answered, 32u);
    // A served connection has a thread reading it and one writing its replies.
    EXPECT_LE(m_host.threads(), m_start_threads + 2 * 32) << "started with " << m_start_threads;
    idle.clear();

    EXPECT_LE(m_host.settle(&KernelHostProcess::threads, m_start_threads + 1, 10s), m_start_threads + 1);
    expect_memory_back();
}
